// The embedded manager over a spool in a temporary folder, driven by a manual clock: the fixture
// the manager's tests share, and the helpers they use to talk to it.
#ifndef CASFAX_TESTS_SUPPORT_MANAGER_FIXTURE_H_
#define CASFAX_TESTS_SUPPORT_MANAGER_FIXTURE_H_

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "casfax.h"
#include "casfax_fax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "managers/embedded/session_record.h"
#include "support/temp_dir.h"

namespace casfax::testing {

// A manager over `spool` on `clock` that does not flush: a killed process still loses nothing the
// kernel was handed, and the tests stay fast.
inline manager::Options ManagerOptions(const std::filesystem::path& spool,
                                       const manager::ManualClock& clock) {
  manager::Options options;
  options.spool = spool;
  options.clock = clock.Source();
  options.flush = false;
  return options;
}

constexpr SHORT Err(CasError e) { return static_cast<SHORT>(e); }

// The names the spool gives an event's control file ("002A.ctl") and its data file `number`
// ("002A-01.txt", text).
inline std::string ControlName(SHORT handle) {
  char name[16];
  std::snprintf(name, sizeof name, "%04X.ctl", static_cast<unsigned>(handle));
  return name;
}
// The spool's name of data file `number` of an event, of file type `type` (text, PCX, DCX).
inline std::string DataFileName(SHORT handle, int number, BYTE type = 0) {
  char name[24];
  std::snprintf(name, sizeof name, "%04X-%02d.%s", static_cast<unsigned>(handle), number,
                type == 1   ? "pcx"
                : type == 2 ? "dcx"
                            : "txt");
  return name;
}

// The handles of a queue (with that status, when given) as the library's find walk lists them.
inline std::vector<SHORT> Walk(BYTE queue, std::optional<LONG> status = std::nullopt,
                               BYTE direction = 0) {
  std::vector<SHORT> handles;
  for (SHORT h = FAXFINDFIRST(status, direction, queue); h > 0; h = FAXFINDNEXT(queue)) {
    handles.push_back(h);
  }
  return handles;
}

// One raw manager request; DS:DX names `area` when it is given.
inline Registers Call(BYTE function, USHORT bx = 0, USHORT cx = 0, USHORT dx = 0,
                      std::span<std::byte> area = {}) {
  Registers r{};
  r.AX = static_cast<USHORT>(0xCB00 | function);
  r.BX = bx;
  r.CX = cx;
  r.DX = dx;
  std::optional<host::ScopedFarAddress> far;
  if (!area.empty()) {
    far.emplace(area.data(), area.size());
    r.DS = static_cast<USHORT>(far->address() >> 16);
    r.DX = static_cast<USHORT>(far->address());
  }
  host::CallInterrupt(FAXINT, r);
  return r;
}

// Lets the line run until no call is on it: a call's fax session runs in the manager's worker, so
// a call whose time on the clock is up still waits for its session's result. False when the line
// is still busy after `limit` of wall-clock time.
inline bool RunLineUntilIdle(std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::array<std::byte, 512> area{};
  while (std::chrono::steady_clock::now() < until) {
    if (FAXCURRENTEVENT(area) == 0 && REGISTERS.BX == 0xFDFE) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The fax session of the call to `handle` once the manager has run it (while the call is on the
// line or after it ended); nullopt when none appears within `limit`.
inline std::optional<fax::SessionResult> AwaitSession(
    const std::filesystem::path& spool, SHORT handle,
    std::chrono::seconds limit = std::chrono::seconds(60)) {
  char name[16];
  std::snprintf(name, sizeof name, "%04X.call", static_cast<unsigned>(handle));
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    FAXQSTATUS(0);  // a request: the manager starts the session when it dials
    for (const auto& path : {spool / "calls" / name, spool / "data" / name}) {
      std::ifstream in(path, std::ios::binary);
      if (!in) continue;
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (auto result = manager::detail::DecodeSession(std::as_bytes(std::span(text))))
        return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

// The first 17Fh bytes of a control file the manager hands out with FAXOPEN.
inline ControlRecord ReadControl(LONG handle, BYTE queue) {
  ControlRecord record{};
  const LONG file = FAXOPEN(handle, queue);
  EXPECT_GT(file, 0);
  if (file <= 0) return record;
  USHORT read = 0;
  host::ReadFile(static_cast<USHORT>(file), &record, 0x17F, read);
  EXPECT_EQ(read, 0x17F);
  FAXCLOSE(file);
  return record;
}

// A manager installed for the test over dir_/spool. The clock starts at the host's local now, so
// a fax sent "now" is due at once.
class ManagerFixture : public ::testing::Test {
 protected:
  ManagerFixture() : clock_(manager::SystemClock()()) {}

  void SetUp() override { Start(); }

  // The options Start() uses by default.
  virtual manager::Options BaseOptions() { return ManagerOptions(spool(), clock_); }

  // (Re)starts the manager, as a new process over the same spool would.
  void Start(std::optional<manager::Options> options = std::nullopt) {
    manager_.reset();
    manager_ = std::make_unique<manager::EmbeddedManager>(options ? *options : BaseOptions());
  }

  std::filesystem::path spool() const { return dir_.path() / "spool"; }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  TempDir dir_;
  manager::ManualClock clock_;
  std::unique_ptr<manager::EmbeddedManager> manager_;
};

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_MANAGER_FIXTURE_H_
