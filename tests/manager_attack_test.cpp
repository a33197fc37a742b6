// The spool under attack: each kind of file and folder in it (control files of each queue, a data
// file, the state, the lock, the journal, the catalogue, the marker and every folder) is in turn
// truncated, garbled, deleted, replaced by a folder, a FIFO, a link to a file or a folder outside,
// a dangling link, made unreadable, or made 1 GiB large, and a manager then starts over the spool
// in a child process. The manager starts or refuses with an error naming the spool, within a time
// limit and without reading a large file into memory; it changes nothing in a canary folder beside
// the spool (the links point there) and hands out none of its bytes; every event the fault did not
// hit is still there, and with a fault in one event's files the rest of the spool keeps working.
//
// The process runs as root in some builds, and root reads and writes whatever the mode bits say:
// there the unreadable case checks only that a mode of 000 confuses nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "casfax.h"
#include "casfax_fax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "support/manager_fixture.h"

namespace casfax {
namespace {

namespace fs = std::filesystem;
using manager::EmbeddedManager;
using manager::ManualClock;
using manager::Options;
using testing::ReadText;
using testing::Walk;

constexpr const char* kSecret = "CANARY-SECRET-7d1e";
constexpr long kMaxChildMemoryKb = 256 * 1024;

enum class Fault {
  kTruncated,
  kGarbled,
  kDeleted,
  kFolder,
  kFifo,
  kLinkToFile,
  kLinkToFolder,
  kDangling,
  kNoAccess,
  kHuge,
};
constexpr Fault kFaults[] = {
    Fault::kTruncated,  Fault::kGarbled,      Fault::kDeleted,  Fault::kFolder,   Fault::kFifo,
    Fault::kLinkToFile, Fault::kLinkToFolder, Fault::kDangling, Fault::kNoAccess, Fault::kHuge};

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kTruncated:
      return "truncated";
    case Fault::kGarbled:
      return "garbled";
    case Fault::kDeleted:
      return "deleted";
    case Fault::kFolder:
      return "a folder";
    case Fault::kFifo:
      return "a FIFO";
    case Fault::kLinkToFile:
      return "a link to a file outside";
    case Fault::kLinkToFolder:
      return "a link to a folder outside";
    case Fault::kDangling:
      return "a dangling link";
    case Fault::kNoAccess:
      return "mode 000";
    case Fault::kHuge:
      return "1 GiB";
  }
  return "?";
}

// What is attacked: a name in the spool, whether it is a folder, and the event it belongs to.
enum class Owner { kNone, kTask, kReceived, kLogged };
struct Target {
  const char* what;
  Owner owner;
  bool folder;
  bool must_start;  // a fault here hits one event only: the manager must keep working
};

const Target kTargets[] = {
    {"task_control", Owner::kTask, false, true},
    {"receive_control", Owner::kReceived, false, true},
    {"log_control", Owner::kLogged, false, true},
    {"received_file", Owner::kReceived, false, true},
    {"received_pages", Owner::kReceived, false, true},
    {"log_session", Owner::kLogged, false, true},
    {"state", Owner::kNone, false, false},
    {"lock", Owner::kNone, false, false},
    {"marker", Owner::kNone, false, false},
    {"journal", Owner::kNone, false, false},
    {"catalogue", Owner::kNone, false, true},  // only a hint: the folders are read instead
    {"tmp", Owner::kNone, true, false},
    {"data", Owner::kNone, true, false},
    {"sent", Owner::kNone, true, false},
    {"sent_number", Owner::kNone, true, false},
    {"task", Owner::kTask, true, false},
    {"receive", Owner::kReceived, true, false},
    {"log", Owner::kLogged, true, false},
    {"calls", Owner::kNone, true, false},
};

std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string what = std::to_string(info.st_mode) + " ";
    if (entry.is_symlink()) {
      what += "link " + fs::read_symlink(entry.path()).string();
    } else if (!entry.is_directory()) {
      what += ReadText(entry.path());
    }
    names[fs::relative(entry.path(), folder).string()] = what;
  }
  return names;
}

