// The spool folder as the manager keeps it: it knows itself by its marker and refuses any other
// folder untouched, cleans up only its own names, keeps going past what is not what it should be,
// is private unless shared on purpose, keeps its log bounded so handles never run out, keeps its
// line behind a clock that went back, and makes data files durable before a control file names
// them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "managers/embedded/catalogue.h"
#include "managers/embedded/parse.h"
#include "managers/embedded/spool.h"
#include "os/fd.h"
#include "support/manager_fixture.h"

namespace casfax {
namespace {

namespace fs = std::filesystem;
using manager::EmbeddedManager;
using manager::Options;
using testing::Err;
using testing::ReadText;
using testing::Walk;

// Every name under a folder with what it is: a file's bytes, a link's target, a folder.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      names[name] = "link " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      names[name] = "folder";
    } else {
      names[name] = "file " + ReadText(entry.path());
    }
  }
  return names;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The text of file `number` of an event, through FAXOPEN; nullopt when it does not open.
std::optional<std::string> EventFile(SHORT handle, BYTE queue, LONG number) {
  const LONG file = FAXOPEN(handle, queue, number);
  if (file <= 0) return std::nullopt;
  std::string text;
  char buffer[512];
  for (;;) {
    USHORT read = 0;
    host::ReadFile(static_cast<USHORT>(file), buffer, sizeof buffer, read);
    if (read == 0) break;
    text.append(buffer, read);
  }
  FAXCLOSE(file);
  return text;
}

class ManagerSpool : public testing::ManagerFixture {
 protected:
  Options BaseOptions() override {
    Options options = testing::ManagerOptions(spool(), clock_);
    options.line = {1, 1, 1, 100};
    options.spool_problems = [this](const std::string& line) { problems_.push_back(line); };
    return options;
  }

  // `count` one-page sends due a month from now at 01:00; a refused one is its error.
  std::vector<SHORT> SendMonthAhead(int count) {
    std::vector<SHORT> tasks;
    for (int i = 0; i < count; ++i) {
      FAXSETEVENT(host::Today() + 30, 3600);
      tasks.push_back(FAXSENDONEFILE(Write("page.txt", "one page\n"), "5550199"));
    }
    return tasks;
  }

  SHORT SendNow(const std::string& number = "5550199") {
    FAXSETEVENT();
    return FAXSENDONEFILE(Write("page.txt", "one page\n"), number);
  }

  std::vector<std::string> problems_;
};

