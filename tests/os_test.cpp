// The OS tools: the child runner's process group, limits, environment and descriptors; the
// private folder's removal; the atomic write's all-or-nothing publishing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/atomic_write.h"
#include "os/child.h"
#include "os/fd.h"
#include "os/private_folder.h"
#include "support/temp_dir.h"

namespace casfax::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ReadText;

// A pipe whose write end a child gets as its standard output.
struct Pipe {
  Pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    read.Reset(ends[0]);
    write.Reset(ends[1]);
  }
  // Everything written until every holder of the write end is gone, or nullopt when a holder
  // stays past a minute (a process that was not ended).
  std::optional<std::string> ReadToEnd() {
    write.Reset();
    std::string text;
    char chunk[4096];
    while (true) {
      pollfd ready{read.get(), POLLIN, 0};
      if (::poll(&ready, 1, 60'000) == 0) return std::nullopt;
      const ssize_t n = ::read(read.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return text;
      text.append(chunk, static_cast<std::size_t>(n));
    }
  }
  Fd read, write;
};

ChildCommand Command(std::vector<std::string> arguments, int output) {
  ChildCommand command;
  command.program = FindProgram(arguments.front()).value_or("");
  command.arguments = std::move(arguments);
  command.output = command.errors = output;
  command.time_limit = 60s;
  return command;
}

// Runs a child to its end and returns what it wrote on its standard output.
std::string Output(ChildCommand command) {
  Pipe out;
  command.output = command.errors = out.write.get();
  StartFailure failure;
  std::optional<Child> child = Child::Start(command, failure);
  if (!child) return "cannot start: " + std::to_string(failure.error);
  const std::optional<std::string> text = out.ReadToEnd();
  const int status = child->Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return text.value_or("still running");
}

// What a program started in the background holds ends with the program that started it, both
// when that one ends by itself and when it runs past its time.
TEST(Child, ItsProcessGroupEndsWithIt) {
  struct Case {
    const char* script;
    bool times_out;
  };
  for (const Case& c : {Case{"sleep 600 & exit 3", false}, Case{"sleep 600 & sleep 600", true}}) {
    SCOPED_TRACE(c.script);
    Pipe out;
    ChildCommand command = Command({"sh", "-c", c.script}, out.write.get());
    if (c.times_out) command.time_limit = 100ms;
    StartFailure failure;
    std::optional<Child> child = Child::Start(command, failure);
    ASSERT_TRUE(child);
    const int status = child->Wait();
    EXPECT_EQ(child->timed_out(), c.times_out);
    if (c.times_out) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    }
    // The background sleep held the pipe: it ends only once that sleep is gone.
    EXPECT_EQ(out.ReadToEnd(), "");
  }
}

// A child that leaves the bound its waiter sets (here: the disk its folder takes) is ended with
// its group while it still writes, and said to be; one that stays inside ends by itself.
TEST(Child, WaitEndsItOnceItLeavesItsBound) {
  testing::TempDir dir;
  for (const bool endless : {true, false}) {
    SCOPED_TRACE(endless ? "writes without end" : "writes 64 KiB");
    ChildCommand command = Command({"sh", "-c",
                                    endless ? "while :; do head -c 65536 /dev/zero >> fill; done"
                                            : "head -c 65536 /dev/zero > fill"},
                                   STDERR_FILENO);
    command.folder = dir.path();
    StartFailure failure;
    std::optional<Child> child = Child::Start(command, failure);
    ASSERT_TRUE(child);
    const int status = child->Wait([&] { return DiskUse(dir.path()) <= (4u << 20); });
    EXPECT_EQ(child->out_of_bounds(), endless);
    EXPECT_FALSE(child->timed_out());
    EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, endless) << status;
    EXPECT_GE(DiskUse(dir.path()), endless ? (4u << 20) : (64u << 10));
    fs::remove(dir.path() / "fill");
  }
}