Options AttackOptions(const fs::path& spool, const ManualClock& clock) {
  Options options = testing::ManagerOptions(spool, clock);
  options.line = {1, 1, 1, 100};
  return options;
}

class ManagerAttack : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    base_ = dir_.path() / "base";
    canary_ = dir_.path() / "canary";
    fs::create_directories(canary_ / "dir");
    std::ofstream(canary_ / "secret.txt") << kSecret << '\n';
    std::ofstream(canary_ / "dir" / "inside.txt") << kSecret << " inside\n";
    const std::string page = dir_.File("page.txt");
    std::ofstream(page) << "the page\n";
    ManualClock clock(start_);
    EmbeddedManager m(AttackOptions(base_, clock));
    FAXSETEVENT();
    logged_ = FAXSENDONEFILE(page, "5550199");
    clock.Advance(600);
    ASSERT_TRUE(testing::RunLineUntilIdle());
    FAXSETEVENT(host::Today() + 30, 3600);  // stays in the task queue
    task_ = FAXSENDONEFILE(page, "5550199");
    const std::vector<fs::path> files = {page, page};
    received_ = m.Receive("FAR", files);
    ASSERT_GT(logged_, 0);
    ASSERT_GT(task_, 0);
    ASSERT_GT(received_, 0);
    ASSERT_EQ(Walk(2), std::vector<SHORT>{logged_});
  }

  fs::path TargetPath(const fs::path& spool, const Target& target) const {
    const std::string what = target.what;
    if (what == "task_control") return spool / "task" / testing::ControlName(task_);
    if (what == "receive_control") return spool / "receive" / testing::ControlName(received_);
    if (what == "log_control") return spool / "log" / testing::ControlName(logged_);
    if (what == "received_file") return spool / "data" / testing::DataFileName(received_, 1, 2);
    if (what == "received_pages") {
      return spool / "data" / (testing::DataFileName(received_, 1).substr(0, 7) + ".tif");
    }
    if (what == "log_session") {
      return spool / "data" / (testing::ControlName(logged_).substr(0, 4) + ".call");
    }
    if (what == "marker") return spool / "casfax-spool";
    if (what == "sent_number") return spool / "sent" / "5550199";
    return spool / what;
  }

  void Apply(const fs::path& path, Fault fault, bool folder) {
    const auto replace = [&] { fs::remove_all(path); };
    switch (fault) {
      case Fault::kTruncated:
        fs::resize_file(path, fs::file_size(path) / 2);
        break;
      case Fault::kGarbled: {
        const std::size_t size = folder ? 4096 : fs::file_size(path);
        replace();
        std::ofstream(path, std::ios::binary) << std::string(size, '\xA5');
        break;
      }
      case Fault::kDeleted:
        replace();
        break;
      case Fault::kFolder:
        replace();
        fs::create_directory(path);
        std::ofstream(path / "inside") << "x";
        break;
      case Fault::kFifo:
        replace();
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        break;
      case Fault::kLinkToFile:
        replace();
        fs::create_symlink(canary_ / "secret.txt", path);
        break;
      case Fault::kLinkToFolder:
        replace();
        fs::create_directory_symlink(canary_ / "dir", path);
        break;
      case Fault::kDangling:
        replace();
        fs::create_symlink(canary_ / "missing", path);
        break;
      case Fault::kNoAccess:
        fs::permissions(path, fs::perms::none);
        break;
      case Fault::kHuge: {
        replace();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 30), 0);  // sparse: costs no disk
        ::close(fd);
        break;
      }
    }
  }

  // The child: starts a manager over the attacked spool and uses it. Exit status 0 started and
  // worked, 10 refused as it should; anything else is a failure it describes on stderr.
  [[noreturn]] void RunChild(const fs::path& spool, const Target& target, Fault fault) {
    ::alarm(10);
    const auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      std::_Exit(1);
    };
    ManualClock clock(start_ + 3600);
    Options options = AttackOptions(spool, clock);
    std::vector<std::string> problems;
    options.spool_problems = [&](const std::string& line) { problems.push_back(line); };
    std::unique_ptr<EmbeddedManager> m;
    try {
      m = std::make_unique<EmbeddedManager>(options);
    } catch (const std::system_error& error) {
      if (std::string(error.what()).find(spool.string()) == std::string::npos) {
        fail(std::string("the refusal does not name the spool: ") + error.what());
      }
      if (target.must_start) fail(std::string("refused: ") + error.what());
      std::_Exit(10);
    }
    // Every event the fault did not hit is there, and nothing read reveals the canary.
    const std::map<BYTE, SHORT> events = {{0, task_}, {1, received_}, {2, logged_}};
    std::string read;
    for (const auto& [queue, handle] : events) {
      const std::vector<SHORT> found = Walk(queue);
      const bool hit = static_cast<int>(target.owner) == queue + 1;
      if (!hit && found != std::vector<SHORT>{handle}) {
        fail("queue " + std::to_string(queue) + " lost event " + std::to_string(handle));
      }
      for (LONG number = 0; number <= (queue == 1 ? 2 : 0); ++number) {
        const LONG file = FAXOPEN(handle, queue, number);
        if (file <= 0) continue;
        char buffer[4096];
        for (USHORT got = 1; got > 0;) {
          host::ReadFile(static_cast<USHORT>(file), buffer, sizeof buffer, got);
          read.append(buffer, got);
        }
        FAXCLOSE(file);
      }
    }
    if (read.find(kSecret) != std::string::npos) fail("a file outside the spool was read");
    // The spool still takes and finishes work.
    FAXSETEVENT();
    const SHORT sent = FAXSENDONEFILE(dir_.File("page.txt"), "5550199");
    clock.Advance(600);
    testing::RunLineUntilIdle(std::chrono::seconds(5));  // the call's session runs meanwhile
    const std::vector<fs::path> files = {dir_.File("page.txt")};
    const SHORT in = m->Receive("FAR", files);
    // What a host asks of a finished fax: how its session went, and its pages.
    m->Report(logged_);
    m->FaxPages(received_);
    if (target.must_start && (sent <= 0 || in <= 0)) {
      fail("the spool stopped working: send " + std::to_string(sent) + ", receive " +
           std::to_string(in));
    }
    // What the manager skipped, it said, by name.
    const bool skipped = fault == Fault::kFolder || fault == Fault::kFifo ||
                         fault == Fault::kLinkToFile || fault == Fault::kLinkToFolder ||
                         fault == Fault::kDangling || fault == Fault::kHuge;
    if (target.must_start && skipped) {
      const std::string name = TargetPath(spool, target).lexically_relative(spool).string();
      const bool named = std::any_of(
          problems.begin(), problems.end(),
          [&](const std::string& line) { return line.find(name) != std::string::npos; });
      if (!named) fail("nothing said what happened to " + name);
    }
    m.reset();
    std::_Exit(0);
  }

  testing::TempDir dir_;
  fs::path base_;
  fs::path canary_;
  manager::LocalSeconds start_ = manager::SystemClock()();
  SHORT task_ = 0;
  SHORT received_ = 0;
  SHORT logged_ = 0;
};

