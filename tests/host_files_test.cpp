// Byte files of the host runtime: handles, DOS error codes, buffered reads, descriptor hygiene
// and the fault seam.
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "casfax_host.h"
#include "support/temp_dir.h"

namespace casfax::host {
namespace {

// Exercises the host runtime's byte-file calls on real files in a temporary directory, checking
// handle numbers, DOS result codes, byte counts and the bytes left on disk. Tests prepare and
// inspect files through standard streams with Put and Contents, so the runtime is not its own
// witness. The calls take no context object and handle numbers carry over, so a test closes what
// it opened; several tests expect the first handle to be 1. ScopedFileFault makes a chosen call of
// one kind fail, and OpenDescriptors is compared before and after to show that no path leaks a
// descriptor.
std::size_t OpenDescriptors() {
  // Listing the directory opens a descriptor of its own, which is counted too. It appears on both
  // sides of a comparison and cancels out.
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

// A file that cannot be opened gives an empty string, the same as an empty file, so tests that
// care about existence ask std::filesystem.
std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file or replaces what it held. The temporary stream closes at the end of the
// statement, so the bytes are in the file before the next call.
void Put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Bytes run from 'A' to 'u' in steps of 7 modulo 53, with one extra step after each 251 bytes:
// index 0 gives 'A', index 1 'H', index 251 'J'. Positions 8192 apart always differ, by 30 or 31
// modulo 53, so a block of that size lost or delivered twice shows up in a comparison.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 7 + i / 251) % 53);
  return text;
}

class HostFiles : public ::testing::Test {
 protected:
  casfax::testing::TempDir dir;
  // Initialised from `dir`, which therefore has to be declared first. It is only a path: no file
  // exists there until a test makes one.
  std::string name = dir.File("f.bin");
};

TEST_F(HostFiles, CreateWriteCloseOpenReadRoundTrip) {
  USHORT handle = 0;
  ASSERT_EQ(CreateNewFile(name, 0, handle), 0);
  EXPECT_EQ(handle, 1);
  // More than the 65535 bytes a USHORT count can express, so both directions need several calls.
  const std::string data = Pattern(70000);
  // Writes 30000, 30000 and 10000 bytes, each continuing where the last one stopped.
  for (std::size_t at = 0; at < data.size(); at += 30000) {
    const auto count = static_cast<USHORT>(std::min<std::size_t>(30000, data.size() - at));
    USHORT written = 0;
    ASSERT_EQ(WriteFile(handle, data.data() + at, count, written), 0);
    EXPECT_EQ(written, count);
  }
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents(name), data);

