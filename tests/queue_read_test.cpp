// FAXREAD and FAXCLOSE on real files opened through the host's byte files: counts, the end of a
// file, NUL bytes, blank padding, RTNVAL, and reading on where the previous call stopped.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "support/scripted_manager.h"
#include "support/temp_dir.h"

namespace casfax {
namespace {

using testing::ScriptedManager;
using testing::Step;
using testing::TempDir;

constexpr LONG kUntouched = 0x1234;

class QueueRead : public ::testing::Test {
 protected:
  // A file with these bytes, opened for reading; RTNVAL set to a value no read leaves.
  USHORT Open(const std::string& bytes) {
    // Appended, not "f" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) on that form here.
    const std::string name = dir_.File(std::string("f").append(std::to_string(files_++)));
    std::ofstream(name, std::ios::binary) << bytes;
    USHORT handle = 0;
    EXPECT_EQ(host::OpenFile(name, handle), 0);
    RTNVAL = kUntouched;
    return handle;
  }

  // FAXREAD into a buffer that starts as `before`; returns the buffer afterwards.
  static std::string Read(USHORT handle, std::string before, std::optional<LONG> count,
                          LONG expected) {
    EXPECT_EQ(FAXREAD(handle, before, count), expected);
    return before;
  }

  TempDir dir_;
  int files_ = 0;
};

TEST_F(QueueRead, CountsAndPadding) {
  struct Case {
    const char* what;
    std::string file;
    std::size_t buffer;
    std::optional<LONG> count;
    std::string after;
    LONG result;
  };
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::vector<Case> cases = {
      {"count below the buffer", letters, 10, 3, "ABC       ", 1},
      {"count omitted", letters, 10, std::nullopt, "ABCDEFGHIJ", 1},
      {"count above the buffer", letters, 10, 20, "ABCDEFGHIJ", 1},
      {"count -1", letters, 10, -1, "ABCDEFGHIJ", 1},
      {"count 80000000h", letters, 10, INT32_MIN, "ABCDEFGHIJ", 1},
      {"fewer bytes left than asked", "WXYZ", 10, std::nullopt, "WXYZ      ", 0},
      {"NUL bytes", std::string("A\0B", 3), 5, 3, "A B  ", 1},
      {"a NUL byte last", std::string("AB\0", 3), 4, std::nullopt, "AB  ", 0},
      {"NULs beside bytes with high or low bits",
       std::string("\x01\0\x80\xFF\0\x7F \0A\0\0\0\0\0\0\0B\x81", 18), 20, std::nullopt,
       std::string("\x01 \x80\xFF \x7F  A       B\x81  ", 20), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const USHORT handle = Open(c.file);
    EXPECT_EQ(Read(handle, std::string(c.buffer, '*'), c.count, c.result), c.after);
    EXPECT_EQ(RTNVAL, 0) << "status of the last read";
    EXPECT_EQ(FAXCLOSE(handle), 0);
  }
}

TEST_F(QueueRead, NoByteLeavesTheBufferUnchanged) {
  const USHORT handle = Open("ABC");
  EXPECT_EQ(Read(handle, "*****", 0, 0), "*****");
  EXPECT_EQ(RTNVAL, kUntouched) << "count 0 makes no read";
  EXPECT_EQ(Read(handle, "", std::nullopt, 0), "");
  EXPECT_EQ(RTNVAL, kUntouched) << "an empty buffer makes no read";
  EXPECT_EQ(Read(handle, "*****", 3, 1), "ABC  ") << "nothing was consumed";
  EXPECT_EQ(Read(handle, "*****", std::nullopt, 0), "*****") << "at the end of the file";
  EXPECT_EQ(RTNVAL, 0);
  EXPECT_EQ(FAXCLOSE(handle), 0);
}

TEST_F(QueueRead, EachCallGoesOnWhereTheLastStopped) {
  std::string file(200000, '\0');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  const USHORT handle = Open(file);
  EXPECT_EQ(Read(handle, std::string(10, '*'), 3, 1), "abc       ");
  EXPECT_EQ(Read(handle, std::string(10, '*'), 3, 1), "def       ");
  // Reads far larger than one host read can carry still deliver every byte in order.
  std::string big(140000, '*');
  EXPECT_EQ(FAXREAD(handle, big), 1);
  EXPECT_EQ(big, file.substr(6, big.size()));
  std::string rest(100000, '*');
  EXPECT_EQ(FAXREAD(handle, rest), 0);
  EXPECT_EQ(rest.substr(0, 59994), file.substr(140006));
  EXPECT_EQ(rest.find_first_not_of(' ', 59994), std::string::npos) << "blank after the end";
  EXPECT_EQ(FAXCLOSE(handle), 0);
}

TEST_F(QueueRead, AFailedReadLeavesItsStatus) {
  const USHORT handle = Open("ABCDEF");
  {
    host::ScopedFileFault fault(host::FileOp::kRead, 1, host::kDosReadFault);
    EXPECT_EQ(Read(handle, "****", std::nullopt, 0), "****");
    EXPECT_EQ(RTNVAL, host::kDosReadFault) << "widened without sign";
  }
  EXPECT_EQ(Read(handle, "****", 2, 1), "AB  ") << "the failed read consumed nothing";
  EXPECT_EQ(FAXCLOSE(handle), 0);
}

// The handle's low 16 bits reach the host; a handle that is not open is the host's to report.
TEST_F(QueueRead, HandlesAreTakenAsTheirLow16Bits) {
  const USHORT handle = Open("XY");
  EXPECT_EQ(Read(0x70000 | handle, "***", 1, 1), "X  ");
  EXPECT_EQ(FAXCLOSE(0x10000 | handle), 0);
  EXPECT_EQ(Read(handle, "***", 1, 0), "***");
  EXPECT_EQ(RTNVAL, host::kDosInvalidHandle);
  EXPECT_EQ(FAXCLOSE(handle), host::kDosInvalidHandle);
  EXPECT_EQ(FAXCLOSE(-2), host::kDosInvalidHandle) << "a refused FAXOPEN passed on";
}

TEST_F(QueueRead, ReadAndCloseLeaveTheRegisterBlockAlone) {
  const USHORT handle = Open("ABC");
  REGISTERS = testing::MarkedRegisters();
  INTRESULT = 77;
  std::string buffer(2, '*');
  FAXREAD(handle, buffer);
  FAXCLOSE(handle);
  EXPECT_EQ(REGISTERS.AX, 1);
  EXPECT_EQ(REGISTERS.DX, 4);
  EXPECT_EQ(REGISTERS.DS, 12);
  EXPECT_EQ(INTRESULT, 77);
}

// A whole read through the wrappers: FAXOPEN hands back the handle from the reply's BX.
TEST_F(QueueRead, OpenReadClose) {
  const USHORT file = Open("fax page");
  ScriptedManager manager({Step(0x07).Bx(4).Cx(1).Dx(1).ReplyAx(0).ReplyBx(file)});
  const LONG handle = FAXOPEN(4, 1, 1);
  EXPECT_EQ(handle, file);
  EXPECT_EQ(Read(static_cast<USHORT>(handle), std::string(8, '*'), std::nullopt, 1), "fax page");
  EXPECT_EQ(FAXCLOSE(handle), 0);
}

}  // namespace
}  // namespace casfax
