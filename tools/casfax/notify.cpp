// Running the notify command: fork and execve with an argument vector and an environment built
// before the fork, rlimits set in the child, the pid ended after the time limit.
#include "tools/casfax/notify.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string_view>
#include <thread>

#include "tools/casfax/formats.h"
#include "tools/casfax/queues.h"

extern char** environ;

namespace casfax::tool {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kTimeLimit{60};
constexpr rlim_t kCpuSeconds = 30;
constexpr rlim_t kAddressSpace = 2ull << 30;

// The program a name means: a path as given, else the first executable file of that name on PATH.
std::optional<std::string> Resolve(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    std::error_code error;
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

// The time a command may run: $CASFAX_NOTIFY_SECONDS (1 to 60) when set, else a minute.
std::chrono::seconds TimeLimit() {
  const char* text = std::getenv("CASFAX_NOTIFY_SECONDS");
  if (text == nullptr || *text == '\0') return kTimeLimit;
  const std::string_view given(text);
  long long seconds = 0;
  const auto [end, error] = std::from_chars(given.data(), given.data() + given.size(), seconds);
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
  notice.status = control.EventStatus == 0 ? "completed" : "failed";
  notice.number = TerminatedText(control.Phone);
  notice.pages = control.PagesSent;
  if (control.EventStatus != 0) notice.reason = StatusWords(control.EventStatus);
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
  for (std::string word; words >> word;) argv_.push_back(word);
  if (argv_.empty()) throw UsageError("--notify needs a command");
  const std::optional<std::string> program = Resolve(argv_.front());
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
    if (std::strncmp(*entry, "CASFAX_", 7) != 0 || std::strncmp(*entry, "CASFAX_SPOOL=", 13) == 0) {
      environment.emplace_back(*entry);
    }
  }
  environment.push_back("CASFAX_HANDLE=" + std::to_string(notice.handle));
  environment.push_back("CASFAX_STATUS=" + notice.status);
  environment.push_back("CASFAX_NUMBER=" + notice.number);
  environment.push_back("CASFAX_PAGES=" + std::to_string(notice.pages));
  environment.push_back("CASFAX_REASON=" + notice.reason);
  std::vector<char*> argv;
  for (std::string& arg : argv_) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const rlimit cpu{kCpuSeconds, kCpuSeconds};
    const rlimit memory{kAddressSpace, kAddressSpace};
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::setrlimit(RLIMIT_AS, &memory);
    ::execve(program_.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  const int error = errno;
  if (null >= 0) ::close(null);
  if (pid < 0) {
    std::cerr << "casfax: the notify command could not be started: "
              << std::generic_category().message(error) << "\n";
    return;
  }
  children_.push_back({pid, std::chrono::steady_clock::now() + time_limit_});
}

void Notifier::Reap() {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = children_.begin(); it != children_.end();) {
    int status = 0;
    if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::cerr << "casfax: the notify command exited with status " << WEXITSTATUS(status)
                  << "\n";
      } else if (WIFSIGNALED(status)) {
        std::cerr << "casfax: the notify command ended by signal " << WTERMSIG(status) << "\n";
      }
      it = children_.erase(it);
      continue;
    }
    if (now >= it->deadline) {
      ::kill(it->pid, SIGKILL);
      std::cerr << "casfax: the notify command ran longer than " << time_limit_.count()
                << " seconds and was ended\n";
      it->deadline = now + std::chrono::hours(24);  // collected once it is gone
    }
    ++it;
  }
}

std::optional<std::chrono::steady_clock::time_point> Notifier::NextDeadline() const {
  std::optional<std::chrono::steady_clock::time_point> first;
  for (const Child& child : children_) {
    if (!first || child.deadline < *first) first = child.deadline;
  }
  return first;
}

void Notifier::WaitAll() {
  while (!children_.empty()) {
    Reap();
    if (!children_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace casfax::tool
