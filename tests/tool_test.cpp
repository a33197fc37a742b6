// The casfax tool driven as a user drives it: the built binary run on a temporary spool, its
// output and exit status checked. CASFAX_TOOL, when set, names another binary to test.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace casfax {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// CASFAX_TOOL when set, else the tool built beside this test program; empty when the build has
// no tool.
std::string ToolPath() {
  if (const char* tool = std::getenv("CASFAX_TOOL"); tool != nullptr && *tool != '\0') {
    return tool;
  }
#ifdef CASFAX_TOOL_PATH
  return CASFAX_TOOL_PATH;
#else
  return "";
#endif
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = ToolPath();
    if (tool_.empty()) GTEST_SKIP() << "the build has no casfax tool (CASFAX_BUILD_TOOLS is off)";
    spool_ = dir_.File("spool");
  }

  // Runs the tool on the test's spool with the fast line and the manual clock.
  Result Run(std::vector<std::string> args) {
    args.insert(args.begin(), {tool_, "--spool", spool_, "--fast-line", "--manual-clock"});
    return RunRaw(args);
  }

  Result RunRaw(const std::vector<std::string>& args) {
    const std::string out = dir_.File("stdout"), err = dir_.File("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    Result result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    result.out = Slurp(out);
    result.err = Slurp(err);
    return result;
  }

  // Runs a command that must succeed and returns its output.
  std::string Ok(std::vector<std::string> args) {
    const Result result = Run(std::move(args));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  json Json(std::vector<std::string> args) {
    args.push_back("--json");
    const std::string out = Ok(std::move(args));
    try {
      return json::parse(out);
    } catch (const json::exception& error) {
      ADD_FAILURE() << error.what() << "\n" << out;
      return nullptr;
    }
  }

  std::string File(const std::string& name, const std::string& text) {
    Write(dir_.path() / name, text);
    return dir_.File(name);
  }

  int Handle(const std::string& out) {
    EXPECT_FALSE(out.empty());
    return std::atoi(out.c_str());
  }

  testing::TempDir dir_;
  std::string tool_;
  std::string spool_;
};

// The table row whose first cell is the handle.
std::string Row(const std::string& table, int handle) {
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(std::to_string(handle) + " ", 0) == 0) return line;
  }
  return "";
}

TEST_F(ToolTest, SentFaxArrivesAndItsFilesCanBeReadMovedAndRemoved) {
  const std::string a = File("a.txt", "first page\n"), b = File("b.txt", "second page\n");
  const int sent = Handle(Ok({"send", a, b, "--to", "5550100", "--name", "Bob", "--from",
                              "Alice", "--cover", "Hello Bob\nTwo pages follow."}));
  EXPECT_NE(Row(Ok({"list"}), sent).find("waiting"), std::string::npos);

  const std::string watched = Ok({"watch"});
  EXPECT_NE(watched.find("event " + std::to_string(sent) + " completed"), std::string::npos)
      << watched;
  EXPECT_NE(watched.find("The task queue is empty."), std::string::npos);

  const std::string log_row = Row(Ok({"list", "log"}), sent);
  for (const char* fact : {"completed", "5550100", "Bob"}) {
    EXPECT_NE(log_row.find(fact), std::string::npos) << fact << " in: " << log_row;
  }
  const std::string shown = Ok({"show", std::to_string(sent)});
  for (const char* fact : {"in the log queue", "Hello Bob", "Two pages follow.", "Alice",
                           "a.txt", "b.txt"}) {
    EXPECT_NE(shown.find(fact), std::string::npos) << fact << " in:\n" << shown;
  }

  const json received = Json({"list", "received"});
  ASSERT_EQ(received["events"].size(), 1u) << received.dump(2);
  const int in = received["events"][0]["handle"];
  // The cover page arrives as the first file, then the pages of the files in order.
  EXPECT_EQ(Ok({"cat", std::to_string(in), "1"}).find("Hello Bob"), 0u);
  EXPECT_EQ(Ok({"cat", std::to_string(in), "2"}), "first page\n");

  const std::string target = dir_.File("kept.txt");
  Ok({"move", std::to_string(in), "2", target});
  EXPECT_EQ(Slurp(target), "first page\n");
  const Result again = Run({"move", std::to_string(in), "3", target});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("(CAS error "), std::string::npos) << again.err;

  Ok({"rm", std::to_string(in)});
  const Result gone = Run({"show", std::to_string(in)});
  EXPECT_NE(gone.status, 0);
  EXPECT_NE(gone.err.find("no event " + std::to_string(in)), std::string::npos) << gone.err;
  EXPECT_TRUE(Json({"list", "received"})["events"].empty());
}

