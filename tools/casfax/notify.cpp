// Running the notify command as a child process (os/child.h): an argument vector, an
// environment built here, CPU and memory limits, its process group ended with it or at its time
// limit.
#include "tools/casfax/notify.h"

#include <sys/wait.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "os/child.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/queues.h"

// Turns a finished fax into a notice and runs the user's command with it, without holding up the
// caller. SendNotice and ReceivedNotice read the facts from the queue the event must be in, and
// Start puts them into the child's environment and adds the child to children_. Later calls of
// Reap take ended children out of that list and report failures on standard error, so the owner
// has to keep calling it, with NextDeadline telling when the next limit falls due. WaitAll repeats
// Reap until the list is empty.
extern char** environ;

namespace casfax::tool {
namespace {

// Both the default and the largest value TimeLimit accepts, so the environment can only shorten
// it.
constexpr std::chrono::seconds kTimeLimit{60};
// CPU time, not elapsed time: a command that keeps one core busy reaches this after about 30
// seconds, while one that sleeps runs on to the time limit.
constexpr rlim_t kCpuSeconds = 30;
constexpr rlim_t kAddressSpace = 2ull << 30;

// The time a command may run: $CASFAX_NOTIFY_SECONDS (1 to 60) when set, else a minute.
std::chrono::seconds TimeLimit() {
  const char* text = std::getenv("CASFAX_NOTIFY_SECONDS");
  if (text == nullptr || *text == '\0') return kTimeLimit;
  const std::string_view given(text);
  long long seconds = 0;
  const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), seconds);
  // Parsing stops at the first character that is no digit, so "30s" is refused because `end` falls
  // short of the text; "0", "-5" and "61" parse but fail the range.
  if (error != std::errc{} || end != given.data() + given.size() || seconds < 1 ||
      seconds > kTimeLimit.count()) {
    throw UsageError("CASFAX_NOTIFY_SECONDS takes a number of seconds from 1 to " +
                     std::to_string(kTimeLimit.count()) + ", not '" + std::string(given) + "'");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<Notice> SendNotice(SHORT handle) {
  if (FindQueue(handle) != kLogQueue) return std::nullopt;
  const ControlRecord& control = ReadEvent(handle, kLogQueue).record.control;
  Notice notice;
  notice.handle = handle;
  notice.status = control.EventStatus == protocol::kStatusDone ? "completed" : "failed";
  notice.number = TerminatedText(control.Phone);
  notice.pages = control.PagesSent;
  if (control.EventStatus != protocol::kStatusDone)
    notice.reason = StatusWords(control.EventStatus);
  return notice;
}

std::optional<Notice> ReceivedNotice(SHORT handle) {
  if (FindQueue(handle) != kReceiveQueue) return std::nullopt;
  const ControlRecord& control = ReadEvent(handle, kReceiveQueue).record.control;
  return Notice{handle, "received", std::string(TerminatedText(control.RemoteCsid)),
                control.TotalPages, ""};
}

Notifier::Notifier(const std::string& command) {
  std::istringstream words(command);
  // Quotes have no meaning here: sh -c "a b" becomes the four words sh, -c, "a and b".
  for (std::string word; words >> word;) argv_.push_back(word);
  if (argv_.empty()) throw UsageError("--notify needs a command");
  const std::optional<std::string> program = os::FindProgram(argv_.front());
  if (!program) {
    throw UsageError("--notify: " + argv_.front() + " is no program that can be run");
  }
  program_ = *program;
  time_limit_ = TimeLimit();
}

Notifier::~Notifier() { Reap(); }

void Notifier::Start(const Notice& notice) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Inherited CASFAX_ settings other than the spool folder stay out of the child, which also
    // keeps the five variables added below from appearing twice. The "=" in the second comparison
    // makes it match that one name exactly.
    if (std::strncmp(*entry, "CASFAX_", 7) != 0 || std::strncmp(*entry, "CASFAX_SPOOL=", 13) == 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back("CASFAX_HANDLE=" + std::to_string(notice.handle));
  environment.push_back("CASFAX_STATUS=" + notice.status);
  environment.push_back("CASFAX_NUMBER=" + notice.number);
  environment.push_back("CASFAX_PAGES=" + std::to_string(notice.pages));
  environment.push_back("CASFAX_REASON=" + notice.reason);
  os::ChildCommand command;
  command.program = program_;
  command.arguments = argv_;
  command.environment = std::move(environment);
  command.output = command.errors = STDERR_FILENO;
  command.limits.cpu = os::Limit(kCpuSeconds);
  command.limits.memory = os::Limit(kAddressSpace);
  command.time_limit = time_limit_;
  os::StartFailure failure;
  std::optional<os::Child> child = os::Child::Start(command, failure);
  if (!child) {
    std::cerr << "casfax: the notify command could not be started: "
              << std::generic_category().message(failure.error) << "\n";
    return;
  }
  children_.push_back(std::move(*child));
}

void Notifier::Reap() {
  for (auto it = children_.begin(); it != children_.end();) {
    const std::optional<int> status = it->Poll();
    if (!status) {
      ++it;
      continue;
    }
    // The status checks below still run, so a command ended by a signal at its limit gets two
    // messages.
    if (it->timed_out()) {
      std::cerr << "casfax: the notify command ran longer than " << time_limit_.count()
                << (time_limit_.count() == 1 ? " second" : " seconds") << " and was ended\n";
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0) {
      std::cerr << "casfax: the notify command exited with status " << WEXITSTATUS(*status) << "\n";
    } else if (WIFSIGNALED(*status)) {
      std::cerr << "casfax: the notify command ended by signal " << WTERMSIG(*status) << "\n";
    }
    it = children_.erase(it);
  }
}

std::optional<std::chrono::steady_clock::time_point> Notifier::NextDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const os::Child& child : children_) {
    if (!first || child.deadline() < *first) first = child.deadline();
  }
  return first;
}

void Notifier::WaitAll() {
  // Ends because Reap also ends children past their limit; the pause between rounds is skipped
  // once the last one is gone.
  while (!children_.empty()) {
    Reap();
    if (!children_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace casfax::tool