  ASSERT_EQ(OpenFile(name, handle), 0);
  std::string back(65535, '\0');
  USHORT read = 0;
  ASSERT_EQ(ReadFile(handle, back.data(), 65535, read), 0);
  EXPECT_EQ(read, 65535);
  // Asks for 65535 again although only 4465 bytes are left: a short count at the end of the file
  // is a success, not an error.
  ASSERT_EQ(ReadFile(handle, back.data(), 65535, read), 0);
  EXPECT_EQ(read, 70000 - 65535);
  EXPECT_EQ(back.substr(0, read), data.substr(65535));
  // At end of file a read succeeds with nothing, as often as it is asked.
  for (int i = 0; i < 2; ++i) {
    // Preset so that the zero below must have been stored by the call.
    read = 99;
    EXPECT_EQ(ReadFile(handle, back.data(), 10, read), 0);
    EXPECT_EQ(read, 0);
  }
  EXPECT_EQ(CloseFile(handle), 0);
}

TEST_F(HostFiles, CreateRefusesAnExistingNameAndLeavesItAlone) {
  Put(name, "keep me");
  // A nonzero start value shows that a refused create stores 0 and does not leave the caller
  // holding an old number.
  USHORT handle = 77;
  EXPECT_EQ(CreateNewFile(name, 0, handle), kDosFileExists);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(Contents(name), "keep me");
}

TEST_F(HostFiles, NamesEndAtTheirFirstNul) {
  USHORT handle = 0;
  // The explicit length keeps the NUL and what follows it in the string; converting the bare
  // literal would stop at the NUL and test nothing.
  ASSERT_EQ(CreateNewFile(std::string(name) + std::string("\0junk", 5), 0, handle), 0);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_TRUE(std::filesystem::exists(name));
  ASSERT_EQ(OpenFile(name + std::string("\0x", 2), handle), 0);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(DeleteFile(name + std::string("\0", 1)), 0);
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(HostFiles, FailuresCarryDosCodes) {
  std::filesystem::create_directory(dir.File("sub"));
  USHORT handle = 0;
  EXPECT_EQ(OpenFile(dir.File("missing"), handle), kDosFileNotFound);
  EXPECT_EQ(handle, 0);
  EXPECT_EQ(OpenFile(dir.File("sub"), handle), kDosAccessDenied);
  // POSIX reports ENOENT both for a missing directory and for an empty name, and DosErrorFromErrno
  // turns ENOENT into file-not-found. Creating has to answer path-not-found in both cases, so the
  // plain mapping is not enough here.
  EXPECT_EQ(CreateNewFile(dir.File("nowhere/f"), 0, handle), kDosPathNotFound);
  EXPECT_EQ(CreateNewFile(dir.File("sub"), 0, handle), kDosFileExists);
  EXPECT_EQ(CreateNewFile("", 0, handle), kDosPathNotFound);
  EXPECT_EQ(DeleteFile(dir.File("missing")), kDosFileNotFound);
  EXPECT_EQ(DeleteFile(dir.File("sub")), kDosAccessDenied);

  // A handle that was opened for reading refuses writes.
  Put(name, "x");
  ASSERT_EQ(OpenFile(name, handle), 0);
  // Starts at 9 so that the zero after the refused write is known to come from the call.
  USHORT written = 9;
  EXPECT_EQ(WriteFile(handle, "y", 1, written), kDosAccessDenied);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents(name), "x");
}

TEST_F(HostFiles, InvalidHandlesAreRefused) {
  USHORT handle = 0;
  ASSERT_EQ(CreateNewFile(name, 0, handle), 0);
  ASSERT_EQ(CloseFile(handle), 0);
  char byte = 0;
  USHORT count = 5;
  // Zero, a handle just closed, one not handed out here, the highest number the table gives out,
  // and one beyond it.
  for (const USHORT bad : {USHORT{0}, handle, USHORT{2}, USHORT{0x7FFF}, USHORT{0xFFFF}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CloseFile(bad), kDosInvalidHandle);
    EXPECT_EQ(ReadFile(bad, &byte, 1, count), kDosInvalidHandle);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(WriteFile(bad, &byte, 1, count), kDosInvalidHandle);
  }
}

// Several errno values share one DOS code. Zero, which is no error at all, still becomes a general
// failure, so the mapping is meaningful only after a call that failed.
TEST(HostErrnoMapping, EveryErrnoBecomesADosCode) {
  const struct {
    int error;
    USHORT dos;
  } cases[] = {
      {ENOENT, kDosFileNotFound},     {ENOTDIR, kDosPathNotFound},    {ELOOP, kDosPathNotFound},
      {EMFILE, kDosTooManyOpenFiles}, {ENFILE, kDosTooManyOpenFiles}, {EACCES, kDosAccessDenied},
      {EROFS, kDosAccessDenied},      {EISDIR, kDosAccessDenied},     {EBADF, kDosInvalidHandle},
      {ENOSPC, kDosDiskFull},         {EDQUOT, kDosDiskFull},         {EEXIST, kDosFileExists},
      {EINVAL, kDosInvalidParameter}, {EIO, kDosGeneralFailure},      {0, kDosGeneralFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(DosErrorFromErrno(c.error), c.dos) << "errno " << c.error;
}

// Reads of mixed sizes, small ones served from the buffer and large ones past it, deliver the
// file in order with nothing lost or repeated.
TEST_F(HostFiles, MixedReadSizesKeepOrder) {
  const std::string data = Pattern(100000);
  Put(name, data);
  // Each plan is repeated until the file ends, with sizes on and beside 8192 so that reads start
  // and stop at changing places. The third adds up to 24577 bytes: four rounds take 98308 of the
  // 100000, and the fifth meets the end.
  const std::vector<std::vector<USHORT>> plans = {
      {1, 1, 8191, 1, 8192, 3, 65535, 1},
      {10, 20000, 1, 1, 9000, 8192, 8193},
      {8192, 1, 8191, 8192, 1},
      {40000, 1, 1, 1, 16384},
  };
  for (const auto& plan : plans) {
    USHORT handle = 0;
    ASSERT_EQ(OpenFile(name, handle), 0);
    std::string got;
    std::string chunk(65535, '\0');
    for (std::size_t step = 0;; ++step) {
      const USHORT want = plan[step % plan.size()];
      USHORT read = 0;
      ASSERT_EQ(ReadFile(handle, chunk.data(), want, read), 0);
      ASSERT_LE(read, want);
      // Only a zero count ends the loop; a count below `want` is allowed and does not by itself
      // mean the end.
      if (read == 0) break;
      // Takes just the bytes of this read, because the rest of `chunk` still holds data from
      // earlier, larger ones.
      got.append(chunk, 0, read);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(CloseFile(handle), 0);
  }
}

// Bytes the handle read ahead must not move a write: it lands right after what the caller read.
TEST_F(HostFiles, WriteAfterBufferedReadLandsAtTheCallersPosition) {
  USHORT handle = 0;
  ASSERT_EQ(CreateNewFile(name, 0, handle), 0);
  // Appended through a separate descriptor, so the handle's own position stays at 0 and it has ten
  // bytes to read ahead.
  std::ofstream(name, std::ios::binary | std::ios::app) << "0123456789";  // written behind its back
  char got[3] = {};
  USHORT count = 0;
  ASSERT_EQ(ReadFile(handle, got, 3, count), 0);
  ASSERT_EQ(count, 3);
  ASSERT_EQ(WriteFile(handle, "ab", 2, count), 0);
  // The caller has read "012", so "ab" covers offsets 3 and 4 and this read starts at 5. Without
  // stepping back over bytes read ahead, the write could land at offset 10; with the old buffer
  // kept, this read could return "345".
  ASSERT_EQ(ReadFile(handle, got, 3, count), 0);
  EXPECT_EQ(std::string(got, count), "567");
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents(name), "012ab56789");
}

TEST_F(HostFiles, ZeroCountsDoNothing) {
  USHORT handle = 0;
  ASSERT_EQ(CreateNewFile(name, 0, handle), 0);
  USHORT count = 9;
  ASSERT_EQ(WriteFile(handle, "abc", 3, count), 0);
  // With a count of zero there is nothing to copy, so a null buffer is accepted and the result is
  // still success.
  EXPECT_EQ(WriteFile(handle, nullptr, 0, count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ReadFile(handle, nullptr, 0, count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents(name), "abc");  // a zero-byte write does not truncate
}

TEST_F(HostFiles, LowestFreeHandleComesFirst) {
  Put(name, "x");
  std::vector<USHORT> handles(5);
  for (auto& handle : handles) ASSERT_EQ(OpenFile(name, handle), 0);
  EXPECT_EQ(handles, (std::vector<USHORT>{1, 2, 3, 4, 5}));
  // Closed as 4 and then 2, so getting 2 back first shows that the lowest number wins, not the one
  // freed earliest. With 2 and 4 taken again, the next free number is 6.
  ASSERT_EQ(CloseFile(4), 0);
  ASSERT_EQ(CloseFile(2), 0);
  USHORT again = 0;
  ASSERT_EQ(OpenFile(name, again), 0);
  EXPECT_EQ(again, 2);
  ASSERT_EQ(OpenFile(name, again), 0);
  EXPECT_EQ(again, 4);
  ASSERT_EQ(OpenFile(name, again), 0);
  EXPECT_EQ(again, 6);
  for (const USHORT handle : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(CloseFile(handle), 0);
}

TEST_F(HostFiles, NoDescriptorOutlivesItsHandle) {
  Put(name, Pattern(20000));
  const std::size_t before = OpenDescriptors();
  char byte = 0;
  // Each round must get handle 1 again, which proves that the slot was released. Reading one byte
  // of 20000 leaves the file mostly unread when it is closed.
  for (int i = 0; i < 10000; ++i) {
    USHORT handle = 0;
    ASSERT_EQ(OpenFile(name, handle), 0);
    ASSERT_EQ(handle, 1);
    USHORT read = 0;
    ASSERT_EQ(ReadFile(handle, &byte, 1, read), 0);
    ASSERT_EQ(CloseFile(handle), 0);
  }
  USHORT handle = 0;
  // Failed opens and creates have to give back whatever they took on the way; the descriptor count
  // at the end covers these rounds as well.
  for (int i = 0; i < 100; ++i) ASSERT_NE(OpenFile(dir.File("missing"), handle), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(CreateNewFile(name, 0, handle), kDosFileExists);
  {
    // An armed close reports failure, yet the descriptor must be gone all the same. The block
    // disarms the guard before the final count.
    ScopedFileFault fault(FileOp::kClose, 1, kDosGeneralFailure);
    ASSERT_EQ(OpenFile(name, handle), 0);
    EXPECT_EQ(CloseFile(handle), kDosGeneralFailure);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// With the descriptor limit lowered, running out reports too-many-open-files, and closing one
// file makes its handle usable again.
TEST_F(HostFiles, RunningOutOfDescriptorsRecovers) {
  Put(name, "x");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit bounds descriptor numbers, so this leaves room for about twenty files. The test
  // needs at least four, because it closes handles[3] below.
  low.rlim_cur = OpenDescriptors() + 20;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<USHORT> handles;
  USHORT handle = 0;
  // The loop ends at the first failed open or after about 1000 files, so a limit that did not take
  // hold gives a failed check instead of endless opening.
  USHORT result = 0;
  while ((result = OpenFile(name, handle)) == 0 && handles.size() < 1000) handles.push_back(handle);
  EXPECT_EQ(result, kDosTooManyOpenFiles);
  EXPECT_EQ(CreateNewFile(dir.File("g"), 0, handle), kDosTooManyOpenFiles);
  ASSERT_FALSE(handles.empty());
  // Handles are dense from 1, so the last one equals the number of open files.
  EXPECT_EQ(handles.back(), handles.size());
  // Frees one descriptor and one handle number together; the next open needs both and must get the
  // same number back.
  ASSERT_EQ(CloseFile(handles[3]), 0);
  EXPECT_EQ(OpenFile(name, handle), 0);
  EXPECT_EQ(handle, handles[3]);
  handles[3] = handle;
  for (const USHORT h : handles) EXPECT_EQ(CloseFile(h), 0);
  // The limit belongs to the whole process, so it is put back for the tests that run later.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(HostFiles, HandlesStopAt7FFF) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // A soft limit cannot go above the hard one. The extra 100 leaves room for descriptors already
  // open, so that the handle numbers run out before the descriptors do.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 0x7FFF + 100) {
    GTEST_SKIP() << "the descriptor limit cannot be raised far enough";
  }
  rlimit high = saved;
  high.rlim_cur = 0x7FFF + 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &high), 0);
  Put(name, "x");
  USHORT handle = 0;
  USHORT opened = 0;
  while (OpenFile(name, handle) == 0) {
    // Checks on every open that numbers rise by one without gaps, up to 32767.
    ASSERT_EQ(handle, ++opened);
  }
  EXPECT_EQ(opened, 0x7FFF);
  EXPECT_EQ(OpenFile(name, handle), kDosTooManyOpenFiles);
  EXPECT_EQ(CreateNewFile(dir.File("g"), 0, handle), kDosTooManyOpenFiles);
  // A create refused for want of a handle must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.File("g")));
  for (USHORT h = 1; h <= 0x7FFF; ++h) ASSERT_EQ(CloseFile(h), 0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// ---------------------------------------------------------------------------------------------
// The fault seam: the armed call fails and does nothing; its neighbours work as usual.

TEST_F(HostFiles, EachArmedFaultFailsOnlyItsCallAndDoesNothing) {
  const std::string other = dir.File("other");
  Put(other, "abcdef");
  // Runs the same script once per kind of call, arming the second call of that kind. Every check
  // then compares against the one kind that should have failed.
  for (const FileOp op : {FileOp::kCreate, FileOp::kOpen, FileOp::kWrite, FileOp::kRead,
                          FileOp::kClose, FileOp::kDelete}) {
    SCOPED_TRACE(static_cast<int>(op));
    // An earlier round can leave files behind, and CreateNewFile refuses an existing name.
    // Removing a file that is not there just returns false.
    std::filesystem::remove(name);
    std::filesystem::remove(dir.File("second"));
    const std::size_t descriptors = OpenDescriptors();
    // This code appears nowhere in the errno table tested above, so seeing it from an open or a
    // delete points to the guard and not to a real failure.
    ScopedFileFault fault(op, 2, kDosWriteFault);
    USHORT first = 0, second = 0, count = 0;
    char buf[8] = {};

    // Each kind's first call works; its second is the armed one.
    ASSERT_EQ(CreateNewFile(name, 0, first), 0);
    const USHORT create = CreateNewFile(dir.File("second"), 0, second);
    EXPECT_EQ(create, op == FileOp::kCreate ? kDosWriteFault : 0);
    // A failed create must not touch the disk, so the file exists exactly when the create was not
    // the armed call.
    EXPECT_EQ(std::filesystem::exists(dir.File("second")), op != FileOp::kCreate);
    if (create == 0) {
      EXPECT_EQ(CloseFile(second), 0);  // the first close
    }

    ASSERT_EQ(WriteFile(first, "12", 2, count), 0);
    const USHORT write = WriteFile(first, "34", 2, count);
    EXPECT_EQ(write, op == FileOp::kWrite ? kDosWriteFault : 0);
    EXPECT_EQ(count, op == FileOp::kWrite ? 0 : 2);

    USHORT reader = 0;
    ASSERT_EQ(OpenFile(other, reader), 0);
    USHORT second_reader = 0;
    const USHORT open = OpenFile(other, second_reader);
    EXPECT_EQ(open, op == FileOp::kOpen ? kDosWriteFault : 0);
    EXPECT_EQ(second_reader == 0, op == FileOp::kOpen);
    ASSERT_EQ(ReadFile(reader, buf, 2, count), 0);
    // The three reads normally give "ab", "cd" and "ef". When this one is armed, the third must
    // give "cd", as if the failed read had not been made.
    EXPECT_EQ(ReadFile(reader, buf, 2, count), op == FileOp::kRead ? kDosWriteFault : 0);
    EXPECT_EQ(count, op == FileOp::kRead ? 0 : 2);
    ASSERT_EQ(ReadFile(reader, buf, 2, count), 0);  // a failed read leaves the position alone
    EXPECT_EQ(std::string(buf, count), op == FileOp::kRead ? "cd" : "ef");

    // The file's own close: the second close when a second file was created, else the first.
    const bool close_armed = op == FileOp::kClose && create == 0;
    EXPECT_EQ(CloseFile(first), close_armed ? kDosWriteFault : 0);
    EXPECT_EQ(CloseFile(first), kDosInvalidHandle);  // released even when closing failed
    EXPECT_EQ(CloseFile(reader), 0);
    if (open == 0) {
      EXPECT_EQ(CloseFile(second_reader), 0);
    }
    EXPECT_EQ(Contents(name), op == FileOp::kWrite ? "12" : "1234");

    // Serves as the first delete, which makes the next one the armed second call. It fails for its
    // own reason and is counted nevertheless.
    ASSERT_EQ(DeleteFile(dir.File("absent-" + std::to_string(static_cast<int>(op)))),
              kDosFileNotFound);
    EXPECT_EQ(DeleteFile(name), op == FileOp::kDelete ? kDosWriteFault : 0);
    EXPECT_EQ(std::filesystem::exists(name), op == FileOp::kDelete);

    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
}

TEST_F(HostFiles, ShortWriteHandsOverOnlyThePromisedBytes) {
  USHORT handle = 0;
  ASSERT_EQ(CreateNewFile(name, 0, handle), 0);
  // The second write will accept only 3 bytes.
  ScopedFileFault fault = ScopedFileFault::ShortWrite(2, 3);
  USHORT written = 0;
  EXPECT_EQ(WriteFile(handle, "abcdef", 6, written), 0);
  EXPECT_EQ(written, 6);
  EXPECT_FALSE(fault.fired());
  // The result is 0 although only 3 of 6 bytes were taken, so a caller notices a short write only
  // by comparing the count with what it asked for.
  EXPECT_EQ(WriteFile(handle, "ghijkl", 6, written), 0);
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(fault.fired());
  // Continues right behind the three accepted bytes: "abcdef", "ghi" and "mn" make the 11 bytes
  // checked below.
  EXPECT_EQ(WriteFile(handle, "mn", 2, written), 0);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(CloseFile(handle), 0);
  EXPECT_EQ(Contents(name), "abcdefghimn");
}

TEST_F(HostFiles, FaultGuardCountsCallsAndDisarms) {
  USHORT handle = 0;
  {
    // Arms the third open and names no error code, so the default applies.
    ScopedFileFault fault(FileOp::kOpen, 3);
    EXPECT_EQ(OpenFile(dir.File("missing"), handle), kDosFileNotFound);  // failures count too
    EXPECT_EQ(CreateNewFile(name, 0, handle), 0);
    EXPECT_EQ(CloseFile(handle), 0);
    EXPECT_EQ(OpenFile(name, handle), 0);
    EXPECT_EQ(CloseFile(handle), 0);
    // Calls are counted per kind: the create and the two closes in between did not bring the open
    // fault any nearer.
    EXPECT_EQ(fault.calls(FileOp::kOpen), 2);
    EXPECT_EQ(fault.calls(FileOp::kCreate), 1);
    EXPECT_EQ(fault.calls(FileOp::kClose), 2);
    EXPECT_EQ(fault.calls(FileOp::kRead), 0);
    EXPECT_FALSE(fault.fired());
    EXPECT_EQ(OpenFile(name, handle), kDosAccessDenied);  // the default error
    EXPECT_TRUE(fault.fired());
    EXPECT_EQ(OpenFile(name, handle), 0);  // a guard fires once
    EXPECT_EQ(CloseFile(handle), 0);
  }
  {
    ScopedFileFault replaced(FileOp::kOpen, 1);
    // Both guards are alive here, but only the latest is armed, even though it watches another
    // kind of call.
    ScopedFileFault armed(FileOp::kDelete, 1, kDosGeneralFailure);
    EXPECT_EQ(OpenFile(name, handle), 0);  // the newer guard replaced the older one
    EXPECT_EQ(CloseFile(handle), 0);
    EXPECT_EQ(DeleteFile(name), kDosGeneralFailure);
    EXPECT_TRUE(armed.fired());
    EXPECT_FALSE(replaced.fired());
  }
  // Succeeding here also shows that the faulted delete left the file in place, and that the end of
  // the two guards left nothing armed.
  EXPECT_EQ(DeleteFile(name), 0);  // no guard, no fault
}

}  // namespace
}  // namespace casfax::host
