// The spool under processes that die at any instant and processes that share it: a child that
// submits, transmits and deletes is killed after a random short time, again and again, and every
// event it was told about must still be there exactly once; children that finish calls, move and
// delete are killed just before each change they make to the spool in turn, and a manager taking
// over must show every event once and every acknowledged change; two processes submitting at once
// see one queue.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_fax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "managers/embedded/redial.h"
#include "managers/embedded/spool.h"
#include "support/manager_fixture.h"

namespace casfax {
namespace {

namespace fs = std::filesystem;
using manager::EmbeddedManager;
using manager::ManualClock;
using manager::Options;

using testing::ReadText;
using testing::Walk;

// A spool where a call takes a second or so on the clock, so every task is over soon.
Options SpoolOptions(const fs::path& spool, const ManualClock& clock) {
  Options options = testing::ManagerOptions(spool, clock);
  options.line = {1, 1, 1, 100};
  return options;
}

// What the child reports: 'S' after a submission was acknowledged; 'd' before it asks for a
// deletion, then 'D' when the deletion was acknowledged or 'K' when it was refused. A child killed
// between 'd' and its answer leaves the deletion in flight: it may or may not have happened.
struct Report {
  char kind;
  SHORT handle;
};

void Tell(int pipe_fd, char kind, SHORT handle) {
  const Report report{kind, handle};
  if (::write(pipe_fd, &report, sizeof report) != sizeof report) _exit(3);
}

[[noreturn]] void RunChild(const fs::path& spool, const std::string& file, int pipe_fd,
                           manager::LocalSeconds start) {
  ManualClock clock(start);
  EmbeddedManager m(SpoolOptions(spool, clock));
  std::vector<SHORT> pending;
  for (int i = 0;; ++i) {
    FAXSETEVENT();
    const SHORT h = FAXSENDONEFILE(file, i % 3 == 0 ? "5550100" : "5550199");
    if (h > 0) {
      Tell(pipe_fd, 'S', h);
      pending.push_back(h);
    }
    if (i % 4 == 3 && !pending.empty()) {
      const SHORT victim = pending.back();
      pending.pop_back();
      Tell(pipe_fd, 'd', victim);
      Tell(pipe_fd, FAXDELETEONE(victim, 0) == 0 ? 'D' : 'K', victim);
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
  std::set<SHORT> in_flight;  // deletions asked for and not answered when the child was killed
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
    const auto take = [&](const Report& report) {
      if (report.kind == 'S') submitted.insert(report.handle);
      if (report.kind == 'd') in_flight.insert(report.handle);
      if (report.kind == 'D') deleted.insert(report.handle);
      if (report.kind == 'D' || report.kind == 'K') in_flight.erase(report.handle);
    };
    Report report{};
    // Most rounds kill after the child's first acknowledged submission, however slow the machine;
    // every fourth may kill it anywhere, opening the spool included.
    if (round % 4 != 0) {
      ASSERT_EQ(::read(fds[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
      take(report);
    }
    ::usleep(std::uniform_int_distribution<useconds_t>(500, 25000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;
    while (::read(fds[0], &report, sizeof report) == sizeof report) take(report);
    ::close(fds[0]);

    // Reopen and look at every queue.
    ManualClock clock(base + round * 100000 + 50000);
    EmbeddedManager m(SpoolOptions(spool, clock));
    std::map<SHORT, int> seen;
    std::map<SHORT, std::vector<BYTE>> seen_in;
    for (BYTE queue = 0; queue < 3; ++queue) {
      for (SHORT h = FAXFINDFIRST(std::nullopt, 0, queue); h > 0; h = FAXFINDNEXT(queue)) {
        ++seen[h];
        seen_in[h].push_back(queue);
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
    // Once each, but for a call the line filed in the log between the two walks.
    for (const auto& [h, times] : seen) {
      if (seen_in[h] == std::vector<BYTE>{0, 2}) continue;
      EXPECT_EQ(times, 1) << "handle " << h;
    }
    for (const SHORT h : submitted) {
      if (in_flight.count(h)) {
        // Deleted or not, as the kill fell; whichever it was holds from now on.
        if (seen.count(h) == 0) deleted.insert(h);
      } else if (deleted.count(h)) {
        EXPECT_EQ(seen.count(h), 0u) << "deleted " << h << " came back";
      } else {
        EXPECT_EQ(seen.count(h), 1u) << "acknowledged " << h << " was lost in round " << round;
      }
    }
    in_flight.clear();
    // Nothing half-written is left over for the next round: tmp/ holds only this process's mark.
    for (const auto& entry : fs::directory_iterator(spool / "tmp")) {
      EXPECT_EQ(entry.path().filename().string(), std::to_string(::getpid()) + ".live");
    }
  }
  EXPECT_GE(submitted.size(), 1u);
}

// The transfer records of a control file as it lies in the spool.
std::vector<FileTransferRecord> TransferRecords(const fs::path& control) {
  const std::string bytes = ReadText(control);
  ControlRecord header{};
  std::memcpy(&header, bytes.data(), std::min(bytes.size(), std::size_t{0x17F}));
  std::vector<FileTransferRecord> files(static_cast<std::size_t>(header.FileCount));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(header.FtrOffset) + i * sizeof files[i];
    if (at + sizeof files[i] > bytes.size()) return {};
    std::memcpy(&files[i], bytes.data() + at, sizeof files[i]);
  }
  return files;
}

// Every file an event still holds is in data/, and data/ holds nothing else but what belongs to an
// event that is there (the fax pages made of its files, what its call left with it); tmp/ holds
// nothing but this process's own mark.
void ExpectDataMatchesEvents(const fs::path& spool) {
  std::set<std::string> expected;
  std::set<std::string> events;
  for (const char* queue : {"task", "receive", "log"}) {
    for (const auto& entry : fs::directory_iterator(spool / queue)) {
      const SHORT handle = static_cast<SHORT>(std::stoi(entry.path().stem().string(), nullptr, 16));
      events.insert(entry.path().stem().string());
      const std::vector<FileTransferRecord> files = TransferRecords(entry.path());
      for (std::size_t i = 0; i < files.size(); ++i) {
        const BYTE status = files[i].FileStatus;
        if (status != 2 && status != 3) {
          expected.insert(
              testing::DataFileName(handle, static_cast<int>(i + 1), files[i].FileType));
        }
      }
    }
  }
  std::set<std::string> present;
  for (const auto& entry : fs::directory_iterator(spool / "data")) {
    const std::string name = entry.path().filename().string();
    const bool pages =
        name.ends_with(".tif") || name.ends_with(".call") || name.ends_with(".dials");
    if (!pages || !events.contains(name.substr(0, 4))) present.insert(name);
  }
  EXPECT_EQ(present, expected);
  for (const auto& entry : fs::directory_iterator(spool / "tmp")) {
    EXPECT_EQ(entry.path().filename().string(), std::to_string(::getpid()) + ".live");
  }
}

// Runs `act` in a child over a fresh copy of the spool at `original`, killing the child just
// before its first change to the spool, then before its second, and so on, until a child gets
// through; after each, `check` looks at the copy with a manager of its own. `act` writes one
// byte to the pipe for each change the manager acknowledged, and `check` gets how many arrived.
void KillAtEveryStep(const fs::path& original, const fs::path& spool, const Options& options,
                     const std::function<void(EmbeddedManager&, int)>& act,
                     const std::function<void(unsigned acknowledged, bool finished)>& check) {
  for (unsigned step = 1;; ++step) {
    ASSERT_LT(step, 500u) << "the child never got through";
    fs::remove_all(spool);
    fs::copy(original, spool, fs::copy_options::recursive);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      manager::detail::KillBeforeSpoolStep(step);
      {
        EmbeddedManager m(options);
        act(m, fds[1]);
      }
      _exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const bool finished = WIFEXITED(status);
    ASSERT_TRUE(finished || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << status;
    unsigned acknowledged = 0;
    char byte = 0;
    while (::read(fds[0], &byte, 1) == 1) ++acknowledged;
    ::close(fds[0]);
    {
      SCOPED_TRACE("stopped before step " + std::to_string(step));
      EmbeddedManager m(options);
      check(acknowledged, finished);
      ExpectDataMatchesEvents(spool);
    }
    if (finished || ::testing::Test::HasFailure()) return;
  }
}

void Acknowledge(int fd, LONG result) {
  if (result == 0 && ::write(fd, "+", 1) != 1) _exit(3);
}

// A call to the own number and one to another number (whose files go once sent) finish in a
// child killed at each step: each ends in the log once, successful, the own number's fax is in
// the receive queue once, the other number got each file once and whole, and the totals count
// each call and reception once.
TEST(ManagerCrash, FinishingCallsDeliversEachFaxOnceWhereverTheProcessStops) {
  testing::TempDir dir;
  const fs::path original = dir.path() / "original";
  const fs::path spool = dir.path() / "spool";
  const std::string text = "the page\nof a fax\n";
  const std::string file = dir.File("page.txt");
  std::ofstream(file) << text;
  const manager::LocalSeconds start = manager::SystemClock()();
  ManualClock clock(start);
  SHORT own = 0;
  SHORT other = 0;
  {
    EmbeddedManager m(SpoolOptions(original, clock));
    FAXSETEVENT();
    FAXSETCVRPGE(1, "cover words");
    own = FAXSENDONEFILE(file, "5550100");
    FAXSETCVRPGE(0);
    FAXQCREATE();
    FAXQFILE(file);
    G_ECF.DeleteFilesFlag = 1;
    other = FAXQSUBMIT(dir.File("task.ctl"), "555-0199");
    ASSERT_GT(own, 0);
    ASSERT_GT(other, 0);
  }
  Options options = SpoolOptions(spool, clock);
  clock.Advance(3600);  // both calls are over
  KillAtEveryStep(
      original, spool, options, [](EmbeddedManager&, int) { testing::RunLineUntilIdle(); },
      [&](unsigned, bool) {
        ASSERT_TRUE(testing::RunLineUntilIdle());
        EXPECT_EQ(Walk(0), std::vector<SHORT>{});
        std::vector<SHORT> logged = Walk(2, 0);  // successful ones
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, (std::vector<SHORT>{own, other}))
            << "the own number's call ended with " << testing::ReadControl(own, 2).EventStatus;
        EXPECT_EQ(FAXQSTATUS(2, 2), 2);  // and nothing else in the log
        const std::vector<SHORT> received = Walk(1);
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(FAXQSTATUS(1, 3), 1);  // one DCX of the cover page and the text's page
        EXPECT_EQ(+testing::ReadControl(received[0], 1).TotalPages, 2u);
        std::set<std::string> sent;
        for (const auto& entry : fs::directory_iterator(spool / "sent" / "5550199")) {
          sent.insert(entry.path().filename().string());
          EXPECT_EQ(fax::CountTiffPages(entry.path()), 1u);
        }
        EXPECT_EQ(sent,
                  std::set<std::string>{testing::DataFileName(other, 1).substr(0, 4) + "-fax.tif"});
        EXPECT_EQ(FAXQSTATUS(3, 1), 2);  // successful sends
        EXPECT_EQ(FAXQSTATUS(3, 2), 0);  // failed ones
        EXPECT_EQ(FAXQSTATUS(4, 2), 1);  // faxes received
      });
}

// A failed call put back for a redial in a child killed at each step: the task is in the task
// queue once, due at the next dial, with the call counted once.
TEST(ManagerCrash, ARedialCountsTheFailedCallOnceWhereverTheProcessStops) {
  testing::TempDir dir;
  const fs::path original = dir.path() / "original";
  const fs::path spool = dir.path() / "spool";
  const std::string file = dir.File("page.txt");
  std::ofstream(file) << "the page\n";
  const manager::LocalSeconds start = manager::SystemClock()() / 2 * 2;
  ManualClock clock(start);
  Options options = SpoolOptions(original, clock);
  options.outcomes = {{"5550142", manager::OutcomeKind::kBusy, 0, 3}};
  options.redials = {3, 60, 3, 0};
  SHORT handle = 0;
  {
    EmbeddedManager m(options);
    FAXSETEVENT(static_cast<LONG>(start / 86400), static_cast<LONG>(start % 86400));
    handle = FAXSENDONEFILE(file, "5550142");
    ASSERT_GT(handle, 0);
    EXPECT_EQ(FAXFINDFIRST(2), handle);  // dialled: three busy attempts take 5 s
  }
  options.spool = spool;
  clock.Advance(6);
  KillAtEveryStep(
      original, spool, options, [](EmbeddedManager&, int) { FAXQSTATUS(0); },
      [&](unsigned, bool) {
        EXPECT_EQ(Walk(0), std::vector<SHORT>{handle});
        EXPECT_EQ(Walk(2), std::vector<SHORT>{});
        EXPECT_EQ(FAXGETEVENTT(handle), (start + 5 + 60) / 2 * 2 % 86400);  // even seconds
        const std::string name = testing::DataFileName(handle, 1, 0).substr(0, 4) + ".dials";
        const std::string text = ReadText(spool / "data" / name);
        const auto dials = manager::detail::DecodeDials(std::as_bytes(std::span(text)));
        ASSERT_TRUE(dials.has_value()) << text;
        EXPECT_EQ(dials->dials, 1u);
        EXPECT_EQ(dials->last_dial, start);
      });
}

// Moving a received file, deleting one file, a whole received event and the log, in a child
// killed at each step: whatever was acknowledged holds, and a change that was not is either
// whole or absent, never half made (a moved file's record names where it is).
TEST(ManagerCrash, MovingAndDeletingKeepEventsWholeWhereverTheProcessStops) {
  testing::TempDir dir;
  const fs::path original = dir.path() / "original";
  const fs::path spool = dir.path() / "spool";
  const std::string target = dir.File("moved.dcx");
  std::vector<fs::path> pages;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    pages.push_back(dir.File(name));
    std::ofstream(pages.back()) << name << '\n';
  }
  ManualClock clock(manager::SystemClock()());
  SHORT kept = 0;
  SHORT emptied = 0;
  SHORT dropped = 0;
  {
    EmbeddedManager m(SpoolOptions(original, clock));
    kept = m.Receive("FAR", pages);
    emptied = m.Receive("FAR", std::span(pages).last(1));
    dropped = m.Receive("FAR", std::span(pages).first(1));
    FAXSETEVENT();
    ASSERT_GT(FAXSENDONEFILE(pages[0].string(), "5550199"), 0);
    clock.Advance(3600);
    ASSERT_TRUE(testing::RunLineUntilIdle());
    ASSERT_EQ(Walk(2).size(), 1u);
    ASSERT_GT(kept, 0);
    ASSERT_GT(emptied, 0);
    ASSERT_GT(dropped, 0);
  }
  const Options options = SpoolOptions(spool, clock);
  const auto records = [&](SHORT handle) {
    return TransferRecords(spool / "receive" / testing::ControlName(handle));
  };
  KillAtEveryStep(
      original, spool, options,
      [&](EmbeddedManager&, int fd) {
        Acknowledge(fd, FAXMOVEFILE(kept, target, 1));
        Acknowledge(fd, FAXDELETEONE(emptied, 1, 1));
        Acknowledge(fd, FAXDELETEONE(dropped, 1));
        Acknowledge(fd, FAXDELETEALL(2));
      },
      [&](unsigned acknowledged, bool finished) {
        if (finished) {
          EXPECT_EQ(acknowledged, 4u);
        }
        const std::vector<FileTransferRecord> files = records(kept);
        ASSERT_EQ(files.size(), 1u);
        const bool moved = files[0].FileStatus == 2;
        EXPECT_EQ(moved, fs::exists(target));
        if (moved) {
          EXPECT_EQ(std::string(files[0].QFileName), target);
        }
        if (acknowledged >= 1) {
          EXPECT_TRUE(moved);
        }
        if (acknowledged >= 2) {
          ASSERT_EQ(records(emptied).size(), 1u);
          EXPECT_EQ(+records(emptied)[0].FileStatus, 3);
        }
        const std::vector<SHORT> received = Walk(1);
        EXPECT_EQ(received.front(), kept);
        if (acknowledged >= 3) {
          EXPECT_EQ(received, (std::vector<SHORT>{kept, emptied}));
        }
        if (acknowledged >= 4) {
          EXPECT_EQ(Walk(2), std::vector<SHORT>{});
        }
        fs::remove(target);
      });
}

// A fax played in from the far end, in a child killed at each step: it is in the receive queue
// at most once, and the reception totals count exactly the receptions that are there.
TEST(ManagerCrash, AReceivedFaxIsCountedOnceAndOnlyWhenItArrived) {
  testing::TempDir dir;
  const fs::path original = dir.path() / "original";
  const fs::path spool = dir.path() / "spool";
  std::vector<fs::path> pages;
  for (const char* name : {"a.txt", "b.txt"}) {
    pages.push_back(dir.File(name));
    std::ofstream(pages.back()) << name << '\n';
  }
  ManualClock clock(manager::SystemClock()());
  { EmbeddedManager m(SpoolOptions(original, clock)); }
  KillAtEveryStep(
      original, spool, SpoolOptions(spool, clock),
      [&](EmbeddedManager& m, int fd) { Acknowledge(fd, m.Receive("FAR", pages) > 0 ? 0 : -1); },
      [&](unsigned acknowledged, bool) {
        const std::vector<SHORT> received = Walk(1);
        EXPECT_LE(received.size(), 1u);
        if (acknowledged == 1) {
          EXPECT_EQ(received.size(), 1u);
        }
        EXPECT_EQ(FAXQSTATUS(4, 2), static_cast<LONG>(received.size()));  // faxes received
        EXPECT_EQ(FAXQSTATUS(1, 3), static_cast<LONG>(received.size()));  // one DCX each
      });
}

// A folder on another file system than `beside`, removed with its files at the end; empty when
// there is none to be had.
class OtherFileSystemFolder {
 public:
  explicit OtherFileSystemFolder(const fs::path& beside) {
    struct stat here {};
    struct stat there {};
    if (::stat(beside.c_str(), &here) != 0 || ::stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev) {
      return;
    }
    std::string pattern = "/dev/shm/casfax-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OtherFileSystemFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A move onto another file system, in a child killed at each step: the target is either absent,
// with the record saying not moved, or whole, with the record saying moved; no partial copy is
// ever left beside it, and a move that was not recorded can be made again.
TEST(ManagerCrash, MovingAcrossFileSystemsNeverLeavesAPartialTarget) {
  testing::TempDir dir;
  const OtherFileSystemFolder other(dir.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system at /dev/shm";
  const fs::path original = dir.path() / "original";
  const fs::path spool = dir.path() / "spool";
  const fs::path target = other.path() / "moved.dcx";
  const fs::path page = dir.File("big.txt");
  std::ofstream(page) << std::string(20000, 'm');
  ManualClock clock(manager::SystemClock()());
  SHORT received = 0;
  {
    EmbeddedManager m(SpoolOptions(original, clock));
    received = m.Receive("FAR", std::span(&page, 1));
    ASSERT_GT(received, 0);
  }
  const std::string content = ReadText(original / "data" / testing::DataFileName(received, 1, 2));
  ASSERT_GT(content.size(), 16384u);  // more than one chunk of a copy
  const fs::path control = spool / "receive" / testing::ControlName(received);
  KillAtEveryStep(
      original, spool, SpoolOptions(spool, clock),
      [&](EmbeddedManager&, int fd) { Acknowledge(fd, FAXMOVEFILE(received, target.string(), 1)); },
      [&](unsigned acknowledged, bool) {
        const std::vector<FileTransferRecord> files = TransferRecords(control);
        ASSERT_EQ(files.size(), 1u);
        const bool moved = files[0].FileStatus == 2;
        EXPECT_EQ(moved, fs::exists(target));
        if (acknowledged == 1) {
          EXPECT_TRUE(moved);
        }
        std::vector<fs::path> beside;
        for (const auto& entry : fs::directory_iterator(other.path()))
          beside.push_back(entry.path());
        EXPECT_EQ(beside, moved ? std::vector<fs::path>{target} : std::vector<fs::path>{});
        if (moved) {
          EXPECT_EQ(ReadText(target), content);
          EXPECT_EQ(std::string(files[0].QFileName), target.string());
        } else {
          EXPECT_EQ(FAXMOVEFILE(received, target.string(), 1), 0);  // it can be done now
          EXPECT_EQ(ReadText(target), content);
        }
        fs::remove(target);
      });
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

TEST(ManagerCrash, AForkedProcessIsKeptOutWhileItsParentHoldsTheSpoolLock) {
  testing::TempDir dir;
  manager::detail::Spool spool(dir.path() / "spool", false, manager::detail::State{});
  spool.Lock();
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(1);  // a child that waits for the lock, as it must, is ended by the alarm
    spool.Lock();
    ::_exit(0);  // it took the lock its parent holds
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  spool.Unlock();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) << "status " << status;
}

}  // namespace
}  // namespace casfax