// A child that is let go of still running is ended, with its group.
TEST(Child, ItEndsWhenItsOwnerGoes) {
  Pipe out;
  StartFailure failure;
  std::optional<Child> child = Child::Start(Command({"sleep", "600"}, out.write.get()), failure);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->Poll());
  child.reset();
  EXPECT_EQ(out.ReadToEnd(), "");
}

// The program gets the environment, folder and limits asked for, and no descriptor of ours.
TEST(Child, ItGetsWhatItIsGivenAndNothingElse) {
  testing::TempDir dir;
  ChildCommand env = Command({"env"}, -1);
  env.environment = {"ONE=1", "TWO=two words"};
  EXPECT_EQ(Output(env), "ONE=1\nTWO=two words\n");

  ChildCommand pwd = Command({"pwd"}, -1);
  pwd.folder = fs::canonical(dir.path());
  EXPECT_EQ(Output(pwd), pwd.folder.string() + "\n");

  ChildCommand limits = Command({"cat", "/proc/self/limits"}, -1);
  limits.limits.cpu = rlimit{7, 8};
  limits.limits.memory = Limit(1ull << 30);
  limits.limits.file_size = Limit(1 << 20);
  limits.limits.open_files = Limit(32);
  limits.limits.core = Limit(0);
  const std::string shown = Output(limits);
  // /proc/self/limits: a name in 26 columns, the soft limit in 21, the hard limit.
  const auto line = [](const char* name, const char* soft, const char* hard) {
    char text[96];
    std::snprintf(text, sizeof text, "%-26s%-21s%s ", name, soft, hard);
    return std::string(text);
  };
  for (const std::string& expected :
       {line("Max cpu time", "7", "8"), line("Max file size", "1048576", "1048576"),
        line("Max open files", "32", "32"), line("Max address space", "1073741824", "1073741824"),
        line("Max core file size", "0", "0")}) {
    EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
  }

  // A descriptor without close-on-exec, as a library might leave one.
  Fd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  Fd high(::dup2(leaked.get(), 200));
  ASSERT_TRUE(high);
  const std::string fds = Output(Command({"ls", "/proc/self/fd"}, -1));
  EXPECT_EQ(fds.find("200"), std::string::npos) << fds;
  EXPECT_NE(fds.find("0\n1\n2\n"), std::string::npos) << fds;
}