TEST_P(ManagerAttack, StartsOrRefusesWithoutHangingTouchingOutsideOrLosingOtherEvents) {
  const Target& target = GetParam();
  for (const Fault fault : kFaults) {
    if (target.folder && (fault == Fault::kTruncated || fault == Fault::kFolder)) continue;
    SCOPED_TRACE(std::string(target.what) + " " + FaultName(fault));
    const fs::path spool = dir_.path() / "spool";
    fs::remove_all(spool);
    fs::copy(base_, spool, fs::copy_options::recursive);
    const fs::path path = TargetPath(spool, target);
    Apply(path, fault, target.folder);
    const auto canary = Snapshot(canary_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) RunChild(spool, target, fault);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    if (WIFSIGNALED(status)) {
      ADD_FAILURE() << (WTERMSIG(status) == SIGALRM
                            ? "the manager hung"
                            : "the manager died of signal " + std::to_string(WTERMSIG(status)));
    } else {
      EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 10)
          << "exit status " << WEXITSTATUS(status);
    }
    EXPECT_LT(usage.ru_maxrss, kMaxChildMemoryKb) << "kilobytes";
    EXPECT_EQ(Snapshot(canary_), canary);
    // A refusal changed nothing: the control files of the other events are as they were (a
    // manager that started showed them all, and opening received files changes their records).
    const std::map<std::string, SHORT> controls = {
        {"task", task_}, {"receive", received_}, {"log", logged_}};
    const bool refused = WIFEXITED(status) && WEXITSTATUS(status) == 10;
    for (const auto& [queue, handle] : refused ? controls : std::map<std::string, SHORT>{}) {
      const fs::path control = spool / queue / testing::ControlName(handle);
      if (control == path || fs::path(spool / queue) == path) continue;
      EXPECT_EQ(ReadText(control), ReadText(base_ / queue / testing::ControlName(handle)))
          << control;
    }
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, ignored);  // so the next copy can replace it
  }
}

