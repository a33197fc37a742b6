// The spool under processes that die at any instant and processes that share it: a child that
// submits, transmits and deletes is killed after a random short time, again and again, and every
// event it was told about must still be there exactly once; two processes submitting at once see
// one queue.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "support/temp_dir.h"

namespace casfax {
namespace {

namespace fs = std::filesystem;
using manager::EmbeddedManager;
using manager::ManualClock;
using manager::Options;

Options SpoolOptions(const fs::path& spool, const ManualClock& clock) {
  Options options;
  options.spool = spool;
  options.clock = clock.Source();
  options.flush = false;  // a killed process loses nothing the kernel was handed
  options.line = {1, 1, 1, 1, 1};
  return options;
}

// What the child reports after each acknowledged change: 'S' submitted, 'D' deleted.
struct Report {
  char kind;
  SHORT handle;
};

[[noreturn]] void RunChild(const fs::path& spool, const std::string& file, int pipe_fd,
                           manager::LocalSeconds start) {
  ManualClock clock(start);
  EmbeddedManager m(SpoolOptions(spool, clock));
  std::vector<SHORT> pending;
  for (int i = 0;; ++i) {
    FAXSETEVENT();
    const SHORT h = FAXSENDONEFILE(file, i % 3 == 0 ? "5550100" : "5550199");
    if (h > 0) {
      const Report report{'S', h};
      if (::write(pipe_fd, &report, sizeof report) != sizeof report) _exit(3);
      pending.push_back(h);
    }
    if (i % 4 == 3 && !pending.empty()) {
      const SHORT victim = pending.back();
      pending.pop_back();
      if (FAXDELETEONE(victim, 0) == 0) {
        const Report report{'D', victim};
        if (::write(pipe_fd, &report, sizeof report) != sizeof report) _exit(3);
      }
    }
    if (i % 5 == 4) {
      const SHORT received = FAXFINDFIRST(std::nullopt, 0, 1);
      if (received > 0) FAXDELETEONE(received, 1, 0);
    }
    clock.Advance(2);
  }
}

TEST(ManagerCrash, KilledProcessesLoseNoAcknowledgedEventAndDuplicateNone) {
  testing::TempDir dir;
  const fs::path spool = dir.path() / "spool";
  const std::string file = dir.File("page.txt");
  std::ofstream(file) << "one page\n";
  std::mt19937 random(20240601);
  std::set<SHORT> submitted;
  std::set<SHORT> deleted;
  const manager::LocalSeconds base = manager::SystemClock()();
  for (int round = 0; round < 12; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      RunChild(spool, file, fds[1], base + round * 100000);
    }
    ::close(fds[1]);
    ::usleep(std::uniform_int_distribution<useconds_t>(500, 25000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    Report report{};
    while (::read(fds[0], &report, sizeof report) == sizeof report) {
      (report.kind == 'S' ? submitted : deleted).insert(report.handle);
    }
    ::close(fds[0]);

    // Reopen and look at every queue.
    ManualClock clock(base + round * 100000 + 50000);
    EmbeddedManager m(SpoolOptions(spool, clock));
    std::map<SHORT, int> seen;
    for (BYTE queue = 0; queue < 3; ++queue) {
      for (SHORT h = FAXFINDFIRST(std::nullopt, 0, queue); h > 0; h = FAXFINDNEXT(queue)) {
        ++seen[h];
        if (queue == 1) continue;
        const LONG control = FAXOPEN(h, queue);
        ASSERT_GT(control, 0) << h;
        ControlRecord record{};
        USHORT read = 0;
        host::ReadFile(static_cast<USHORT>(control), &record, 0x17F, read);
        FAXCLOSE(control);
        EXPECT_EQ(read, 0x17F) << h;
        EXPECT_EQ(+record.FileCount, 1) << h;
      }
    }
    for (const auto& [h, times] : seen) EXPECT_EQ(times, 1) << "handle " << h;
    for (const SHORT h : submitted) {
      if (deleted.count(h)) {
        EXPECT_EQ(seen.count(h), 0u) << "deleted " << h << " came back";
      } else {
        EXPECT_EQ(seen.count(h), 1u) << "acknowledged " << h << " was lost in round " << round;
      }
    }
    EXPECT_GE(submitted.size(), 1u);
    // Nothing half-written is left over for the next round.
    EXPECT_TRUE(fs::is_empty(spool / "tmp"));
  }
}

TEST(ManagerCrash, TwoProcessesSharingASpoolSeeOneQueue) {
  testing::TempDir dir;
  const fs::path spool = dir.path() / "spool";
  const std::string file = dir.File("page.txt");
  std::ofstream(file) << "one page\n";
  ManualClock clock(manager::SystemClock()());
  auto submit_many = [&] {
    std::vector<SHORT> handles;
    for (int i = 0; i < 40; ++i) {
      FAXSETEVENT(host::Today() + 30, 0);  // stays in the task queue
      handles.push_back(FAXSENDONEFILE(file, "5550199"));
    }
    return handles;
  };
  auto m = std::make_unique<EmbeddedManager>(SpoolOptions(spool, clock));
  EXPECT_EQ(FAXFINDFIRST(), static_cast<SHORT>(CasError::NoMoreEvents));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EmbeddedManager own(SpoolOptions(spool, clock));
    for (const SHORT h : submit_many()) {
      if (h <= 0) _exit(1);
    }
    _exit(0);
  }
  const std::vector<SHORT> mine = submit_many();
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::set<SHORT> all;
  for (SHORT h = FAXFINDFIRST(); h > 0; h = FAXFINDNEXT()) EXPECT_TRUE(all.insert(h).second) << h;
  EXPECT_EQ(all.size(), 80u);
  for (const SHORT h : mine) EXPECT_EQ(all.count(h), 1u);
  EXPECT_EQ(FAXQSTATUS(0, 2), 80);
}

}  // namespace
}  // namespace casfax