TEST_F(ManagerSpool, AFolderThatIsNotASpoolIsRefusedAndLeftUntouched) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("" a folder)
  };
  const Case cases[] = {
      {"files of its own",
       {{"tmp", ""},
        {"tmp/draft.txt", "draft"},
        {"data", ""},
        {"data/notes.txt", "notes"},
        {"letter.doc", "dear"}}},
      {"only the spool's folder names",
       {{"tmp", ""}, {"tmp/123.4", "x"}, {"data", ""}, {"data/0001-01.txt", "y"}}},
      {"a damaged marker", {{"casfax-spool", "something else\n"}, {"tmp", ""}, {"tmp/1.1", "z"}}},
      {"a marker of another format", {{"casfax-spool", "casfax spool\nformat 9\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir_.path() / "foreign";
    fs::remove_all(folder);
    fs::create_directory(folder);
    for (const auto& [name, content] : c.files) {
      if (content.empty()) {
        fs::create_directory(folder / name);
      } else {
        Write("foreign/" + name, content);
      }
    }
    const auto before = Snapshot(folder);
    Options options = BaseOptions();
    options.spool = folder;
    try {
      EmbeddedManager refused(options);
      ADD_FAILURE() << "the folder was taken for a spool";
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(folder.string()), std::string::npos) << error.what();
    }
    EXPECT_EQ(Snapshot(folder), before);
  }
}

TEST_F(ManagerSpool, EmptyFoldersAndSpoolsMadeBeforeTheMarkerAreTaken) {
  const SHORT sent = SendNow();
  ASSERT_GT(sent, 0);
  manager_.reset();
  // A spool without its marker, as older versions made them, open to everyone.
  fs::remove(spool() / "casfax-spool");
  fs::permissions(spool(), fs::perms(0755));
  Start();
  EXPECT_EQ(Walk(0).size() + Walk(2).size(), 1u);
  EXPECT_EQ(ReadText(spool() / "casfax-spool"), "casfax spool\nformat 1\n");
  EXPECT_EQ(ModeOf(spool()), 0700u);
  // A marker cut short while a spool was being made.
  manager_.reset();
  fs::resize_file(spool() / "casfax-spool", 7);
  Start();
  EXPECT_EQ(ReadText(spool() / "casfax-spool"), "casfax spool\nformat 1\n");
  // An empty folder becomes a spool.
  Options options = BaseOptions();
  options.spool = dir_.path() / "empty";
  fs::create_directory(options.spool);
  Start(options);
  EXPECT_TRUE(fs::is_regular_file(options.spool / "casfax-spool"));
  EXPECT_GT(SendNow(), 0);
}

// Cleanup at start removes the spool's own leftovers and nothing else: a received file numbered
// 100 or more stays while file 10 of its event is gone, names the spool does not make stay, and
// folders where files belong stay without making the spool unusable.
TEST_F(ManagerSpool, CleanupRemovesOnlyWhatTheSpoolMade) {
  // A received event of 101 files, as a spool holds it from before faxes arrived as one DCX.
  const std::vector<fs::path> one = {Write("p.txt", "page")};
  const SHORT received = manager_->Receive("FAR", one);
  ASSERT_GT(received, 0);
  manager_.reset();
  const fs::path control = spool() / "receive" / testing::ControlName(received);
  const std::string bytes = ReadText(control);
  auto image = manager::detail::ParseStored(std::as_bytes(std::span(bytes)));
  ASSERT_TRUE(image.ok());
  image.value.files.assign(101, FileTransferRecord{});
  for (int i = 1; i <= 101; ++i) {
    FileTransferRecord& file = image.value.files[static_cast<std::size_t>(i - 1)];
    const std::string name = testing::DataFileName(received, i);
    std::snprintf(file.QFileName, sizeof file.QFileName, "data/%s", name.c_str());
    file.FileStatus = i == 10 ? 3 : 0;  // file 10 was deleted
    Write("spool/data/" + name, "page " + std::to_string(i));
  }
  image.value.header.FileCount = 101;
  const auto serialized = manager::detail::Serialize(image.value);
  std::ofstream(control, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(serialized.data()),
             static_cast<std::streamsize>(serialized.size()));
  Write("spool/tmp/4242.1", "left by a stopped write");
  Write("spool/tmp/keep.txt", "not the spool's");
  Write("spool/data/notes.txt", "not the spool's");
  Write("spool/data/7FFE-01.txt", "of no event");
  Write("spool/data/7FFE-001.txt", "not as the spool writes file 1");
  Write("spool/tmp/draft.1", "no process's");
  fs::create_directory(spool() / "data" / "7FFD-01.txt");  // of no event, and a folder
  fs::create_directory(spool() / "data" / "folder");
  Start();
  EXPECT_EQ(EventFile(received, 1, 100), "page 100");
  EXPECT_EQ(EventFile(received, 1, 101), "page 101");
  EXPECT_EQ(EventFile(received, 1, 10), std::nullopt);
  EXPECT_FALSE(fs::exists(spool() / "tmp" / "4242.1"));
  EXPECT_FALSE(fs::exists(spool() / "data" / "7FFE-01.txt"));
  EXPECT_TRUE(fs::exists(spool() / "tmp" / "keep.txt"));
  EXPECT_TRUE(fs::exists(spool() / "tmp" / "draft.1"));
  EXPECT_TRUE(fs::exists(spool() / "data" / "7FFE-001.txt"));
  EXPECT_TRUE(fs::exists(spool() / "data" / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(spool() / "data" / "7FFD-01.txt"));
  EXPECT_TRUE(fs::is_directory(spool() / "data" / "folder"));
  EXPECT_GT(manager_->Receive("FAR", one), 0);
  EXPECT_GT(SendNow(), 0);
  const std::string all = [&] {
    std::string joined;
    for (const std::string& line : problems_) joined += line + "\n";
    return joined;
  }();
  EXPECT_NE(all.find("data/folder"), std::string::npos) << all;
  for (const char* name : {"tmp/keep.txt", "tmp/draft.1", "data/7FFE-001.txt"}) {
    EXPECT_NE(all.find(std::string(name) + " is not a name the spool makes"), std::string::npos)
        << name << " in:\n"
        << all;
  }
}

TEST_F(ManagerSpool, TheSpoolIsPrivateUnlessSharedOnPurpose) {
  const std::string page = Write("page.txt", "one page\n");
  fs::permissions(page, fs::perms(0644));
  const mode_t umask_before = ::umask(022);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "private");
    Options options = BaseOptions();
    options.spool = dir_.path() / (shared ? "shared" : "private");
    options.shared_group = shared;
    Start(options);
    FAXSETEVENT();
    const SHORT handle = FAXSENDONEFILE(page, "5550199");
    ASSERT_GT(handle, 0);
    clock_.Advance(600);
    ASSERT_TRUE(testing::RunLineUntilIdle());  // the call's session has run
    FAXQSTATUS(0);
    const mode_t folder = shared ? 02770 : 0700;
    const mode_t file = shared ? 0660 : 0600;
    EXPECT_EQ(ModeOf(options.spool), folder);
    for (const auto& entry : fs::recursive_directory_iterator(options.spool)) {
      EXPECT_EQ(ModeOf(entry.path()), entry.is_directory() ? folder : file) << entry.path();
    }
  }
  // A process that does not ask for it keeps a shared spool shared.
  Options options = BaseOptions();
  options.spool = dir_.path() / "shared";
  Start(options);
  ASSERT_GT(manager_->Receive("FAR", std::vector<fs::path>{page}), 0);
  for (const auto& entry : fs::directory_iterator(options.spool / "receive")) {
    EXPECT_EQ(ModeOf(entry.path()), 0660u) << entry.path();
  }
  ::umask(umask_before);
}

