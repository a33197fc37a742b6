// The casfax tool driven as a user drives it: the built binary run on a temporary spool, its
// output and exit status checked. CASFAX_TOOL, when set, names another binary to test.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "casfax_fax.h"
#include "support/fax_pages.h"
#include "support/spawn.h"
#include "support/temp_dir.h"
#include "tools/casfax/formats.h"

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

using testing::ReadText;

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

  // Runs the tool as given; its standard output goes to `out` when that is set, and its
  // standard input comes from `in`.
  Result RunRaw(const std::vector<std::string>& args, std::string out = "",
                const std::string& in = "/dev/null") {
    const bool captured = out.empty();
    if (captured) out = dir_.File("stdout");
    const std::string err = dir_.File("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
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
    if (captured) result.out = ReadText(out);
    result.err = ReadText(err);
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

// The local moment of an event's "date" and "time" as --json gives them.
std::time_t MomentOf(const json& event) {
  std::tm when{};
  if (std::sscanf(event["date"].get<std::string>().c_str(), "%d-%d-%d", &when.tm_year, &when.tm_mon,
                  &when.tm_mday) != 3 ||
      std::sscanf(event["time"].get<std::string>().c_str(), "%d:%d:%d", &when.tm_hour, &when.tm_min,
                  &when.tm_sec) != 3) {
    return -1;
  }
  when.tm_year -= 1900;
  when.tm_mon -= 1;
  when.tm_isdst = -1;
  return std::mktime(&when);
}

// A local moment on a date.
std::time_t DateMoment(int year, int month, int day, int hour, int minute) {
  std::tm when{};
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  when.tm_mday = day;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_isdst = -1;
  return std::mktime(&when);
}

// The local moment `seconds` on from now by the wall clock, as the manager's local seconds count
// (across a change of summer time that differs from the seconds that pass).
std::time_t WallMoment(int seconds) {
  const std::time_t now = std::time(nullptr);
  std::tm when{};
  localtime_r(&now, &when);
  when.tm_sec += seconds;
  when.tm_isdst = -1;
  return std::mktime(&when);
}

// A local moment today, `days` on.
std::time_t LocalMoment(int days, int hour, int minute) {
  const std::time_t now = std::time(nullptr);
  std::tm when{};
  localtime_r(&now, &when);
  when.tm_mday += days;
  when.tm_hour = hour;
  when.tm_min = minute;
  when.tm_sec = 0;
  when.tm_isdst = -1;
  return std::mktime(&when);
}

TEST_F(ToolTest, SentFaxArrivesAndItsPagesCanBeExportedMovedAndRemoved) {
  const std::string a = File("a.txt", "first page\n"), b = File("b.txt", "second page\n");
  const int sent = Handle(Ok({"send", a, b, "--to", "5550100", "--name", "Bob", "--from", "Alice",
                              "--cover", "Hello Bob\nTwo pages follow."}));
  // Waiting, dialling or, on a slow machine, already sending: the list run moves the line on and
  // shows the call live.
  const std::string row = Row(Ok({"list"}), sent);
  EXPECT_TRUE(row.find("waiting") != std::string::npos || row.find("sending") != std::string::npos)
      << row;

  const std::string watched = Ok({"watch"});
  EXPECT_NE(watched.find("event " + std::to_string(sent) + " completed"), std::string::npos)
      << watched;
  EXPECT_NE(watched.find("The task queue is empty."), std::string::npos);

  const std::string log_row = Row(Ok({"list", "log"}), sent);
  for (const char* fact : {"completed", "5550100", "Bob"}) {
    EXPECT_NE(log_row.find(fact), std::string::npos) << fact << " in: " << log_row;
  }
  const std::string shown = Ok({"show", std::to_string(sent)});
  for (const char* fact :
       {"in the log queue", "Hello Bob", "Two pages follow.", "Alice", "a.txt", "b.txt"}) {
    EXPECT_NE(shown.find(fact), std::string::npos) << fact << " in:\n" << shown;
  }

  // One call duration, the session's own; the progress is in the fax's pages, not in bytes of
  // the documents.
  const json detail = Json({"show", std::to_string(sent)});
  const long call = std::lround(detail["session"]["call_seconds"].get<double>());
  EXPECT_EQ(detail["call_seconds"], call);
  char duration[32];
  std::snprintf(duration, sizeof duration, "%ld:%02ld:%02ld", call / 3600, call / 60 % 60,
                call % 60);
  EXPECT_NE(shown.find("  call time     " + std::string(duration) + "\n"), std::string::npos)
      << shown;
  EXPECT_NE(watched.find(", call time " + std::string(duration) + "\n"), std::string::npos)
      << watched;
  for (const std::string& said : {shown, watched}) {
    EXPECT_EQ(said.find("connect time"), std::string::npos) << said;
    EXPECT_EQ(said.find("bytes"), std::string::npos) << said;
  }
  EXPECT_NE(shown.find("session       OK (code 0), 14400 bit/s"), std::string::npos) << shown;

  const json received = Json({"list", "received"});
  ASSERT_EQ(received["events"].size(), 1u) << received.dump(2);
  const int in = received["events"][0]["handle"];
  // The fax arrives as one DCX of its pages, the cover page first; its cover text comes along.
  EXPECT_EQ(received["events"][0]["pages_total"], 3);
  EXPECT_EQ(Ok({"cat", std::to_string(in), "1"}).rfind("\xB1\x68\xDE\x3A", 0), 0u);
  EXPECT_NE(Ok({"show", std::to_string(in)}).find("Hello Bob"), std::string::npos);
  const std::string pdf = dir_.File("in.pdf");
  EXPECT_NE(Ok({"export", std::to_string(in), "-o", pdf}).find("wrote 3 pages"), std::string::npos);
  EXPECT_EQ(ReadText(pdf).rfind("%PDF-", 0), 0u);
  EXPECT_EQ(fs::status(pdf).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A file there already is written over only when asked; for PNG, any of the pages' files.
  Write(dir_.path() / "page-3.png", "mine");
  for (const std::string& out : {pdf, dir_.File("page.png")}) {
    SCOPED_TRACE(out);
    const std::string taken = out == pdf ? pdf : dir_.File("page-3.png");
    const std::string before = ReadText(taken);
    const Result refused = Run({"export", std::to_string(in), "-o", out});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "casfax: " + taken + " exists; add --force to write over it\n");
    EXPECT_EQ(ReadText(taken), before);
    EXPECT_NE(Ok({"export", std::to_string(in), "-o", out, "--force"}).find("wrote 3 pages"),
              std::string::npos);
    EXPECT_NE(ReadText(taken), "mine");
  }
  EXPECT_NE(Ok({"export", std::to_string(sent), "-o", dir_.File("sent.tif")}).find("wrote 3 pages"),
            std::string::npos);

  const std::string target = dir_.File("kept.dcx");
  Ok({"move", std::to_string(in), "1", target});
  EXPECT_EQ(ReadText(target).rfind("\xB1\x68\xDE\x3A", 0), 0u);
  const Result again = Run({"move", std::to_string(in), "1", target});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("(CAS error "), std::string::npos) << again.err;

  Ok({"rm", std::to_string(in)});
  const Result gone = Run({"show", std::to_string(in)});
  EXPECT_NE(gone.status, 0);
  EXPECT_NE(gone.err.find("no event " + std::to_string(in)), std::string::npos) << gone.err;
  EXPECT_TRUE(Json({"list", "received"})["events"].empty());
}

// Runs the tool with its standard output on a pseudo-terminal (`columns` wide when set) and
// returns what it drew there. With `typed`, its standard input and error are on the terminal
// too, and `typed` is what the user types.
std::string OnTerminal(const std::vector<std::string>& args, unsigned short columns = 0,
                       const std::string& typed = "") {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
  if (columns > 0) {
    const winsize size{24, columns, 0, 0};
    ioctl(master, TIOCSWINSZ, &size);
  }
  const std::string slave = ptsname(master);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, slave.c_str(), O_WRONLY | O_NOCTTY, 0);
  if (!typed.empty()) {
    posix_spawn_file_actions_addopen(&actions, 0, slave.c_str(), O_RDONLY | O_NOCTTY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  std::string drawn;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    if (!typed.empty() && write(master, typed.data(), typed.size()) < 0) return "";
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

  // On a narrow terminal the bar gives way, and no redrawn line reaches the last column, where
  // it would wrap and the carriage return no longer reach its start.
  Ok({"send", a, "--to", "5550123"});
  const std::string narrow =
      OnTerminal({tool_, "--spool", spool_, "--fast-line", "--manual-clock", "watch"}, 50);
  EXPECT_NE(narrow.find("\r\033[Kevent 2 to 5550123  sending  2/4 pages"), std::string::npos)
      << narrow;
  std::istringstream redraws(narrow);
  for (std::string line; std::getline(redraws, line, '\r');) {
    if (line.rfind("\033[Kevent 2 to ", 0) != 0) continue;  // not a progress line
    EXPECT_LT(line.size(), 3 + 50u) << line;                // "\033[K" and at most 49 columns
  }

  Ok({"send", a, "--to", "5550123"});
  const std::string plain = Ok({"watch"});
  EXPECT_EQ(plain.find_first_of("\r\033["), std::string::npos) << plain;
  EXPECT_NE(plain.find("event 3 to 5550123  sending  2/4 pages"), std::string::npos) << plain;
}

TEST_F(ToolTest, JsonCarriesTheFactsOfTheTable) {
  const std::string a = File("a.txt", "one\fpage two\n");
  const int one = Handle(Ok({"send", a, "--to", "5550123", "--name", "Carol", "--cover", "Hi Carol",
                             "--at", "2099-12-30 10:00"}));
  const int two = Handle(Ok({"send", a, "--to", "5550100", "--at", "2099-12-31 23:59", "--fine"}));
  // Each --to number gets a fax of its own, each handle on a line with the pages the manager
  // made (the text and its cover page).
  const std::string both =
      Ok({"send", a, "--to", "5550123", "--to", "5550124", "--at", "2099-12-31 23:59"});
  const int three = Handle(both);
  EXPECT_EQ(both,
            std::to_string(three) + " (2 pages)\n" + std::to_string(three + 1) + " (2 pages)\n");
  EXPECT_EQ(Json({"show", std::to_string(three + 1)})["number"], "5550124");
  Ok({"rm", std::to_string(three)});
  Ok({"rm", std::to_string(three + 1)});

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
  const std::string page = Ok({"status"});
  for (const char* fact : {"2 waiting or in progress", "received since start  0 faxes"}) {
    EXPECT_NE(page.find(fact), std::string::npos) << fact << " in:\n" << page;
  }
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
  // On the wall clock, watch says what it waits for, and gives up when told to.
  const Result waited = RunRaw({tool_, "--spool", spool_, "watch", "--timeout", "0.2"});
  EXPECT_EQ(waited.status, 1);
  EXPECT_NE(waited.out.find("event " + std::to_string(handle) + " waits until 2098-06-15 12:30:00"),
            std::string::npos)
      << waited.out;
  EXPECT_NE(waited.err.find("with 1 task still in the queue"), std::string::npos) << waited.err;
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
  Ok({"purge", "tasks", "--yes"});
  EXPECT_TRUE(Json({"list"})["events"].empty());
  EXPECT_EQ(Json({"list", "received"})["events"].size(), 1u);
}

TEST_F(ToolTest, FailedAndAbortedFaxesEndInTheLog) {
  const std::string a = File("a.txt", "text\n");
  // Every run that may make the calls has the outcomes: a send moves the line too, and on a slow
  // machine its own call may get as far as the far end before the send ends.
  const std::vector<std::string> outcomes = {"--outcome", "5550199=busy:2", "--outcome",
                                             "5550198=hang-up:1"};
  const auto with_outcomes = [&](std::vector<std::string> args) {
    args.insert(args.begin(), outcomes.begin(), outcomes.end());
    return args;
  };
  const int busy = Handle(Ok(with_outcomes({"send", a, "--to", "5550199"})));
  const int cut = Handle(Ok(with_outcomes({"send", a, a, "--from", "Me", "--to", "5550198"})));
  const Result watched = Run(with_outcomes({"watch"}));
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

  // On the ordinary line a call takes seconds to connect: long enough to abort it. With no serve
  // to own the line, the call is made only while a command runs: status, list and show say the
  // fax waits for an owner, not that it is dialled.
  const int aborted =
      Handle(Ok({"send", a, "--to", "5550123", "--at", "2000-01-01 00:00", "--allow-past"}));
  const Result status = RunRaw({tool_, "--spool", spool_, "status", "--json"});
  const json state = json::parse(status.out);
  EXPECT_EQ(state["current"]["handle"], aborted);
  EXPECT_EQ(state["current"]["status_text"], "waiting for a line owner");
  EXPECT_EQ(state["hardware"]["line"], "dialling");
  EXPECT_NE(RunRaw({tool_, "--spool", spool_, "status"}).out.find("waiting for a line owner"),
            std::string::npos);
  const Result listed = RunRaw({tool_, "--spool", spool_, "list"});
  EXPECT_NE(Row(listed.out, aborted).find("  waiting for a line owner  5550123"), std::string::npos)
      << listed.out;
  const json live = json::parse(RunRaw({tool_, "--spool", spool_, "list", "--json"}).out);
  EXPECT_EQ(live["events"][0]["in_progress"], true);
  EXPECT_EQ(live["events"][0]["status_text"], "waiting for a line owner");
  EXPECT_NE(RunRaw({tool_, "--spool", spool_, "show", std::to_string(aborted)})
                .out.find("status        waiting for a line owner: no casfax serve runs"),
            std::string::npos);
  // Numbers are numbers, flags booleans.
  EXPECT_EQ(state["hardware"]["event"], aborted);
  EXPECT_EQ(state["hardware"]["busy"], true);
  EXPECT_EQ(state["hardware"]["speed_bps"], 14400);
  EXPECT_EQ(state["hardware"]["pages_total"], 1);
  EXPECT_EQ(state["queues"]["tasks"]["events"], 1);
  // The fax being sent is aborted, not removed.
  const Result busy_rm = RunRaw({tool_, "--spool", spool_, "rm", std::to_string(aborted)});
  EXPECT_EQ(busy_rm.status, 1);
  EXPECT_NE(busy_rm.err.find("it is being sent right now; 'casfax abort' stops it"),
            std::string::npos)
      << busy_rm.err;
  const Result abort = RunRaw({tool_, "--spool", spool_, "abort"});
  EXPECT_EQ(abort.out, "aborted event " + std::to_string(aborted) + "\n") << abort.err;
  EXPECT_EQ(Json({"show", std::to_string(aborted)})["status_text"], "aborted");
}

TEST_F(ToolTest, EveryFailureSaysWhyAndExitsNonZero) {
  const std::string a = File("a.txt", "text\n");
  const std::string deep = dir_.File(std::string(80, 'd') + ".txt");
  const std::string folder = dir_.File("folder");
  fs::create_directories(folder);
  // Sparse files, as large as the manager refuses, and never read: the tool refuses first.
  const std::string big = File("big.txt", ""), part = File("part.txt", "");
  fs::resize_file(big, 64 * 1024 * 1024 + 1);
  fs::resize_file(part, 60 * 1024 * 1024);
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool usage;
  };
  std::vector<Case> cases = {
      {{}, "A subcommand is required", true},
      {{"fly"}, "unknown command 'fly'", true},
      {{"send", a}, "--to is required", true},
      {{"send", "--to", "5550123"}, "FILE is required", true},
      {{"send", dir_.File("missing.txt"), "--to", "5550123"}, "no such file", true},
      {{"send", folder, "--to", "5550123"}, "not a regular file", true},
      {{"send", a, "--to", "5550123", "--cover-file", folder}, "not a regular file", true},
      {{"send", a, "--to", "5550123", "--logo", dir_.File("none.pcx")}, "no such file", true},
      {{"send", a, "--to", std::string(47, '5')}, "at most 46", true},
      {{"send", a, "--to", "5550123", "--at", "2024-02-30 10:00"}, "no such day", true},
      {{"send", a, "--to", "5550123", "--fine", "--standard"}, "excludes", true},
      {{"send", a, "--to", "5550123", "--cover", std::string(37, '\n') + "x"}, "36 lines", false},
      {{"list", "outbox"}, "unknown queue 'outbox'", true},
      {{"list", "--status", "lost"}, "unknown status 'lost'", true},
      {{"show", "999"}, "no event 999 in any queue", false},
      {{"cat", "999", "1", "--queue", "received"}, "(CAS error ", false},
      {{"abort"}, "no fax is being sent right now", false},
      {{"send", a, "--to", "5550123", "--at", "2000-01-01 00:00"}, "has passed", true},
      {{"send", a, "--to", "5550123", "--at", "now + 3 weeks"}, "the unit is", true},
      {{"send", a, "--to", "5550123", "--at", "noon"}, "bad time 'noon'", true},
      {{"send", "-", "-", "--to", "5550123"}, "'-' (standard input) may be given once", true},
      {{"send", "-", "--to", "5550123"}, "standard input ('-') was empty", true},
      {{"send", a, "--to", "5550123", "--tag", std::string(64, 't')}, "at most 63", true},
      {{"send", a, "--to", "5550123", "--to", ""}, "--to needs a fax number", true},
      {{"send", big, "--to", "5550123"}, "the fax manager takes files of at most 64 MiB", false},
      {{"send", part, part, part, part, part, "--to", "5550123"},
       "the fax manager takes at most 256 MiB for one fax",
       false},
      {{"purge", "log"}, "add --yes to confirm", false},
      {{"reschedule", "1", "--at", "tomorrow"}, "bad time 'tomorrow'", true},
      {{"purge", "inbox"}, "unknown queue", true},
      {{"answer", "maybe"}, "maybe", true},
      {{"answer", "off", "--rings", "2"}, "--rings goes with 'answer on' only", true},
      {{"receive", a, "--from", std::string(21, 'X')}, "at most 20", true},
      {{"show", "32768"}, "from 0 to 32767", true},
      {{"cat", "1", "-1"}, "a file number must be", true},
      {{"watch", "--timeout", "-1"}, "0 or more", true},
      {{"--outcome", "5550123=lost", "list"}, "bad outcome '5550123=lost'", true},
      {{"reschedule", "999", "--at", "2099-01-01 00:00"}, "rescheduling event 999 failed: ", false},
      // Spans of a year at most: more would overflow the seconds they are counted in.
      {{"send", a, "--to", "5550123", "--give-up", "366d"}, "--give-up takes a time", true},
      {{"send", a, "--to", "5550123", "--redial-wait", "8761h"},
       "--redial-wait takes a time",
       true},
  };
  if (geteuid() != 0) {  // root reads any file
    const std::string locked = File("locked.txt", "text\n");
    fs::permissions(locked, fs::perms::none);
    cases.push_back({{"send", locked, "--to", "5550123"}, "cannot be read", true});
  }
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

// Removals that would take more than was asked for are refused. A handle travels in a 16-bit
// register: 65538 would reach the manager as 2 and name another event. A task or log event has
// no files of its own, and the manager removes it whole whatever file number it is given.
TEST_F(ToolTest, RefusedRemovalsTouchNoEvent) {
  const std::string a = File("a.txt", "text\n");
  Ok({"send", a, "--to", "5550123", "--at", "2099-01-01 08:00"});
  const int second = Handle(Ok({"send", a, "--to", "5550124", "--at", "2099-01-01 09:00"}));
  for (const char* command : {"rm", "show", "mark-read"}) {
    const Result refused = Run({command, std::to_string(second + 0x10000)});
    EXPECT_EQ(refused.status, 2) << command;
    EXPECT_NE(refused.err.find("an event handle must be a number from 0 to 32767"),
              std::string::npos)
        << refused.err;
  }
  const Result one_file = Run({"rm", std::to_string(second), "1"});
  EXPECT_EQ(one_file.status, 1);
  EXPECT_NE(one_file.err.find("no files of their own"), std::string::npos) << one_file.err;
  EXPECT_EQ(Json({"list"})["events"].size(), 2u);
}

TEST_F(ToolTest, SpoolAndOutputFaultsAreReported) {
  const std::string file = File("not-a-folder", "");
  const Result on_file = RunRaw({tool_, "--spool", file, "list"});
  EXPECT_EQ(on_file.status, 1);
  EXPECT_EQ(on_file.err, "casfax: cannot use the spool folder " + file + ": it is not a folder\n");
  const Result inside_file = RunRaw({tool_, "--spool", file + "/spool", "list"});
  EXPECT_EQ(inside_file.status, 1);
  EXPECT_NE(inside_file.err.find("cannot use the spool folder " + file + "/spool: Not a directory"),
            std::string::npos)
      << inside_file.err;
  const Result empty = RunRaw({tool_, "--spool", "", "list"});
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.err.find("--spool needs a folder"), std::string::npos) << empty.err;

  // Output that never reached its file is a failure: `casfax cat ... > file` on a full disk.
  const int in = Handle(Ok({"receive", File("a.txt", "text\n"), "--from", "REMOTE"}));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cat", std::to_string(in)}, {"list", "received", "--json"}}) {
    std::vector<std::string> full = {tool_, "--spool", spool_};
    full.insert(full.end(), args.begin(), args.end());
    const Result result = RunRaw(full, "/dev/full");
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_NE(result.err.find("casfax: writing the output failed"), std::string::npos)
        << result.err;
  }
}