// Runs the tool with its standard output on a pseudo-terminal and returns what it drew there.
std::string OnTerminal(const std::vector<std::string>& args) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
  const std::string slave = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, slave.c_str(), O_WRONLY | O_NOCTTY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  std::string drawn;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (bool running = true; running;) {
      running = waitpid(pid, nullptr, WNOHANG) == 0;
      char chunk[4096];
      for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) drawn.append(chunk, n);
      if (running) usleep(10000);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  close(master);
  return drawn;
}

TEST_F(ToolTest, WatchDrawsABarOnlyOnATerminal) {
  const std::string a = File("a.txt", "1\f2\f3\f4\n");
  Ok({"send", a, "--to", "5550123"});
  const std::string drawn =
      OnTerminal({tool_, "--spool", spool_, "--fast-line", "--manual-clock", "watch"});
  EXPECT_NE(drawn.find("\r\033[Kevent 1 to 5550123  sending  [############------------]  2/4"),
            std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("event 1 completed"), std::string::npos) << drawn;

  Ok({"send", a, "--to", "5550123"});
  const std::string plain = Ok({"watch"});
  EXPECT_EQ(plain.find_first_of("\r\033["), std::string::npos) << plain;
  EXPECT_NE(plain.find("event 2 to 5550123  sending  2/4 pages"), std::string::npos) << plain;
}

TEST_F(ToolTest, JsonCarriesTheFactsOfTheTable) {
  const std::string a = File("a.txt", "one\fpage two\n");
  const int one =
      Handle(Ok({"send", a, "--to", "5550123", "--name", "Carol", "--cover", "Hi Carol"}));
  const int two = Handle(Ok({"send", a, "--to", "5550100", "--at", "2099-12-31 23:59", "--fine"}));

  const json list = Json({"list"});
  ASSERT_EQ(list["events"].size(), 2u);
  EXPECT_EQ(list["events"][0]["handle"], one);  // earliest first
  EXPECT_EQ(list["events"][1]["handle"], two);
  const std::string table = Ok({"list"});
  for (const json& event : list["events"]) {
    const std::string row = Row(table, event["handle"]);
    for (const char* key : {"date", "time", "status_text", "number", "destination"}) {
      EXPECT_NE(row.find(event[key].get<std::string>()), std::string::npos)
          << key << " in: " << row;
    }
  }
  EXPECT_EQ(list["events"][1]["date"], "2099-12-31");
  EXPECT_EQ(list["events"][1]["time"], "23:59:00");
  EXPECT_EQ(Json({"list", "--reverse"})["events"][0]["handle"], two);

  const json shown = Json({"show", std::to_string(one)});
  EXPECT_EQ(shown["queue"], "tasks");
  EXPECT_EQ(shown["destination"], "Carol");
  EXPECT_EQ(shown["status_text"], "waiting");
  EXPECT_EQ(shown["cover"], "Hi Carol");
  EXPECT_EQ(shown["file_list"][0]["path"], fs::weakly_canonical(a).string());
  EXPECT_EQ(Json({"show", std::to_string(two)})["transfer_type"], 0);

  const json status = Json({"status"});
  EXPECT_EQ(status["installed"], true);
  EXPECT_EQ(status["queues"]["tasks"]["events"], 2);
  EXPECT_EQ(status["station"]["number"], "5550100");
  EXPECT_TRUE(status["answer"]["on"]);
}