// A spool that has logged many faxes keeps the newest the retention allows and goes on taking
// new ones.
TEST_F(ManagerSpool, TheLogIsKeptWithinItsRetentionSoHandlesNeverRunOut) {
  Options options = BaseOptions();
  options.log_events = 3;
  options.log_days = 0;
  Start(options);
  std::vector<SHORT> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(SendNow());
    clock_.Advance(60);
    ASSERT_TRUE(testing::RunLineUntilIdle());  // the call's session has run
    ASSERT_EQ(FAXQSTATUS(0, 2), 0);            // the call is over
  }
  EXPECT_EQ(Walk(2), std::vector<SHORT>(sent.end() - 3, sent.end()));
  EXPECT_FALSE(fs::exists(spool() / "data" / testing::DataFileName(sent[0], 1)));

  // Older than the days kept: gone once the clock passes them.
  options.log_events = 0;
  options.log_days = 2;
  Start(options);
  clock_.Advance(86400);
  EXPECT_EQ(Walk(2).size(), 3u);
  clock_.Advance(2 * 86400);
  EXPECT_EQ(Walk(2), std::vector<SHORT>{});
}

// With retention off and every handle in use by the log, a submission is refused with the code
// that says so; once retention is back on, the next one is taken.
TEST_F(ManagerSpool, WhenEveryHandleIsInUseTheRefusalSaysSo) {
  Options options = BaseOptions();
  options.log_events = 0;
  options.log_days = 0;
  Start(options);
  const SHORT one = SendNow();
  clock_.Advance(60);
  ASSERT_TRUE(testing::RunLineUntilIdle());  // the call's session has run
  ASSERT_EQ(Walk(2), std::vector<SHORT>{one});
  manager_.reset();
  const fs::path model = dir_.path() / "model.ctl";
  fs::rename(spool() / "log" / testing::ControlName(one), model);
  for (unsigned handle = 1; handle <= 0x7FFF; ++handle) {
    fs::create_hard_link(model, spool() / "log" / testing::ControlName(static_cast<SHORT>(handle)));
  }
  Start(options);
  EXPECT_EQ(FAXQSTATUS(2, 2), 0x7FFF);
  EXPECT_EQ(SendNow(), manager::kNoFreeEventHandles);
  options.log_events = 0x7FFE;
  Start(options);
  EXPECT_GT(SendNow(), 0);
  EXPECT_EQ(FAXQSTATUS(2, 2), 0x7FFE);
}