TEST_F(ToolTest, HelpReadsAsAPage) {
  const Result top = RunRaw({tool_, "--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* command :
       {"send",       "list",   "show",   "cat",    "move",   "rm",        "purge",
        "reschedule", "abort",  "answer", "status", "diag",   "mark-read", "watch",
        "receive",    "resend", "alter",  "serve",  "export", "preview"}) {
    EXPECT_NE(top.out.find(std::string("  ") + command), std::string::npos) << command;
    const Result help = RunRaw({tool_, command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_EQ(help.out.rfind("Usage: casfax " + std::string(command), 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Examples:"), std::string::npos) << command;
    std::istringstream lines(top.out + help.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LT(line.size(), 80u) << command << ": " << line;
    }
  }
  // What send takes and makes, as it is today.
  const std::string send = RunRaw({tool_, "send", "--help"}).out;
  for (const char* fact :
       {"told by its content: text, PDF, PostScript, TIFF, PNG, JPEG, PCX\nor DCX",
        "Fine resolution (204 x 196 dpi)", "Standard resolution (204 x 98 dpi", "NAME@NUMBER"}) {
    EXPECT_NE(send.find(fact), std::string::npos) << fact << " in:\n" << send;
  }
}

// The source tree this test was built from.
fs::path SourceFolder() { return fs::path(__FILE__).parent_path().parent_path(); }

// The manual page names every option the tool's help has, the tool's own and each command's: an
// option is documented where `man casfax` shows it. The page escapes its hyphens.
TEST_F(ToolTest, TheManualPageNamesEveryOption) {
  const std::string manual = ReadText(SourceFolder() / "tools" / "casfax" / "casfax.1");
  ASSERT_FALSE(manual.empty());
  const std::regex option_line(R"(\n +(?:-[a-z],)?--([a-z][a-z-]*))");
  const std::regex command_line(R"(\n  ([a-z][a-z-]*) )");
  const std::string top = RunRaw({tool_, "--help"}).out;
  const std::string commands = top.substr(top.find("Commands:"));
  std::vector<std::string> helps = {top};
  for (auto it = std::sregex_iterator(commands.begin(), commands.end(), command_line);
       it != std::sregex_iterator(); ++it) {
    helps.push_back(RunRaw({tool_, (*it)[1], "--help"}).out);
  }
  ASSERT_GT(helps.size(), 20u);
  for (const std::string& help : helps) {
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option_line);
         it != std::sregex_iterator(); ++it) {
      std::string escaped = "\\-\\-";
      for (const char c : (*it)[1].str())
        escaped += c == '-' ? std::string("\\-") : std::string(1, c);
      EXPECT_NE(manual.find(escaped), std::string::npos) << "--" << (*it)[1] << " of:\n"
                                                         << help.substr(0, help.find('\n'));
    }
  }
}

// The demo leaves the received pages and the preview in the folder it is given and names it at
// the end; run again, it writes over what it left.
TEST_F(ToolTest, TheDemoLeavesItsPagesWhereItSays) {
  const std::string out = dir_.File("demo");
  for (int run = 0; run < 2; ++run) {
    const Result demo =
        RunRaw({"/bin/bash", (SourceFolder() / "examples" / "demo.sh").string(), tool_, out});
    ASSERT_EQ(demo.status, 0) << demo.err;
    EXPECT_NE(demo.out.find("The received fax's pages and the letter's preview are in " +
                            fs::canonical(out).string() + ":\n"),
              std::string::npos)
        << demo.out;
    for (const char* name :
         {"received.pdf", "received-1.png", "received-3.png", "letter-preview.pdf"}) {
      EXPECT_TRUE(fs::exists(fs::path(out) / name)) << name;
    }
  }
}

// The manager takes a task's date and its time in two calls. Given the new date first, a fax
// scheduled for tomorrow at this time and moved to later today would fall due between them, be
// sent, and leave the task with the new date and the old time.
TEST_F(ToolTest, RescheduleIsOneChangeAndAPastTimeMeansNow) {
  const std::string a = File("a.txt", "text\n");
  const int handle = Handle(Ok({"send", a, "--to", "5550123", "--at", "now + 1 day"}));
  const std::string id = std::to_string(handle);
  const std::string moved = Ok({"reschedule", id, "--at", "now + 10 minutes"});
  json shown = Json({"show", id});
  EXPECT_EQ(shown["status_text"], "waiting");
  EXPECT_EQ(moved, "event " + id + " goes out at " + shown["date"].get<std::string>() + " " +
                       shown["time"].get<std::string>() + "\n");
  EXPECT_NEAR(static_cast<double>(MomentOf(shown)), static_cast<double>(WallMoment(600)), 5);

  const std::string now = Ok({"reschedule", id, "--at", "2000-01-01 00:00"});
  EXPECT_EQ(now, "event " + id + " goes out now (2000-01-01 00:00 has passed)\n");
  shown = Json({"show", id});
  EXPECT_NEAR(static_cast<double>(MomentOf(shown)), std::time(nullptr), 5);
  EXPECT_EQ(Json({"list"})["events"].size(), 1u);

  // A fax that has gone out is no longer the task's to move.
  Ok({"watch"});
  const Result late = Run({"reschedule", id, "--at", "now + 1 hour"});
  EXPECT_EQ(late.status, 1);
  EXPECT_NE(late.err.find("it is in the log queue; only a fax waiting in the task queue can be "
                          "rescheduled"),
            std::string::npos)
      << late.err;
}

TEST_F(ToolTest, AtTakesTheFormsPeopleWrite) {
  const std::string a = File("a.txt", "text\n");
  // Far enough from the minute's end that this minute is still under way when the cases run.
  std::time_t now = std::time(nullptr);
  std::tm local{};
  while (localtime_r(&now, &local)->tm_sec >= 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = std::time(nullptr);
  }
  char minute[8];
  std::strftime(minute, sizeof minute, "%H:%M", &local);
  struct Case {
    std::vector<std::string> at;
    std::time_t want;     // a moment given as it stands
    long from_send = -1;  // or, at or above 0, seconds after the send ran (a slow run moves it)
  };
  std::vector<Case> cases = {
      // The minute under way has not passed: "now", and this minute's HH:MM, are taken as given.
      {{"now"}, 0, 0},
      {{minute}, LocalMoment(0, local.tm_hour, local.tm_min)},
      {{"tomorrow 08:00"}, LocalMoment(1, 8, 0)},
      {{"now + 2 hours"}, 0, 7200},
      {{"now + 90 seconds"}, 0, 90},
      {{"now + 3 days"}, 0, 3 * 86400},
      {{"2099-05-06 07:08"}, DateMoment(2099, 5, 6, 7, 8)},
      // A time that has passed, when allowed, is kept as given and due at once.
      {{"2000-01-01 00:00", "--allow-past"}, DateMoment(2000, 1, 1, 0, 0)},
  };
  if (LocalMoment(0, 23, 58) > now) cases.push_back({{"23:59"}, LocalMoment(0, 23, 59)});
  // A fax due at once is dialled by the next run; on a busy number its call lasts far longer
  // than the test, so the task keeps the time it was given however slowly the runs follow.
  const std::vector<std::string> busy = {"--outcome", "5550123=busy:1000"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.front());
    std::vector<std::string> args = busy;
    args.insert(args.end(), {"send", a, "--to", "5550123", "--at"});
    args.insert(args.end(), c.at.begin(), c.at.end());
    const std::time_t before = std::time(nullptr);
    const int handle = Handle(Ok(args));
    const std::time_t after = std::time(nullptr);
    if (handle <= 0) continue;  // refused: said above
    std::vector<std::string> show = busy;
    show.insert(show.end(), {"show", std::to_string(handle)});
    const auto moment = static_cast<double>(MomentOf(Json(show)));
    if (c.from_send < 0) {
      EXPECT_NEAR(moment, static_cast<double>(c.want), 5);
    } else {
      EXPECT_GE(moment, static_cast<double>(before + c.from_send - 5));
      EXPECT_LE(moment, static_cast<double>(after + c.from_send + 5));
    }
  }
  // A time earlier today is refused, with what to do instead.
  if (LocalMoment(0, 0, 2) < now) {
    const Result earlier = Run({"send", a, "--to", "5550123", "--at", "00:00"});
    EXPECT_EQ(earlier.status, 2);
    EXPECT_NE(earlier.err.find("has passed; give a later one, or add --allow-past"),
              std::string::npos)
        << earlier.err;
  }
}

// The copy lives in a private folder of the tool's, gone once the send is done: show names
// standard input, not a path that no longer exists.
TEST_F(ToolTest, StandardInputIsSentFromAPrivateCopyThatIsRemoved) {
  const std::string input = File("in.txt", "from a pipe\n");
  const std::string tmp = dir_.File("tmp");
  fs::create_directories(tmp);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const Result sent = RunRaw({tool_, "--spool", spool_, "--fast-line", "--manual-clock", "send",
                              "-", "--to", "5550100", "--wait"},
                             "", input);
  ::unsetenv("TMPDIR");
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(fs::is_empty(tmp));
  const int handle = Handle(sent.out);
  const json shown = Json({"show", std::to_string(handle)});
  EXPECT_EQ(shown["file_list"][0]["path"], "-");
  EXPECT_EQ(shown["file_list"][0]["format"], "text");
  const std::string page = Ok({"show", std::to_string(handle)});
  EXPECT_NE(page.find("  standard input\n"), std::string::npos) << page;
  EXPECT_EQ(page.find(tmp), std::string::npos) << page;
  const json received = Json({"list", "received"});
  ASSERT_EQ(received["events"].size(), 1u);
  EXPECT_EQ(received["events"][0]["pages_total"], 1);
}

// The manager goes on past the fax being sent when it empties the task queue: the purge fails,
// saying what it deleted and what is left. abort takes the handle of the fax it is meant for
// and refuses any other.
TEST_F(ToolTest, APurgeThatStopsHalfWaySaysWhatItDeletedAndAbortNamesItsFax) {
  const std::string a = File("a.txt", "text\n");
  Ok({"send", a, "--to", "5550123", "--at", "2099-01-01 08:00"});
  Ok({"send", a, "--to", "5550124", "--at", "2099-01-01 09:00"});
  // On the ordinary line the call takes seconds to connect: it is being sent through the purge.
  const std::string due = std::to_string(
      Handle(Ok({"send", a, "--to", "5550125", "--at", "2000-01-01 00:00", "--allow-past"})));
  const Result purged = RunRaw({tool_, "--spool", spool_, "purge", "tasks", "--yes"});
  EXPECT_EQ(purged.status, 1);
  EXPECT_NE(purged.err.find("casfax: emptying the task queue failed: "), std::string::npos)
      << purged.err;
  EXPECT_NE(purged.err.find("; 2 of 3 events deleted, 1 left (" + due + "); event " + due +
                            " is being sent right now ('casfax abort' stops it)\n"),
            std::string::npos)
      << purged.err;
  const json left = Json({"list"});
  ASSERT_EQ(left["events"].size(), 1u);
  EXPECT_EQ(std::to_string(left["events"][0]["handle"].get<int>()), due);

  const std::string waiting =
      std::to_string(Handle(Ok({"send", a, "--to", "5550126", "--at", "2099-01-01 08:00"})));
  struct Case {
    std::string handle;
    std::string said;
  };
  const Case refusals[] = {
      {waiting, "casfax: abort: event " + waiting +
                    " is not being sent right now; it waits in the task queue ('casfax rm " +
                    waiting + "' withdraws it)\n"},
      {"999", "casfax: abort: no event 999 in any queue\n"},
  };
  for (const Case& c : refusals) {
    const Result refused = RunRaw({tool_, "--spool", spool_, "abort", c.handle});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, c.said);
  }
  const Result aborted = RunRaw({tool_, "--spool", spool_, "abort", due});
  EXPECT_EQ(aborted.out, "aborted event " + due + "\n") << aborted.err;
  const Result again = RunRaw({tool_, "--spool", spool_, "abort", due});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "casfax: abort: event " + due +
                           " is in the log queue; only the fax being sent can be aborted\n");
  EXPECT_EQ(Json({"list"})["events"].size(), 1u);  // the waiting fax is left alone
}