TEST_F(ToolTest, RescheduleMovesAWaitingFax) {
  const std::string a = File("a.txt", "text\n");
  // Midnight is a time like any other, for one file as for several.
  const int midnight = Handle(Ok({"send", a, "--to", "5550123", "--at", "2099-01-01 00:00"}));
  EXPECT_EQ(Json({"show", std::to_string(midnight)})["date"], "2099-01-01");
  EXPECT_EQ(Json({"show", std::to_string(midnight)})["time"], "00:00:00");
  Ok({"rm", std::to_string(midnight)});

  const int handle = Handle(Ok({"send", a, "--to", "5550123", "--at", "2099-01-01 08:00"}));
  Ok({"reschedule", std::to_string(handle), "--at", "2098-06-15 12:30"});
  const json shown = Json({"show", std::to_string(handle)});
  EXPECT_EQ(shown["date"], "2098-06-15");
  EXPECT_EQ(shown["time"], "12:30:00");
  Ok({"rm", std::to_string(handle)});
  EXPECT_TRUE(Json({"list"})["events"].empty());
}

TEST_F(ToolTest, AnsweringOffTurnsCallsAway) {
  const std::string a = File("a.txt", "text\n");
  Ok({"answer", "off"});
  EXPECT_FALSE(Json({"status"})["answer"]["on"]);
  const Result refused = Run({"receive", a, "--from", "REMOTE"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("casfax: receive failed: "), std::string::npos) << refused.err;
  Ok({"answer", "on", "--rings", "3"});
  EXPECT_EQ(Json({"status"})["answer"]["rings"], 3);
  const int in = Handle(Ok({"receive", a, "--from", "REMOTE"}));
  EXPECT_EQ(Json({"show", std::to_string(in)})["remote_csid"], "REMOTE");
}

TEST_F(ToolTest, DiagnosticsCoverStatusAndPurge) {
  EXPECT_NE(Ok({"diag"}).find("diagnostics passed"), std::string::npos);

  const std::string a = File("a.txt", "text\n");
  const int in = Handle(Ok({"receive", a, "--from", "REMOTE"}));
  EXPECT_FALSE(Json({"show", std::to_string(in)})["cover_read"]);
  Ok({"mark-read", std::to_string(in)});
  EXPECT_TRUE(Json({"show", std::to_string(in)})["cover_read"]);
  Ok({"mark-read", std::to_string(in), "--unread"});
  EXPECT_FALSE(Json({"show", std::to_string(in)})["cover_read"]);

  Ok({"send", a, "--to", "5550123", "--at", "2099-01-01 08:00"});
  Ok({"send", a, "--to", "5550124", "--at", "2099-01-01 09:00"});
  EXPECT_EQ(Json({"status"})["queues"]["tasks"]["events"], 2);
  Ok({"purge", "tasks"});
  EXPECT_TRUE(Json({"list"})["events"].empty());
  EXPECT_EQ(Json({"list", "received"})["events"].size(), 1u);
}

TEST_F(ToolTest, FailedAndAbortedFaxesEndInTheLog) {
  const std::string a = File("a.txt", "text\n");
  const int busy = Handle(Ok({"send", a, "--to", "5550199"}));
  const int cut = Handle(Ok({"send", a, a, "--from", "Me", "--to", "5550198"}));
  const Result watched =
      Run({"--outcome", "5550199=busy:2", "--outcome", "5550198=hang-up:1", "watch"});
  EXPECT_EQ(watched.status, 1) << watched.err;
  EXPECT_NE(watched.out.find("event " + std::to_string(busy) +
                             " failed: too many dialling retries (CAS error 0285h)"),
            std::string::npos)
      << watched.out;
  EXPECT_EQ(Json({"list", "log", "--status", "failed"})["events"].size(), 2u);
  const json cut_only = Json({"list", "log", "--status", "0284h"});
  ASSERT_EQ(cut_only["events"].size(), 1u);
  EXPECT_EQ(cut_only["events"][0]["handle"], cut);
  EXPECT_EQ(cut_only["events"][0]["pages_sent"], 1);

  // On the ordinary line a call takes seconds to connect: long enough to abort it.
  const int aborted = Handle(Ok({"send", a, "--to", "5550123", "--at", "2000-01-01 00:00"}));
  const Result status = RunRaw({tool_, "--spool", spool_, "status", "--json"});
  const json state = json::parse(status.out);
  EXPECT_EQ(state["current"]["handle"], aborted);
  EXPECT_EQ(state["current"]["status_text"], "dialling");
  EXPECT_EQ(state["hardware"]["line"], "dialling");
  EXPECT_EQ(state["hardware"]["event"], std::to_string(aborted));
  const Result abort = RunRaw({tool_, "--spool", spool_, "abort"});
  EXPECT_EQ(abort.out, "aborted event " + std::to_string(aborted) + "\n") << abort.err;
  EXPECT_EQ(Json({"show", std::to_string(aborted)})["status_text"], "aborted");
}

TEST_F(ToolTest, EveryFailureSaysWhyAndExitsNonZero) {
  const std::string a = File("a.txt", "text\n");
  const std::string deep = dir_.File(std::string(80, 'd') + ".txt");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool usage;
  };
  const std::vector<Case> cases = {
      {{}, "A subcommand is required", true},
      {{"fly"}, "unknown command 'fly'", true},
      {{"send", a}, "--to is required", true},
      {{"send", "--to", "5550123"}, "FILE is required", true},
      {{"send", dir_.File("missing.txt"), "--to", "5550123"}, "no such file", true},
      {{"send", a, "--to", std::string(47, '5')}, "at most 46", true},
      {{"send", a, "--to", "5550123", "--at", "2024-02-30 10:00"}, "no such day", true},
      {{"send", a, "--to", "5550123", "--fine", "--standard"}, "excludes", true},
      {{"send", a, "--to", "5550123", "--cover", std::string(37, '\n') + "x"}, "36 lines", false},
      {{"list", "outbox"}, "unknown queue 'outbox'", true},
      {{"list", "--status", "lost"}, "unknown status 'lost'", true},
      {{"show", "999"}, "no event 999 in any queue", false},
      {{"cat", "999", "1", "--queue", "received"}, "(CAS error ", false},
      {{"abort"}, "abort failed: ", false},
      {{"purge", "inbox"}, "unknown queue", true},
      {{"answer", "maybe"}, "maybe", true},
      {{"--outcome", "5550123=lost", "list"}, "bad outcome '5550123=lost'", true},
      {{"reschedule", "999", "--at", "2099-01-01 00:00"}, "rescheduling event 999 failed: ", false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg.substr(0, 20) + " ";
    SCOPED_TRACE(joined);
    const Result result = Run(c.args);
    EXPECT_NE(result.status, 0);
    EXPECT_EQ(result.err.rfind("casfax: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("usage: casfax") != std::string::npos, c.usage) << result.err;
  }
  // Nothing a refused send was given reached the queue.
  EXPECT_TRUE(Json({"list"})["events"].empty());
  // A path beyond what the manager takes is refused before anything is sent.
  fs::create_directories(fs::path(deep).parent_path());
  Write(deep, "text\n");
  const Result long_path = Run({"send", deep, "--to", "5550123"});
  EXPECT_EQ(long_path.status, 2);
  EXPECT_NE(long_path.err.find("at most 79"), std::string::npos) << long_path.err;
}

TEST_F(ToolTest, HelpReadsAsAPage) {
  const Result top = RunRaw({tool_, "--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* command : {"send", "list", "show", "cat", "move", "rm", "purge", "reschedule",
                              "abort", "answer", "status", "diag", "mark-read", "watch",
                              "receive"}) {
    EXPECT_NE(top.out.find(std::string("  ") + command), std::string::npos) << command;
    const Result help = RunRaw({tool_, command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find("Usage: casfax " + std::string(command)), std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("Examples:"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace casfax