INSTANTIATE_TEST_SUITE_P(Spool, ManagerAttack, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return std::string(info.param.what);
                         });

// A link planted under a name the call worker reads or writes is never followed: a task's pages
// linked to a fax outside do not go out (the call fails), and the call's own files in calls/
// linked to a file outside are made afresh in place of the link, the file outside left as it was.
class CallWorkerLinks : public testing::ManagerFixture {};

TEST_F(CallWorkerLinks, APlantedLinkIsRemovedNeverFollowed) {
  // Outside: a fax page of its own, which a worker following the link would send or overwrite.
  const fs::path outside = dir_.path() / "outside.tif";
  {
    auto writer = fax::OpenTiffWriter(outside);
    ASSERT_TRUE(writer);
    const fax::Status rendered = fax::RenderDocument(
        Write("secret.txt", kSecret), {}, [&](const fax::Page& page) { return writer->Add(page); });
    ASSERT_TRUE(rendered.ok() && writer->Finish().ok());
  }
  ::chmod(outside.c_str(), 0644);
  const std::string original = ReadText(outside);
  struct Case {
    const char* folder;
    const char* name;  // after the handle
    bool delivered;
  };
  for (const Case& c : {Case{"data", "-01.tif", false}, Case{"calls", ".send.tif", true},
                        Case{"calls", ".receive.tif", true}, Case{"calls", ".receive.dcx", true},
                        Case{"calls", ".call.new", true}}) {
    SCOPED_TRACE(std::string(c.folder) + "/" + c.name);
    Options options = BaseOptions();
    options.station = {"OWN STATION", "5550100"};  // the own number: the far end makes a DCX
    options.redials.max_dials = 1;
    Start(options);
    const manager::LocalSeconds due = (clock_.Now() + 600) / 2 * 2;
    FAXSETEVENT(static_cast<LONG>(due / 86400), static_cast<LONG>(due % 86400));
    const SHORT handle = FAXSENDONEFILE(Write("page.txt", "to the own number\n"), "5550100");
    ASSERT_GT(handle, 0);
    const fs::path planted =
        spool() / c.folder / (testing::ControlName(handle).substr(0, 4) + c.name);
    fs::remove(planted);
    fs::create_symlink(outside, planted);
    clock_.Set(due + 3600);
    ASSERT_TRUE(testing::RunLineUntilIdle());
    EXPECT_EQ(Walk(2, 0), c.delivered ? std::vector<SHORT>{handle} : std::vector<SHORT>{});
    const std::vector<SHORT> received = Walk(1);
    ASSERT_EQ(received.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(ReadText(outside), original);
    struct stat info {};
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    FAXDELETEALL(1);
    FAXDELETEALL(2);
  }
}

}  // namespace
}  // namespace casfax