// A refused reception hands its handle back: the next one gets the handle it would have had.
TEST_F(ManagerSpool, ARefusedReceptionUsesUpNoHandle) {
  const std::vector<fs::path> good = {Write("a.txt", "a")};
  std::string pcx(128, '\0');  // a PCX header whose image ends before its first row
  pcx[0] = 0x0A;
  pcx[1] = 5;
  pcx[2] = 1;
  pcx[3] = 1;
  pcx[8] = pcx[10] = 0x40;
  pcx[65] = 1;
  pcx[66] = 10;
  const std::vector<fs::path> bad = {Write("bad.pcx", pcx)};
  const SHORT first = manager_->Receive("FAR", good);
  ASSERT_GT(first, 0);
  EXPECT_EQ(manager_->Receive("FAR", bad), Err(CasError::BadPcxHeader));
  EXPECT_EQ(manager_->Receive("FAR", good), first + 1);
}

// A process whose clock ran hours ahead (a manual clock) leaves the line dated then; a process
// on the true clock still dials at once and dates its log entry now. A clock set back during a
// call does not hold the call for the time it went back.
TEST_F(ManagerSpool, TheLineFollowsAClockThatWentBack) {
  const manager::LocalSeconds now = clock_.Now();
  clock_.Set(now + 3 * 3600);
  ASSERT_GT(SendNow(), 0);
  clock_.Advance(60);
  ASSERT_TRUE(testing::RunLineUntilIdle());  // the call's session has run
  ASSERT_EQ(FAXQSTATUS(0, 2), 0);
  clock_.Set(now);
  const SHORT later = SendNow();
  ASSERT_GT(later, 0);
  clock_.Advance(60);
  ASSERT_TRUE(testing::RunLineUntilIdle());  // the call's session has run
  EXPECT_EQ(FAXQSTATUS(0, 2), 0) << "the fax still waits for the line";
  ASSERT_EQ(testing::ReadControl(later, 2).EventStatus, 0);
  const LONG date = FAXGETEVENTD(later, 2);
  EXPECT_LE(manager::LocalSeconds{date} * 86400 + FAXGETEVENTT(later, 2), clock_.Now());

  const SHORT during = SendNow();
  FAXQSTATUS(0);  // dialled now
  clock_.Set(clock_.Now() - 3600);
  FAXQSTATUS(0);  // where the call stands is not known any more: it starts again now
  clock_.Advance(60);
  ASSERT_TRUE(testing::RunLineUntilIdle());  // the call's session has run
  EXPECT_EQ(FAXQSTATUS(0, 2), 0) << "the call waits for the clock to come back";
  EXPECT_EQ(testing::ReadControl(during, 2).EventStatus, 0);
}

// With flushing on, the data/ folder is synced after the task's data file is written and before
// the rename that publishes the control file naming it.
TEST_F(ManagerSpool, DataFilesReachTheDiskBeforeTheControlFileNamingThem) {
  Options options = BaseOptions();
  options.flush = true;
  Start(options);
  std::vector<std::string> steps;
  manager::detail::WatchSpool([&](const std::string& step) { steps.push_back(step); });
  FAXSETEVENT(host::Today() + 30, 3600);
  const SHORT handle = FAXSENDONEFILE(Write("page.txt", "one page\n"), "5550199");
  manager::detail::WatchSpool({});
  ASSERT_GT(handle, 0);
  const auto at = [&](const std::string& step) {
    return std::find(steps.begin(), steps.end(), step) - steps.begin();
  };
  // The caller's file is copied before the lock is taken and put in place by a rename.
  const auto written = at("rename data/" + testing::DataFileName(handle, 1));
  const auto synced = std::find(steps.begin() + written, steps.end(), "sync data") - steps.begin();
  const auto published = at("rename task/" + testing::ControlName(handle));
  ASSERT_LT(published + 1, static_cast<std::ptrdiff_t>(steps.size()));
  EXPECT_LT(written, synced);
  EXPECT_LT(synced, published);
  // And the rename itself reaches the disk before the request is answered.
  EXPECT_EQ(steps[static_cast<std::size_t>(published) + 1], "sync task");

  // A task of many files: they are synced all at once, still before the control file appears.
  steps.clear();
  FAXSETEVENT(host::Today() + 30, 3600);
  FAXQCREATE();
  for (int i = 0; i < 40; ++i) {
    std::string name = "p";  // "p" + std::string trips a false -Wrestrict of g++ 12 at -O3
    name += std::to_string(i);
    name += ".txt";
    FAXQFILE(Write(name, "page\n"));
  }
  manager::detail::WatchSpool([&](const std::string& step) { steps.push_back(step); });
  const SHORT many = FAXQSUBMIT(dir_.File("task.ctl"), "5550199");
  manager::detail::WatchSpool({});
  ASSERT_GT(many, 0);
  const auto last = at("rename data/" + testing::DataFileName(many, 40));
  const auto all = std::find(steps.begin() + last, steps.end(), "sync all") - steps.begin();
  EXPECT_LT(last, all);
  EXPECT_LT(all, at("sync data"));
  const auto renamed = at("rename task/" + testing::ControlName(many));
  EXPECT_LT(at("sync data"), renamed);
  ASSERT_LT(renamed + 1, static_cast<std::ptrdiff_t>(steps.size()));
  EXPECT_EQ(steps[static_cast<std::size_t>(renamed) + 1], "sync task");
}