TEST(Child, AProgramThatCannotRunIsReportedAtStart) {
  testing::TempDir dir;
  ChildCommand command;
  command.program = dir.File("missing");
  command.arguments = {"missing"};
  command.time_limit = 60s;
  StartFailure failure;
  EXPECT_FALSE(Child::Start(command, failure));
  EXPECT_EQ(failure.step, StartFailure::Step::kExec);
  EXPECT_EQ(failure.error, ENOENT);

  // Only regular files this process may run are programs; a bare name is looked for on PATH.
  const std::optional<std::string> sh = FindProgram("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(fs::path(*sh).is_absolute());
  EXPECT_FALSE(FindProgram(""));
  EXPECT_FALSE(FindProgram("casfax-no-such-program"));
  EXPECT_FALSE(FindProgram(dir.path().string()));
  std::ofstream(dir.path() / "plain") << "not a program\n";
  EXPECT_FALSE(FindProgram(dir.File("plain")));
}

TEST(PrivateFolder, ItIsOursAloneAndGoesWithEverythingInIt) {
  testing::TempDir dir;
  fs::path made;
  {
    PrivateFolder folder;
    ASSERT_FALSE(folder.Create(dir.path()));
    made = folder.path();
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::create_directories(made / "inner" / "deeper");
    std::ofstream(made / "inner" / "deeper" / "page.tif") << "page";
    // Moved, it is removed once, by the folder it moved to.
    PrivateFolder moved = std::move(folder);
    EXPECT_TRUE(folder.path().empty());
    EXPECT_EQ(moved.path(), made);
  }
  EXPECT_FALSE(fs::exists(made));

  PrivateFolder nowhere;
  EXPECT_EQ(nowhere.Create(dir.path() / "missing"), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(nowhere.path().empty());
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.Reset(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
    std::ofstream(dir_.path() / "target") << "old";
  }
  std::error_code Publish(std::string_view text, const std::function<void()>& before = {}) {
    return WriteAtomic({folder_.get(), "temporary"}, {folder_.get(), "target"},
                       std::as_bytes(std::span(text.data(), text.size())), {.sync = true}, before);
  }
  testing::TempDir dir_;
  Fd folder_;
};

TEST_F(AtomicWriteTest, PublishesTheWholeFileInOneRename) {
  bool ran = false;
  EXPECT_FALSE(Publish("new", [&] {
    ran = true;
    EXPECT_EQ(ReadText(dir_.path() / "temporary"), "new");  // written in full before it is seen
    EXPECT_EQ(ReadText(dir_.path() / "target"), "old");
  }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(ReadText(dir_.path() / "target"), "new");
  EXPECT_FALSE(fs::exists(dir_.path() / "temporary"));
}

TEST_F(AtomicWriteTest, AFailureBeforeTheRenameLeavesTheTargetAsItWas) {
  EXPECT_THROW(Publish("new", [] { throw std::runtime_error("journal full"); }),
               std::runtime_error);
  EXPECT_EQ(ReadText(dir_.path() / "target"), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "temporary")));

  // A link planted under the temporary name is never written through.
  std::ofstream(dir_.path() / "elsewhere") << "theirs";
  fs::create_symlink(dir_.path() / "elsewhere", dir_.path() / "temporary");
  EXPECT_EQ(Publish("new"), std::errc::file_exists);
  EXPECT_EQ(ReadText(dir_.path() / "elsewhere"), "theirs");
  EXPECT_EQ(ReadText(dir_.path() / "target"), "old");
}

TEST_F(AtomicWriteTest, ANewFileGetsItsModePastTheUmask) {
  const mode_t old_mask = ::umask(077);
  const std::string_view text = "shared";
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  EXPECT_FALSE(WriteNewFile({folder_.get(), "masked"}, bytes, {.mode = 0660}));
  EXPECT_FALSE(WriteNewFile({folder_.get(), "exact"}, bytes, {.mode = 0660, .exact_mode = true}));
  ::umask(old_mask);
  struct stat masked {
  }, exact{};
  ASSERT_EQ(::stat((dir_.path() / "masked").c_str(), &masked), 0);
  ASSERT_EQ(::stat((dir_.path() / "exact").c_str(), &exact), 0);
  EXPECT_EQ(masked.st_mode & 07777, 0600u);
  EXPECT_EQ(exact.st_mode & 07777, 0660u);
  EXPECT_EQ(WriteNewFile({folder_.get(), "exact"}, bytes, {}), std::errc::file_exists);
  EXPECT_EQ(ReadText(dir_.path() / "exact"), "shared");
}

// A file made afresh replaces whatever had its name, a planted link included, without touching
// what the link pointed to, and has its mode past the umask before anything is written.
TEST_F(AtomicWriteTest, AFreshFileReplacesALinkAndHasItsModeFromTheStart) {
  std::ofstream(dir_.path() / "outside") << "outside";
  fs::create_symlink(dir_.path() / "outside", dir_.path() / "planted");
  const mode_t old_mask = ::umask(022);
  const Fd fresh = CreateFresh({folder_.get(), "planted"}, 0660);
  ::umask(old_mask);
  ASSERT_TRUE(fresh);
  struct stat info {};
  ASSERT_EQ(::fstat(fresh.get(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_FALSE(fs::is_symlink(dir_.path() / "planted"));
  EXPECT_EQ(ReadText(dir_.path() / "outside"), "outside");
  // A library given the descriptor's name writes into that file and nothing else.
  std::ofstream(DescriptorPath(fresh.get())) << "written by name";
  EXPECT_EQ(ReadText(dir_.path() / "planted"), "written by name");
  EXPECT_EQ(ReadText(dir_.path() / "outside"), "outside");
}

}  // namespace
}  // namespace casfax::os