// A file of /proc, empty when its process has gone (a stream would throw from the failed read).
std::string ProcFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(4096, '\0');
  const ssize_t got = read(fd, text.data(), text.size());
  close(fd);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ProcFile(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    char state = 0;
    long parent = 0;
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == pid &&
        state != 'Z') {
      children.push_back(std::stoi(name));
    }
  }
  return children;
}

// Whether process `pid` catches `signal` (its handler is installed).
bool Catches(pid_t pid, int signal) {
  std::istringstream status(ProcFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
  }
  return false;
}

// A send interrupted while the manager renders its document (ghostscript at a PostScript loop
// that would run for its whole time limit) or while the tool reads standard input: the
// converter is ended at once, nothing is queued, the tool says so and exits with 128 + the
// signal, and its private folder is gone. Ctrl-C counts also where it was ignored from the start,
// as in the background job of a script.
TEST_F(ToolTest, AnInterruptedSendSubmitsNothingAndSaysSo) {
  const std::string slow = File("slow.ps", "%!PS\n0 1 1 100000000000 { add } for pop showpage\n");
  const std::string tmp = dir_.File("tmp");
  fs::create_directories(tmp);
  const std::string fifo = dir_.File("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int writer = open(fifo.c_str(), O_RDWR);  // a writer that never writes
  ASSERT_GE(writer, 0);
  struct Case {
    std::string what;
    int signal;
    bool ignored_at_start;
    bool from_input;
  };
  const Case cases[] = {
      {"Ctrl-C, ignored from the start", SIGINT, true, false},
      {"SIGTERM", SIGTERM, false, false},
      {"Ctrl-C while standard input is read", SIGINT, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> args = {tool_,         "--spool", spool_,
                                           "--fast-line", "send",    c.from_input ? "-" : slow,
                                           "--to",        "5550123"};
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, c.from_input ? fifo.c_str() : "/dev/null",
                                     O_RDONLY, 0);
    const std::string err = dir_.File("stderr");
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    if (c.ignored_at_start) std::signal(SIGINT, SIG_IGN);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    std::signal(SIGINT, SIG_DFL);
    ::unsetenv("TMPDIR");
    posix_spawn_file_actions_destroy(&actions);
    // Bounded only so that a send that never gets there fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<pid_t> converters;
    while (std::chrono::steady_clock::now() < give_up &&
           (c.from_input ? !Catches(pid, c.signal) : (converters = ChildrenOf(pid)).empty())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(kill(pid, c.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + c.signal) << status;
    EXPECT_EQ(ReadText(err), "casfax: interrupted: nothing was submitted\n");
    for (const pid_t converter : converters) {
      const std::string stat = ProcFile("/proc/" + std::to_string(converter) + "/stat");
      EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    }
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_TRUE(Json({"list"})["events"].empty());
  }
  close(writer);
}

// A --to of NAME@NUMBER names the person that copy is for, in its record and on its cover page;
// a number with an '@' that is no dialled number after it stays whole.
TEST_F(ToolTest, EachNumberMayNameThePersonItsCopyIsFor) {
  const std::string a = File("a.txt", "text\n");
  const std::string tmpl = File("cover.tpl", "For @TO@ at @NUMBER@\n");
  const std::string out =
      Ok({"send", a, "--to", "Bob@5550123", "--to", "Sales Office@+1 (555) 0101", "--to", "5550125",
          "--name", "Anyone", "--cover-template", tmpl, "--at", "2099-01-01 08:00"});
  const int first = Handle(out);
  struct Case {
    std::string destination, number;
  };
  const Case cases[] = {
      {"Bob", "5550123"}, {"Sales Office", "+1 (555) 0101"}, {"Anyone", "5550125"}};
  for (int i = 0; i < 3; ++i) {
    const json shown = Json({"show", std::to_string(first + i)});
    EXPECT_EQ(shown["destination"], cases[i].destination);
    EXPECT_EQ(shown["number"], cases[i].number);
    EXPECT_EQ(shown["cover"], "For " + cases[i].destination + " at " + cases[i].number);
  }
  for (const char* bad : {"Bob@", "@"}) {
    const Result refused = Run({"send", a, "--to", bad});
    EXPECT_EQ(refused.status, 2) << bad;
    EXPECT_NE(refused.err.find("--to needs a fax number"), std::string::npos) << refused.err;
  }
  const Result long_name = Run({"send", a, "--to", std::string(32, 'n') + "@5550123"});
  EXPECT_NE(long_name.err.find("the name in --to has 32 characters; at most 31 fit"),
            std::string::npos)
      << long_name.err;
}

// alter changes a waiting fax's number, name, resolution and redial limits: it is submitted again
// with the changes, for the same time and with the same cover page, and the old event withdrawn.
TEST_F(ToolTest, AlterChangesAWaitingFax) {
  const std::string a = File("a.txt", "one\ftwo\n");
  const std::string old =
      std::to_string(Handle(Ok({"send", a, "--to", "Bob@5550123", "--from", "Alice", "--cover",
                                "Hello", "--at", "2099-01-01 08:00", "--max-dials", "3"})));
  const std::string said =
      Ok({"alter", old, "--to", "Carol@5550124", "--fine", "--redial-wait", "10m"});
  const std::size_t now_at = said.find(" is now event ");
  ASSERT_NE(now_at, std::string::npos) << said;
  const std::string altered = std::to_string(std::atoi(said.c_str() + now_at + 14));
  EXPECT_EQ(said, "event " + old + " is now event " + altered +
                      ": to 5550124 (Carol), fine, at most 3 dials, at 2099-01-01 08:00:00\n");
  const json shown = Json({"show", altered});
  EXPECT_EQ(shown["number"], "5550124");
  EXPECT_EQ(shown["destination"], "Carol");
  EXPECT_EQ(shown["sender"], "Alice");
  EXPECT_EQ(shown["transfer_type"], 0);
  EXPECT_EQ(shown["date"], "2099-01-01");
  EXPECT_EQ(shown["time"], "08:00:00");
  EXPECT_EQ(shown["cover"], "Hello");
  EXPECT_EQ(shown["pages_total"], 3);
  EXPECT_EQ(shown["dials"]["max_dials"], 3);
  EXPECT_EQ(shown["dials"]["wait_seconds"], 600);
  EXPECT_EQ(Json({"list"})["events"].size(), 1u);

  Ok({"send", a, "--to", "5550100", "--wait"});
  const std::string sent = std::to_string(Json({"list", "log"})["events"][0]["handle"].get<int>());
  struct Refusal {
    std::vector<std::string> args;
    int status;
    std::string said;
  };
  const Refusal refusals[] = {
      {{"alter", altered}, 2, "alter: nothing to change"},
      {{"alter", sent, "--fine"},
       1,
       "altering event " + sent +
           " failed: it is in the log queue; only a fax waiting in the task queue can be altered"},
      {{"alter", "999", "--fine"}, 1, "no event 999 in any queue"},
      {{"alter", altered, "--to", ""}, 2, "--to needs a fax number"},
  };
  for (const Refusal& r : refusals) {
    const Result result = Run(r.args);
    EXPECT_EQ(result.status, r.status) << r.said;
    EXPECT_NE(result.err.find(r.said), std::string::npos) << result.err;
  }
  EXPECT_EQ(Json({"show", altered})["number"], "5550124");  // refusals change nothing
}

TEST_F(ToolTest, PurgeAsksOnATerminal) {
  const std::string a = File("a.txt", "text\n");
  Ok({"send", a, "--to", "5550123", "--at", "2099-01-01 08:00"});
  Ok({"send", a, "--to", "5550124", "--at", "2099-01-01 09:00"});
  const std::vector<std::string> purge = {tool_, "--spool", spool_, "purge", "tasks"};
  const std::string declined = OnTerminal(purge, 0, "n\n");
  EXPECT_NE(declined.find("Delete all 2 events of the task queue with their files? [y/N]"),
            std::string::npos)
      << declined;
  EXPECT_NE(declined.find("nothing deleted"), std::string::npos) << declined;
  EXPECT_EQ(Json({"list"})["events"].size(), 2u);
  EXPECT_NE(OnTerminal(purge, 0, "y\n").find("emptied the task queue"), std::string::npos);
  EXPECT_TRUE(Json({"list"})["events"].empty());
}

TEST_F(ToolTest, CoverTemplatesTagsAndReceivedCoverPages) {
  const std::string a = File("a.txt", "one\ftwo\n");  // two pages
  const std::string tmpl = File("cover.tpl",
                                "For @TO@ at @NUMBER@\nFrom @FROM@ on @DATE@\n"
                                "@PAGES@ pages: @REGARDING@\n@MESSAGE@\n@UNKNOWN@ a@b\n");
  const int templated =
      Handle(Ok({"send", a, "--to", "5550123", "--name", "Bob", "--from", "Alice",
                 "--cover-template", tmpl, "--regarding", "Figures", "--cover", "As promised.",
                 "--at", "2099-05-06 07:08", "--tag", "invoice-42"}));
  const json shown = Json({"show", std::to_string(templated)});
  EXPECT_EQ(shown["cover"],
            "For Bob at 5550123\nFrom Alice on 2099-05-06 07:08\n3 pages: Figures\n"
            "As promised.\n@UNKNOWN@ a@b");
  EXPECT_EQ(shown["tag"], "invoice-42");
  // Counting the pages left nothing in the queue.
  EXPECT_EQ(Json({"list"})["events"].size(), 1u);
  Ok({"rm", std::to_string(templated)});

  // A single file keeps its own tag too.
  const int tagged =
      Handle(Ok({"send", a, "--to", "5550123", "--tag", "mine", "--at", "2099-05-06 07:08"}));
  EXPECT_EQ(Json({"show", std::to_string(tagged)})["tag"], "mine");
  Ok({"rm", std::to_string(tagged)});

  // --regarding alone sends the default cover page, every field filled in; it arrives at the own
  // number with the fax, and show presents it as the received fax's cover page.
  Ok({"send", a, "--to", "5550100", "--regarding", "Budget"});
  Ok({"watch"});
  const json received = Json({"list", "received"});
  ASSERT_EQ(received["events"].size(), 1u);
  const std::string in = std::to_string(received["events"][0]["handle"].get<int>());
  const std::string cover = Json({"show", in})["cover"];
  for (const char* line : {"To:         5550100", "From:       CASFAX EMBEDDED",
                           "Pages:      3, this cover page included", "Regarding:  Budget"}) {
    EXPECT_NE(cover.find(line), std::string::npos) << line << " in:\n" << cover;
  }
  EXPECT_EQ(cover.find('@'), std::string::npos) << cover;
  const std::string page = Ok({"show", in});
  EXPECT_NE(page.find("cover page    yes, not read\n    | FAX\n"), std::string::npos) << page;
  // A fax from another station brings no cover page of the manager's.
  const int other = Handle(Ok({"receive", a, "--from", "REMOTE"}));
  EXPECT_TRUE(Json({"show", std::to_string(other)})["cover"].is_null());
}

TEST_F(ToolTest, SendWaitExitsWithTheOutcome) {
  const std::string a = File("a.txt", "one\ftwo\n");
  struct Case {
    std::string number;
    std::string outcome;  // for --outcome, when set
    int status;
    std::string said;  // on stderr
  };
  const Case cases[] = {
      {"5550100", "", 0, ""},
      {"5550199", "5550199=busy:2", 1,
       "did not go through: failed: too many dialling retries "
       "(CAS error 0285h)"},
      {"5550198", "5550198=hang-up:1", 1, "did not go through: failed: "},
      {"5550197", "5550197=no-answer", 1, "did not go through: failed: "},
      {"5550196", "5550196=incompatible", 1, "did not go through: failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    std::vector<std::string> args;
    if (!c.outcome.empty()) args = {"--outcome", c.outcome};
    args.insert(args.end(), {"send", a, "--to", c.number, "--wait"});
    const Result result = Run(args);
    EXPECT_EQ(result.status, c.status) << result.err;
    const int handle = Handle(result.out);
    EXPECT_NE(result.out.find("event " + std::to_string(handle) +
                              (c.status == 0 ? " completed" : " failed")),
              std::string::npos)
        << result.out;
    if (c.said.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_EQ(result.err.rfind("casfax: event " + std::to_string(handle) + " " + c.said, 0), 0u)
          << result.err;
    }
  }
  // On a terminal it shows the progress bar as watch does.
  const std::string drawn = OnTerminal({tool_, "--spool", spool_, "--fast-line", "--manual-clock",
                                        "send", a, "--to", "5550123", "--wait"});
  EXPECT_NE(drawn.find("  [############------------]  1/2 pages"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find(" completed: 2 of 2 pages"), std::string::npos) << drawn;
}

TEST_F(ToolTest, ColumnsAlignByDisplayWidth) {
  const std::string a = File("a.txt", "text\n");
  for (const char* name : {"Bob", "M\xc3\xbcller", "\xe6\x9d\xb1\xe4\xba\xac"}) {
    Ok({"send", a, "--to", "5550123", "--name", name, "--at", "2099-01-01 08:00"});
  }
  std::istringstream table(Ok({"list"}));
  std::vector<std::size_t> columns;
  for (std::string line; std::getline(table, line);) {
    const std::size_t at = line.find(line.rfind("HANDLE", 0) == 0 ? "PAGES" : "0/1");
    ASSERT_NE(at, std::string::npos) << line;
    columns.push_back(tool::DisplayWidth(line.substr(0, at)));
  }
  ASSERT_EQ(columns.size(), 4u);
  for (std::size_t column : columns) EXPECT_EQ(column, columns.front());
}

TEST_F(ToolTest, VersionIsPrinted) {
  const Result version = RunRaw({tool_, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("casfax ", 0), 0u) << version.out;
  EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos) << version.out;
}

namespace pages {

// A page with a few black bars, written to `path` by one of the tool's own page writers.
void WriteBars(const fs::path& path) {
  fax::Page page(fax::Resolution::kFine,
                 fax::PageRows(fax::Resolution::kFine, fax::PaperSize::kA4));
  for (int y = 400; y < 1400; y += 200) {
    for (int x = 200; x < 1500; ++x) {
      for (int dy = 0; dy < 40; ++dy) page.SetBlack(x, y + dy);
    }
  }
  auto writer = fax::OpenWriterFor(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Add(page).ok());
  ASSERT_TRUE(writer->Finish().ok());
}

}  // namespace pages

// A PDF, a PNG and a text file sent to the own number arrive as pages, identical to what preview
// renders of the same file below the header line the sending end prints.
TEST_F(ToolTest, SentDocumentsArriveAsThePagesPreviewShows) {
  const fs::path pdf = dir_.File("bars.pdf");
  pages::WriteBars(pdf);
  pages::WriteBars(dir_.File("bars.png"));
  const fs::path png = dir_.File("bars-1.png");  // the PNG writer numbers its pages
  const std::string text = File("memo.txt", "A memo\nof two pages\fthe second\n");
  int expected_handle = 0;
  for (const std::string& file : {pdf.string(), png.string(), text}) {
    SCOPED_TRACE(file);
    const std::string preview = dir_.File("preview.tif");
    fs::remove(preview);
    Ok({"preview", file, "-o", preview});
    const std::vector<fax::Page> shown = testing::ReadFaxPages(preview);
    ASSERT_FALSE(shown.empty());

    const Result sent = Run({"send", file, "--to", "5550100", "--wait"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    expected_handle = Handle(sent.out) + 1;  // the received fax follows its send
    const std::string exported = dir_.File("received.tif");
    fs::remove(exported);
    Ok({"export", std::to_string(expected_handle), "-o", exported});
    const std::vector<fax::Page> received = testing::ReadFaxPages(exported);
    testing::ExpectSameBelowHeader(received, shown);
  }
  // What is no document is refused before it reaches the manager, saying so.
  const Result binary = Run({"send",
                             File("prog", std::string("\x7F"
                                                      "ELF\2\1\1\0\0\0",
                                                      10)),
                             "--to", "5550100"});
  EXPECT_EQ(binary.status, 1);
  EXPECT_NE(binary.err.find("is not a document casfax can fax"), std::string::npos) << binary.err;
}

// show tells each document by its content, not by the type its record has (text for all but PCX
// and DCX), and the resolution its pages really have: a TIFF of fax pages goes at its own
// resolution whatever the task asks, and show says so; every other document is drawn at the
// task's.
TEST_F(ToolTest, ShowTellsEachDocumentAndTheResolutionItsPagesHave) {
  const std::string tiff = dir_.File("fine.tif");
  pages::WriteBars(tiff);
  pages::WriteBars(dir_.File("bars.png"));
  const std::string png = dir_.File("bars-1.png");
  const std::string text = File("memo.txt", "a memo\n");
  const std::string but_fine =
      "standard, but the pages are fine (204 x 196 dpi) as the TIFF has them";
  struct Case {
    std::vector<std::string> files;
    bool fine;
    std::string type;        // of the first file
    std::string resolution;  // as show says it
    int standard_pages;
    int fine_pages;
  };
  const Case cases[] = {
      {{text}, false, "text", "standard (204 x 98 dpi)", 1, 0},
      {{text}, true, "text", "fine (204 x 196 dpi)", 0, 1},
      {{png}, false, "PNG", "standard (204 x 98 dpi)", 1, 0},
      {{tiff}, false, "TIFF", but_fine, 0, 1},
      {{tiff, text},
       false,
       "TIFF",
       "standard, but 1 of 2 pages are fine (204 x 196 dpi) as the TIFF has them",
       1,
       1},
      {{tiff}, true, "TIFF", "fine (204 x 196 dpi)", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.resolution);
    std::vector<std::string> args = {"send"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    args.insert(args.end(), {"--to", "5550123", "--at", "2099-01-01 08:00"});
    if (c.fine) args.push_back("--fine");
    const std::string handle = std::to_string(Handle(Ok(args)));
    const json shown = Json({"show", handle});
    EXPECT_EQ(shown["file_list"][0]["format"], c.type);
    EXPECT_EQ(shown["resolution"], c.fine ? "fine" : "standard");
    EXPECT_EQ(shown["pages_resolution"],
              json({{"standard", c.standard_pages}, {"fine", c.fine_pages}}));
    const std::string page = Ok({"show", handle});
    EXPECT_NE(page.find("  resolution    " + c.resolution + "\n"), std::string::npos) << page;
    EXPECT_NE(page.find("  1  " + c.type + " "), std::string::npos) << page;
    Ok({"rm", handle});
  }
  // Sent, the far end has the pages as they went: fine, and show says so of both ends.
  const int sent = Handle(Ok({"send", tiff, "--to", "5550100", "--wait"}));
  EXPECT_NE(Ok({"show", std::to_string(sent)}).find("  resolution    " + but_fine + "\n"),
            std::string::npos);
  EXPECT_NE(Ok({"show", std::to_string(sent + 1)}).find("  resolution    fine (204 x 196 dpi)\n"),
            std::string::npos);
}

// --page-size lays out send and preview alike: pages the paper's length, text as many lines
// as it holds (the default paper's 66 when it is the default), the far end receiving what preview
// showed.
TEST_F(ToolTest, PageSizeLaysOutSendAndPreviewAlike) {
  const fs::path pdf = dir_.File("bars.pdf");
  pages::WriteBars(pdf);
  std::string lines;
  for (int i = 1; i <= 80; ++i) lines += "line " + std::to_string(i) + "\n";
  const std::string text = File("long.txt", lines);
  struct Case {
    const char* size;
    fax::PaperSize paper;
    std::size_t text_pages;  // 80 lines at 84, 66 or 66 a page
  };
  int handle = 0;
  for (const Case& c :
       {Case{"legal", fax::PaperSize::kLegal, 1}, Case{"Letter", fax::PaperSize::kLetter, 2},
        Case{"a4", fax::PaperSize::kA4, 2}}) {
    SCOPED_TRACE(c.size);
    const std::string preview = dir_.File("preview.tif");
    fs::remove(preview);
    Ok({"preview", text, pdf.string(), "--fine", "--page-size", c.size, "-o", preview});
    const std::vector<fax::Page> shown = testing::ReadFaxPages(preview);
    ASSERT_EQ(shown.size(), c.text_pages + 1);
    for (const fax::Page& page : shown) {
      EXPECT_EQ(page.rows, fax::PageRows(fax::Resolution::kFine, c.paper));
    }
    const Result sent = Run(
        {"send", text, pdf.string(), "--to", "5550100", "--fine", "--page-size", c.size, "--wait"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    handle = Handle(sent.out) + 1;
    const std::string exported = dir_.File("received.tif");
    fs::remove(exported);
    Ok({"export", std::to_string(handle), "-o", exported});
    const std::vector<fax::Page> received = testing::ReadFaxPages(exported);
    testing::ExpectSameBelowHeader(received, shown);
  }
  const Result bad = Run({"preview", text, "--page-size", "a5", "-o", dir_.File("x.tif")});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find("--page-size"), std::string::npos) << bad.err;
}

// An exported fax says who sent it and when, in each format's own place, on paper of its size.
TEST_F(ToolTest, ExportsCarryTheSenderTheDateAndThePaper) {
  const std::string memo = File("memo.txt", "A memo\n");
  const int handle = Handle(Ok({"receive", memo, "--from", "+1 555 0199"}));
  const std::string tiff = dir_.File("fax.tif"), pdf = dir_.File("fax.pdf");
  Ok({"export", std::to_string(handle), "-o", tiff});
  Ok({"export", std::to_string(handle), "-o", pdf});
  Ok({"export", std::to_string(handle), "-o", dir_.File("fax.png")});
  const std::string tags = ReadText(tiff);
  EXPECT_NE(tags.find("+1 555 0199"), std::string::npos) << "ImageDescription, the sender";
  EXPECT_NE(tags.find("Fax " + std::to_string(handle) + " from +1 555 0199"), std::string::npos);
  const std::string document = ReadText(pdf);
  EXPECT_NE(document.find("/MediaBox [0 0 595.28 841.89]"), std::string::npos) << "A4";
  EXPECT_NE(document.find("/CreationDate (D:"), std::string::npos);
  // The PNG's rows at 8 a millimetre, as its 8 pixels a millimetre across: 1143 standard rows.
  const std::string png = ReadText(dir_.File("fax-1.png"));
  ASSERT_GT(png.size(), 24u);
  const auto be32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1728u);
  EXPECT_EQ(be32(20), 2375u);
}

// The station's ident, name, number and header line are the tool's to set: CAS's data block
// has the ident and the name (as the default sender), and every page sent carries the header
// line its format makes.
TEST_F(ToolTest, TheStationAndItsHeaderLineAreSettable) {
  const std::vector<std::string> station = {
      "--station-id",     "+1 555 0100", "--station-name", "ACME Accounts",
      "--station-number", "5550177",     "--header",       "@NAME@ @NUMBER@ to @TO@"};
  const auto as_station = [&](std::vector<std::string> args) {
    args.insert(args.begin(), station.begin(), station.end());
    return args;
  };
  const json state = Json(as_station({"status"}));
  EXPECT_EQ(state["station"]["csid"], "+1 555 0100");
  EXPECT_EQ(state["station"]["sender"], "ACME Accounts");
  EXPECT_EQ(state["station"]["number"], "5550177");

  const Result sent =
      Run(as_station({"send", File("memo.txt", "A memo\n"), "--to", "5550177", "--wait"}));
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string exported = dir_.File("received.tif");
  Ok(as_station({"export", std::to_string(Handle(sent.out) + 1), "-o", exported}));
  const std::vector<fax::Page> received = testing::ReadFaxPages(exported);
  ASSERT_EQ(received.size(), 1u);
  fax::Page expected(received[0].resolution, received[0].rows);
  fax::StampHeader(expected, "ACME Accounts 5550177 to 5550177  page 1 of 1");
  const int band = fax::HeaderRows(expected.resolution) * fax::kRowBytes;
  EXPECT_TRUE(
      std::equal(expected.bits.begin(), expected.bits.begin() + band, received[0].bits.begin()));
  EXPECT_NE(ReadText(exported).find("+1 555 0100"), std::string::npos) << "the sender's ident";

  const Result too_long = Run({"--station-id", std::string(21, '5'), "status"});
  EXPECT_EQ(too_long.status, 2);
  EXPECT_NE(too_long.err.find("--station-id"), std::string::npos) << too_long.err;
}

// A file-size limit reached while the spool takes a fax, or while the output is written, is an
// error the tool reports rather than a signal that ends it.
TEST_F(ToolTest, AFileSizeLimitIsReportedAsAnError) {
  const std::string big = File("big.txt", std::string(20000, 'x') + "\n");
  const int in = Handle(Ok({"receive", big, "--from", "REMOTE"}));
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 8192;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Result send = Run({"send", big, "--to", "5550199"});
  const Result cat =
      RunRaw({tool_, "--spool", spool_, "cat", std::to_string(in)}, dir_.File("cat.out"));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(send.status, 1);
  EXPECT_NE(send.err.find("the disk is full or a file-size limit was reached"), std::string::npos)
      << send.err;
  EXPECT_EQ(cat.status, 1);
  EXPECT_NE(cat.err.find("writing the output failed: the file-size limit was reached"),
            std::string::npos)
      << cat.err;
}

// The spool is private unless --shared asks for the group; what is wrong inside it (a control
// file that is a FIFO, a received file that is a link to a file outside) is skipped and named,
// and the rest can still be listed.
TEST_F(ToolTest, TheSpoolIsPrivateAndWhatIsWrongInsideIsSkipped) {
  const int in = Handle(Ok({"receive", File("a.txt", "text\n"), "--from", "REMOTE"}));
  const int broken = Handle(Ok({"receive", File("b.txt", "more\n"), "--from", "REMOTE"}));
  EXPECT_EQ(fs::status(spool_).permissions(), fs::perms::owner_all);
  const std::string shared = dir_.File("shared");
  EXPECT_EQ(RunRaw({tool_, "--spool", shared, "--shared", "list"}).status, 0);
  EXPECT_EQ(fs::status(shared).permissions(),
            fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);

  const auto name = [](int handle, const char* suffix) {
    char text[24];
    std::snprintf(text, sizeof text, "%04X%s", handle, suffix);
    return std::string(text);
  };
  const fs::path file = fs::path(spool_) / "data" / name(in, "-01.dcx");
  fs::remove(file);
  fs::create_symlink(File("secret.txt", "SECRET\n"), file);
  const fs::path control = fs::path(spool_) / "receive" / name(broken, ".ctl");
  fs::remove(control);
  ASSERT_EQ(mkfifo(control.c_str(), 0600), 0);
  const Result cat = Run({"cat", std::to_string(in)});
  EXPECT_EQ(cat.status, 1);
  EXPECT_EQ(cat.out.find("SECRET"), std::string::npos);
  const Result list = Run({"list", "received"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(Row(list.out, in), "");
  EXPECT_EQ(Row(list.out, broken), "");
  // Named by the process that came upon it (the next ones start from the catalogue it wrote).
  EXPECT_NE((cat.err + list.err).find("receive/" + name(broken, ".ctl") + " is a FIFO"),
            std::string::npos)
      << cat.err << list.err;
}

// A control file whose header promises more than it holds is read as far as it goes: show warns
// what is wrong with it, and list still shows it beside the rest.
TEST_F(ToolTest, AControlFileThatPromisesMoreThanItHoldsIsShownWithAWarning) {
  const std::string page = File("page.txt", "a page\n");
  struct Case {
    std::size_t field;
    SHORT value;
    const char* warning;
  };
  const Case cases[] = {
      {offsetof(ControlRecord, FileCount), 3, "control file lists 3 files but holds 1"},
      {offsetof(ControlRecord, FtrOffset), 0x7FFF, "file records lie outside the control file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    const int broken = Handle(Ok({"send", page, "--to", "5550100", "--at", "2099-12-31 23:59"}));
    const int other = Handle(Ok({"send", page, "--to", "5550100", "--at", "2099-12-31 23:59"}));
    char name[16];
    std::snprintf(name, sizeof name, "%04X.ctl", broken);
    {  // in place, as a damaged disk would leave it
      std::fstream control(fs::path(spool_) / "task" / name,
                           std::ios::binary | std::ios::in | std::ios::out);
      control.seekp(static_cast<std::streamoff>(c.field));
      control.write(reinterpret_cast<const char*>(&c.value), sizeof c.value);
    }
    const std::string shown = Ok({"show", std::to_string(broken)});
    EXPECT_NE(shown.find(std::string("Warning: ") + c.warning), std::string::npos) << shown;
    const std::string listed = Ok({"list"});
    EXPECT_NE(Row(listed, broken), "") << listed;
    EXPECT_NE(Row(listed, other), "") << listed;
  }
}

// A `casfax serve` of the test's own on the test's spool, on the real clock and the fast line;
// its standard error goes to a file the test reads. Ended with SIGKILL when the test did not.
class ServeTest : public ToolTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  void StartServe(const std::vector<std::string>& extra, bool fast_line = true) {
    std::vector<std::string> args = {tool_, "--spool", spool_};
    if (fast_line) args.push_back("--fast-line");
    args.insert(args.end(), extra.begin(), extra.end());
    log_ = dir_.File("serve.log");
    pid_ = testing::SpawnLogging(args, log_);
    ASSERT_NE(pid_, 0);
    ASSERT_TRUE(AwaitLog("owning the line", 30.0)) << ReadText(log_);
  }

  // Waits until the serve's log holds `text`; the seconds it took, or nothing after `limit`.
  std::optional<double> AwaitLog(const std::string& text, double limit) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const double spent =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (ReadText(log_).find(text) != std::string::npos) return spent;
      if (spent > limit) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // A script that writes the environment it runs with to note-HANDLE.env, whole: it appears by a
  // rename once written.
  std::string NotifyScript() {
    const std::string note = dir_.File("note-") + "$CASFAX_HANDLE";
    const std::string script =
        File("note.sh", "#!/bin/sh\nenv | grep '^CASFAX_' | sort > " + note + ".part && mv " +
                            note + ".part " + note + ".env\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  std::string Noted(int handle) {
    const std::string path = dir_.File("note-" + std::to_string(handle) + ".env");
    // Bounded only so that a command that never runs fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(path) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ReadText(path);
  }

  pid_t pid_ = 0;
  std::string log_;
};

TEST_F(ServeTest, DeliversWhatOthersSubmitNotifiesAndStopsOnSigterm) {
  StartServe({"serve", "--notify", NotifyScript()});
  // One serve owns a spool.
  const Result second = RunRaw({tool_, "--spool", spool_, "serve"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another casfax serve (pid " + std::to_string(pid_) +
                            ") already owns the spool"),
            std::string::npos)
      << second.err;

  const json owned = json::parse(RunRaw({tool_, "--spool", spool_, "status", "--json"}).out);
  EXPECT_EQ(owned["serve"]["pid"], pid_);
  const std::string a = File("a.txt", "text\n");
  const Result sent = RunRaw({tool_, "--spool", spool_, "send", a, "--to", "5550123"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const int handle = Handle(sent.out);
  // Due now (a second ahead at most, as stored times count in two-second steps): dialled at once.
  const auto dialled = AwaitLog("event " + std::to_string(handle) + " to 5550123: dialling", 30.0);
  EXPECT_TRUE(dialled.has_value()) << ReadText(log_);
  ASSERT_TRUE(AwaitLog("event " + std::to_string(handle) + ": completed, 1 of 1 pages", 30.0))
      << ReadText(log_);
  EXPECT_EQ(Noted(handle), "CASFAX_HANDLE=" + std::to_string(handle) +
                               "\nCASFAX_NUMBER=5550123\nCASFAX_PAGES=1\nCASFAX_REASON=\n"
                               "CASFAX_STATUS=completed\n");
  // A fax that arrives is told too.
  const int in = Handle(Ok({"receive", a, "--from", "REMOTE"}));
  EXPECT_TRUE(AwaitLog("event " + std::to_string(in) + ": received from REMOTE, 1 page", 30.0))
      << ReadText(log_);
  EXPECT_NE(Noted(in).find("CASFAX_STATUS=received"), std::string::npos);

  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
  pid_ = 0;
  // Promptly, not at the next thing due: a bound far above a stop's own time, for loaded machines.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 10.0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(ReadText(log_).find("casfax serve: stopped"), std::string::npos);
  // The spool is the spool it was: other commands use it as before.
  EXPECT_EQ(Json({"list", "log"})["events"].size(), 1u);
  EXPECT_FALSE(Json({"status"})["serve"]["running"]);
}

TEST_F(ServeTest, RedialsTheBusyNumberAsConfigured) {
  StartServe({"--outcome", "5550199=busy:1", "serve", "--notify", NotifyScript()});
  const std::string a = File("a.txt", "text\n");
  // Due once the send has ended, so that the serve, with its outcome, makes the calls.
  const Result sent = RunRaw({tool_, "--spool", spool_, "send", a, "--to", "5550199", "--max-dials",
                              "2", "--redial-wait", "0", "--at", "now + 4 seconds"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const int handle = Handle(sent.out);
  const std::string event = "event " + std::to_string(handle);
  // Told as it happens, or once the fax ends when both calls fell between two of serve's looks.
  EXPECT_TRUE(AwaitLog(event + ": call 1 of at most 2 failed", 30.0)) << ReadText(log_);
  ASSERT_TRUE(AwaitLog(event + ": failed: too many dialling retries", 30.0)) << ReadText(log_);
  const std::string log = ReadText(log_);
  EXPECT_EQ(log.find(event + ": call 2 of"), std::string::npos) << log;
  const json shown = Json({"show", std::to_string(handle)});
  EXPECT_EQ(shown["dials"]["dials"], 2);
  EXPECT_EQ(shown["dials"]["max_dials"], 2);
  EXPECT_TRUE(shown["dials"]["next_dial"].is_null());
  EXPECT_EQ(Noted(handle), "CASFAX_HANDLE=" + std::to_string(handle) +
                               "\nCASFAX_NUMBER=5550199\nCASFAX_PAGES=0\n"
                               "CASFAX_REASON=failed: too many dialling retries (CAS error "
                               "0285h)\nCASFAX_STATUS=failed\n");
}

// Each line of serve's log carries the time it was written, and a failed call says why, as list
// and show do. An --outcome given to another command while the serve owns the line would not
// reach the calls the serve makes: it is refused.
TEST_F(ServeTest, LogLinesCarryTheTimeAndWhyACallFailed) {
  StartServe({"--outcome", "5550199=no-answer", "serve"});
  // Due once the send has ended, so that the serve, with its outcome, makes the call: a command
  // moves the line too while it runs.
  const Result sent =
      RunRaw({tool_, "--spool", spool_, "send", File("a.txt", "text\n"), "--to", "5550199",
              "--max-dials", "2", "--redial-wait", "1h", "--at", "now + 4 seconds"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string handle = std::to_string(Handle(sent.out));
  ASSERT_TRUE(
      AwaitLog("event " + handle + ": call 1 of at most 2 failed: no answer; next dial at ", 30.0))
      << ReadText(log_);
  std::istringstream lines(ReadText(log_));
  for (std::string line; std::getline(lines, line);) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, taken = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %n", &year, &month, &day, &hour,
                          &minute, &second, &taken),
              6)
        << line;
    EXPECT_EQ(taken, 20) << line;
  }
  EXPECT_NE(Row(Ok({"list"}), std::stoi(handle)).find("  1/2 no answer"), std::string::npos);
  EXPECT_EQ(Json({"show", handle})["dials"]["last_failure_text"], "no answer");
  EXPECT_NE(Ok({"show", handle})
                .find("  dials         1 failed of at most 2, 0 broken after pages "
                      "of at most 3; last: no answer\n"),
            std::string::npos);

  const Result refused = RunRaw({tool_, "--spool", spool_, "--outcome", "5550123=busy", "list"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("casfax: --outcome shapes the calls this run makes, but casfax serve "
                             "(pid " +
                             std::to_string(pid_) + ") owns the line and makes them"),
            std::string::npos)
      << refused.err;
  Ok({"rm", handle});
}

// With a serve owning the line, the call it dials shows as dialling; abort HANDLE stops it.
TEST_F(ServeTest, TheCallAServeDialsShowsAsDiallingAndAbortStopsIt) {
  // On the ordinary line a number that does not answer rings for many seconds.
  StartServe({"--outcome", "5550199=no-answer", "serve"}, false);
  const Result sent = RunRaw({tool_, "--spool", spool_, "send", File("a.txt", "text\n"), "--to",
                              "5550199", "--at", "now + 4 seconds"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string handle = std::to_string(Handle(sent.out));
  ASSERT_TRUE(AwaitLog("event " + handle + " to 5550199: dialling", 30.0)) << ReadText(log_);
  const Result listed = RunRaw({tool_, "--spool", spool_, "list"});
  EXPECT_NE(Row(listed.out, std::stoi(handle)).find("  dialling 0/1  5550199"), std::string::npos)
      << listed.out;
  const Result shown = RunRaw({tool_, "--spool", spool_, "show", handle});
  EXPECT_NE(shown.out.find("  status        dialling\n"), std::string::npos) << shown.out;
  const Result aborted = RunRaw({tool_, "--spool", spool_, "abort", handle});
  EXPECT_EQ(aborted.out, "aborted event " + handle + "\n") << aborted.err;
  EXPECT_TRUE(AwaitLog("event " + handle + ": aborted", 30.0)) << ReadText(log_);
}

// A notify command that does not end is ended at its limit, and the send that waits for it returns.
TEST_F(ServeTest, ANotifyCommandPastItsLimitIsEnded) {
  const std::string a = File("a.txt", "text\n");
  const std::string hangs = File("hangs.sh", "#!/bin/sh\nexec sleep 30\n");
  fs::permissions(hangs, fs::perms::owner_all);
  ::setenv("CASFAX_NOTIFY_SECONDS", "1", 1);
  const Result sent = Run({"send", a, "--to", "5550123", "--wait", "--notify", hangs});
  ::unsetenv("CASFAX_NOTIFY_SECONDS");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.err.find("the notify command ran longer than 1 second and was ended\n"
                          "casfax: the notify command ended by signal 9\n"),
            std::string::npos)
      << sent.err;
  ::setenv("CASFAX_NOTIFY_SECONDS", "61", 1);
  const Result refused = Run({"send", a, "--to", "5550123", "--notify", hangs});
  ::unsetenv("CASFAX_NOTIFY_SECONDS");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("CASFAX_NOTIFY_SECONDS takes a number of seconds from 1 to 60"),
            std::string::npos)
      << refused.err;
}

// The serve sleeps until a fax falls due by the local clock, west of UTC and east of it alike:
// neither late (the time taken for UTC) nor awake all the while until then.
TEST_F(ServeTest, WakesWhenAFaxFallsDueInEveryTimeZone) {
  const std::string a = File("a.txt", "text\n");
  // The serve's CPU time so far, in seconds.
  const auto cpu_seconds = [this] {
    const std::string line = ReadText("/proc/" + std::to_string(pid_) + "/stat");
    std::istringstream fields(line.substr(line.rfind(')') + 1));  // past the command's name
    std::string skipped;
    for (int field = 3; field < 14; ++field) fields >> skipped;  // state ... cmajflt
    long user = 0, system = 0;                                   // utime, stime
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  for (const char* zone : {"UTC+5", "UTC-5"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    StartServe({"serve"});
    const Result sent =
        RunRaw({tool_, "--spool", spool_, "send", a, "--to", "5550123", "--at", "now + 3 seconds"});
    ::unsetenv("TZ");
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string event = "event " + std::to_string(Handle(sent.out));
    ASSERT_TRUE(AwaitLog(event + " to 5550123: queued for", 30.0)) << ReadText(log_);
    const double idle_from = cpu_seconds();
    const auto waited = AwaitLog(event + " to 5550123: dialling", 30.0);
    ASSERT_TRUE(waited.has_value()) << ReadText(log_);
    // A tick or so for the dialling itself; a serve awake all along uses the whole wait.
    EXPECT_LT(cpu_seconds() - idle_from, 0.1 + *waited / 2) << "it spun while it waited";
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
}

// Without serve: send --notify waits for its fax and tells it; resend submits a failed fax again
// from what the spool kept, and refuses what it cannot send again.
TEST_F(ServeTest, SendNotifiesAndResendSendsAFailedFaxAgain) {
  const std::string a = File("a.txt", "one\ftwo\n");
  const Result failed =
      Run({"--outcome", "5550199=no-answer", "send", a, "--to", "5550199", "--name", "Bob",
           "--cover", "Hello", "--max-dials", "1", "--notify", NotifyScript()});
  EXPECT_EQ(failed.status, 1) << failed.err;
  const int handle = Handle(failed.out);
  EXPECT_NE(Noted(handle).find("CASFAX_STATUS=failed\n"), std::string::npos);
  const Result listed = Run({"list", "log"});
  EXPECT_NE(listed.out.find("DIALS"), std::string::npos) << listed.out;
  EXPECT_NE(Row(listed.out, handle).find("  1/1"), std::string::npos) << listed.out;

  // Failing again, a waited-for resend says so in its exit status.
  const Result refailed =
      Run({"--outcome", "5550199=no-answer", "resend", std::to_string(handle), "--wait"});
  EXPECT_EQ(refailed.status, 1) << refailed.err;
  EXPECT_NE(refailed.err.find("did not go through"), std::string::npos) << refailed.err;

  const Result again = Run({"resend", std::to_string(handle), "--to", "5550123", "--wait"});
  EXPECT_EQ(again.status, 0) << again.err;
  const int resent = Handle(again.out);
  const json log = Json({"show", std::to_string(resent)});
  EXPECT_EQ(log["status_text"], "completed");
  EXPECT_EQ(log["number"], "5550123");
  EXPECT_EQ(log["destination"], "Bob");
  EXPECT_EQ(log["pages_total"], 3);  // the cover page and both pages
  EXPECT_EQ(log["cover"], "Hello");
  EXPECT_EQ(log["dials"]["max_dials"], 1);  // the old fax's limits

  const int waiting = Handle(Ok({"send", a, "--to", "5550123", "--at", "2099-01-01 08:00"}));
  const auto name = [](int h, const char* suffix) {
    char text[24];
    std::snprintf(text, sizeof text, "%04X%s", h, suffix);
    return std::string(text);
  };
  fs::remove(fs::path(spool_) / "data" / name(handle, "-01.txt"));
  struct Refusal {
    int handle;
    std::string said;
  };
  const Refusal refusals[] = {
      {resent, "went through; send its files with 'casfax send'"},
      {waiting, "is in the task queue; only a failed or aborted fax in the log"},
      {handle, "file 1 (" + a + ") is no longer in the spool"},
      {999, "no event 999 in any queue"},
  };
  for (const Refusal& r : refusals) {
    const Result result = Run({"resend", std::to_string(r.handle)});
    EXPECT_EQ(result.status, 1) << r.said;
    EXPECT_NE(result.err.find(r.said), std::string::npos) << result.err;
  }
}

// What a notify command leaves running in the background is ended with it, never left behind
// without a limit.
TEST_F(ServeTest, WhatANotifyCommandLeavesRunningEndsWithIt) {
  const std::string pid_file = dir_.File("background.pid");
  const std::string script =
      File("linger.sh", "#!/bin/sh\nsleep 600 >/dev/null 2>&1 &\necho $! > " + pid_file + "\n");
  fs::permissions(script, fs::perms::owner_all);
  const Result sent = Run({"send", File("a.txt", "text\n"), "--to", "5550123", "--notify", script});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const int lingering = std::atoi(ReadText(pid_file).c_str());
  ASSERT_GT(lingering, 0);
  // Killed before the tool exited: gone (or a zombie for init to collect) once the kill lands.
  const auto ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(lingering) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z" || state == "X";
  };
  for (int i = 0; i < 3000 && !ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended());
  if (!ended()) ::kill(lingering, SIGKILL);
}

}  // namespace
}  // namespace casfax