// A process that sees another's change reads again only what the journal names; whatever the
// journal holds (an entry no spool writes, a new epoch, nothing at all), it shows what the folders
// hold, as a process new to the spool does.
// A request that only reads, once nothing changed since this process last held the spool lock
// and the clock asks nothing of the line, is answered without taking the lock (a long queue is
// listed without a lock per event); reads after another process's change take it and see the
// change (below).
TEST_F(ManagerSpool, ReadsOfAQuietSpoolTakeNoLock) {
  const std::vector<SHORT> tasks = SendMonthAhead(3);
  ASSERT_EQ(Walk(0), tasks);
  const os::Fd lock(::open((spool() / "lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(lock);
  ASSERT_EQ(::flock(lock.get(), LOCK_EX), 0);  // as another process in the middle of a request
  auto reads = std::async(std::launch::async, [&] {
    const LONG file = FAXOPEN(tasks.front(), 0);
    if (file > 0) FAXCLOSE(file);
    return std::make_pair(Walk(0), file);
  });
  const bool answered = reads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::flock(lock.get(), LOCK_UN);  // lets a read that waited for it go on, so the test ends
  EXPECT_TRUE(answered);
  const auto [walked, file] = reads.get();
  EXPECT_EQ(walked, tasks);
  EXPECT_GT(file, 0);
}

TEST_F(ManagerSpool, AnotherProcessesChangesAreSeenThroughTheJournalOrTheFolders) {
  ASSERT_GT(SendNow("5550100"), 0);  // its fax arrives in the receive queue
  FAXSETEVENT(host::Today() + 30, 3600);
  ASSERT_GT(FAXSENDONEFILE(Write("page.txt", "one page\n"), "5550199"), 0);
  clock_.Advance(60);
  ASSERT_TRUE(testing::RunLineUntilIdle());  // the call's session has run
  const auto queues = [] { return std::vector<std::vector<SHORT>>{Walk(0), Walk(1), Walk(2)}; };
  const fs::path journal = spool() / "journal";
  for (int damage = 0; damage <= 3; ++damage) {
    SCOPED_TRACE("journal damage " + std::to_string(damage));
    queues();  // this process is up to date
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      EmbeddedManager other(BaseOptions());
      FAXSETEVENT(host::Today() + 30, 3600);
      const bool done = FAXSENDONEFILE(Write("page.txt", "one page\n"), "5550199") > 0 &&
                        FAXDELETEONE(Walk(0).front(), 0) == 0 &&
                        FAXSETEVENTT(Walk(0).back(), 7200) == 0 &&
                        other.Receive("FAR", std::vector<fs::path>{Write("in.txt", "in")}) > 0;
      std::_Exit(done ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (damage == 1) {
      std::ofstream(journal, std::ios::binary | std::ios::app) << std::string("\xFF\xFF", 2);
    } else if (damage == 2) {
      // As when the journal starts over and grows past this process's place: a new epoch, and
      // entries that name none of the events the other process changed. (The reader, with no
      // catalogue to start from, reads the folders.)
      fs::remove(spool() / "catalogue");
      const std::string old = ReadText(journal);
      std::string entries;
      for (std::size_t at = 16; at <= old.size(); at += 2) entries += std::string("\xFE\x7F", 2);
      std::ofstream(journal, std::ios::binary | std::ios::trunc)
          << old.substr(0, 8) << std::string(8, '\x5A') << entries;
    } else if (damage == 3) {
      fs::remove(journal);
    }
    std::vector<std::vector<SHORT>> folders;
    {
      EmbeddedManager reader(BaseOptions());  // answers on top of manager_ while it lives
      folders = queues();
    }
    EXPECT_EQ(queues(), folders);
    EXPECT_EQ(FAXQSTATUS(1, 2), static_cast<LONG>(folders[1].size()));
  }
}

// A manager starts from the catalogue another left and the journal since, without reading the
// control files nobody changed; when the queue folders were changed by hand or the catalogue is
// damaged, it reads the folders whole.
// Returns once a file made now is stamped later than the folder's last change.
void AwaitClockPast(const fs::path& folder) {
  const auto nanoseconds = [](const timespec& at) {
    return static_cast<long long>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
  };
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  const long long stamp = std::max(nanoseconds(info.st_mtim), nanoseconds(info.st_ctim));
  const fs::path probe = folder.parent_path().parent_path() / "clock-probe";
  for (;;) {
    std::ofstream(probe) << "now";
    struct stat made {};
    ASSERT_EQ(::stat(probe.c_str(), &made), 0);
    if (nanoseconds(made.st_mtim) > stamp) break;
    std::this_thread::yield();
  }
  fs::remove(probe);
}

TEST_F(ManagerSpool, AManagerStartsFromTheCatalogueAndReadsOnlyWhatChangedSince) {
  const std::vector<SHORT> tasks = SendMonthAhead(3);
  ASSERT_TRUE(std::all_of(tasks.begin(), tasks.end(), [](SHORT task) { return task > 0; }));
  manager_.reset();  // ends by writing the catalogue
  ASSERT_TRUE(fs::is_regular_file(spool() / "catalogue"));
  // Another process changes the queues and stops without writing one: the journal tells.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EmbeddedManager other(BaseOptions());
    FAXSETEVENT(host::Today() + 30, 7200);
    const SHORT added = FAXSENDONEFILE(Write("page.txt", "one page\n"), "5550199");
    std::_Exit(added > 0 && FAXDELETEONE(tasks[0], 0) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Written over in place, which leaves its folder as it was: only a manager that reads it sees.
  const std::string untouched = "task/" + testing::ControlName(tasks[2]);
  std::ofstream(spool() / untouched, std::ios::binary | std::ios::trunc) << "not a control file";
  const auto reported = [&](const std::string& name) {
    return std::any_of(problems_.begin(), problems_.end(), [&](const std::string& line) {
      return line.find(name) != std::string::npos;
    });
  };
  Start();
  const std::vector<SHORT> after = Walk(0);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(std::vector<SHORT>(after.begin(), after.begin() + 2),
            (std::vector<SHORT>{tasks[1], tasks[2]}));
  EXPECT_FALSE(reported(untouched));

  // A control file removed by hand once the file system's clock has passed the folder's stamps
  // (they blur within its tick) changes its folder: the catalogue is not taken, and the folders
  // are read.
  manager_.reset();
  AwaitClockPast(spool() / "task");
  fs::remove(spool() / "task" / testing::ControlName(tasks[1]));
  Start();
  EXPECT_EQ(Walk(0), std::vector<SHORT>{after[2]});
  EXPECT_TRUE(reported(untouched));

  // A damaged catalogue is never taken.
  manager_.reset();
  problems_.clear();
  {
    std::fstream catalogue(spool() / "catalogue", std::ios::binary | std::ios::in | std::ios::out);
    catalogue.seekp(-1, std::ios::end);
    catalogue << '\x5A';
  }
  Start();
  EXPECT_EQ(Walk(0), std::vector<SHORT>{after[2]});
  EXPECT_TRUE(reported(untouched));
}

// The journal is not synced: after a restart of the machine it may lack a change that reached
// the disk. A catalogue of an earlier boot is then taken only for the state's own generation.
TEST_F(ManagerSpool, ACatalogueOfAnEarlierBootIsNotTakenWithItsJournal) {
  const std::vector<SHORT> tasks = SendMonthAhead(3);
  ASSERT_TRUE(std::all_of(tasks.begin(), tasks.end(), [](SHORT task) { return task > 0; }));
  manager_.reset();  // ends by writing the catalogue
  const fs::path journal = spool() / "journal";
  const auto journal_size = fs::file_size(journal);
  // Another process moves the first task later and stops without writing a catalogue; then the
  // machine stops, and the journal's entry for the change is lost.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EmbeddedManager other(BaseOptions());
    std::_Exit(FAXSETEVENTT(tasks[0], 7200) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::resize_file(journal, journal_size);
  const fs::path catalogue = spool() / "catalogue";
  const std::string bytes = ReadText(catalogue);
  manager::detail::Index index;
  auto mark = manager::detail::DecodeCatalogue(std::as_bytes(std::span(bytes)), index);
  ASSERT_TRUE(mark.has_value());
  const std::string earlier_boot = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  std::copy(earlier_boot.begin(), earlier_boot.end(), mark->boot.begin());
  ASSERT_NE(mark->boot, manager::detail::BootId());
  const auto rewritten = manager::detail::EncodeCatalogue(index, *mark);
  std::ofstream(catalogue, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(rewritten.data()),
             static_cast<std::streamsize>(rewritten.size()));
  Start();
  EXPECT_EQ(Walk(0), (std::vector<SHORT>{tasks[1], tasks[2], tasks[0]}));
}

// The catalogue of a spool with every handle in use reads back whole, entry for entry; one cut
// short or with a byte changed is refused.
TEST_F(ManagerSpool, TheCatalogueOfAFullSpoolReadsBackAndADamagedOneIsRefused) {
  namespace detail = manager::detail;
  manager_.reset();
  detail::Index index;
  for (USHORT handle = 1; handle <= detail::kMaxHandle; ++handle) {
    detail::Entry entry;
    entry.queue = static_cast<detail::Queue>(handle % 3);
    entry.key = 0x5A210000u + handle / 7;
    entry.status = static_cast<SHORT>(handle % 5 == 0 ? -0x0285 : handle % 2);
    entry.files = static_cast<std::uint16_t>(entry.queue == detail::kReceiveQueue ? handle % 4 : 0);
    index.Put(handle, entry);
  }
  detail::CatalogueMark mark;
  mark.generation = 77;
  mark.journal = {0x1234, 4096};
  mark.boot = detail::BootId();
  mark.folders = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<std::byte> bytes = detail::EncodeCatalogue(index, mark);
  detail::Spool files(spool(), false, detail::State{});
  files.Lock();
  files.WriteCatalogue(bytes);
  const auto read = files.ReadCatalogue();
  files.Unlock();
  ASSERT_TRUE(read.has_value());
  detail::Index back;
  const auto decoded = detail::DecodeCatalogue(*read, back);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->generation, mark.generation);
  EXPECT_EQ(decoded->journal.epoch, mark.journal.epoch);
  EXPECT_EQ(decoded->journal.end, mark.journal.end);
  EXPECT_EQ(decoded->boot, mark.boot);
  EXPECT_EQ(decoded->folders, mark.folders);
  for (int queue = 0; queue < detail::kQueueCount; ++queue) {
    const auto q = static_cast<detail::Queue>(queue);
    EXPECT_EQ(back.Order(q), index.Order(q));
    EXPECT_EQ(back.Files(q), index.Files(q));
  }
  for (USHORT handle = 1; handle <= detail::kMaxHandle; ++handle) {
    ASSERT_NE(back.Find(handle), nullptr) << handle;
    EXPECT_EQ(back.Find(handle)->status, index.Find(handle)->status) << handle;
  }
  for (const std::size_t at :
       {std::size_t{0}, std::size_t{20}, bytes.size() / 2, bytes.size() - 1}) {
    std::vector<std::byte> damaged = bytes;
    damaged[at] ^= std::byte{0x10};
    EXPECT_FALSE(detail::DecodeCatalogue(damaged, back).has_value()) << at;
  }
  EXPECT_FALSE(detail::DecodeCatalogue(std::span(bytes).first(bytes.size() - 11), back));
}

}  // namespace
}  // namespace casfax
