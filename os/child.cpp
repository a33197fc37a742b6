/*
 * Starts a program with fork and exec, watches it against a deadline and kills its whole process
 * group at the end. Start gathers what the child needs into a Prepared before forking, StartChild
 * applies it and execs, and a close-on-exec pipe tells Start whether that worked. Wait then
 * repeats Poll until the child ends, passes its deadline or breaks the caller's bound, and all
 * three paths finish in EndGroup, which records the status. A pid_ of -1 means there is no process
 * left to end.
 */
#include "os/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "os/fd.h"

namespace casfax::os {
namespace fs = std::filesystem;
namespace {

// What the child applies between fork and exec, all of it made before the fork.
struct Prepared {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* folder;  // nullptr: stays where it is
  int input;
  int output;
  int errors;
  int report;        // the pipe end that carries an exec failure back
  int highest_open;  // no descriptor of the parent is above it
  std::array<std::pair<int, std::optional<rlimit>>, 5> limits;
};

// In the child: async-signal-safe calls only.
[[noreturn]] void StartChild(const Prepared& p) {
  ::setpgid(0, 0);
  // Exec resets caught signals by itself but keeps ignored ones ignored, so each is put back to
  // its default here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // No descriptor the parent holds (some may lack close-on-exec) reaches the program.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.highest_open; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  // The copies dup2 makes lack close-on-exec, so they stay open across the exec while the
  // descriptors marked above close.
  bool ready = ::dup2(p.input, STDIN_FILENO) >= 0 && ::dup2(p.output, STDOUT_FILENO) >= 0 &&
               ::dup2(p.errors, STDERR_FILENO) >= 0 &&
               (p.folder == nullptr || ::chdir(p.folder) == 0);
  for (const auto& [resource, limit] : p.limits) {
    if (ready && limit) ready = ::setrlimit(resource, &*limit) == 0;
  }
  if (ready) ::execve(p.program, p.argv, p.envp);
  // After the first failure the later steps are skipped, so errno still belongs to the step that
  // failed, be it dup2, chdir, setrlimit or execve.
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(p.report, &error, sizeof error);
  ::_exit(127);
}

// `wanted`, lowered where needed to the hard limit this process has (which it cannot raise).
std::optional<rlimit> WithinHardLimit(int resource, const std::optional<rlimit>& wanted) {
  // With 60 wanted for both limits and a hard limit of 30 here, both come out as 30; an unset
  // limit stays unset, so the child skips it.
  if (!wanted) return std::nullopt;
  rlimit now{};
  if (::getrlimit(resource, &now) != 0) return wanted;
  rlimit limit = *wanted;
  limit.rlim_max = std::min(limit.rlim_max, now.rlim_max);  // RLIM_INFINITY is the largest
  limit.rlim_cur = std::min(limit.rlim_cur, limit.rlim_max);
  return limit;
}

// Folders carry execute permission too, so the regular-file test is what keeps them out.
bool Runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child changes folder before exec, so a relative path would there be looked up from the wrong
// place.
std::optional<std::string> Absolute(const std::string& path) {
  std::error_code error;
  const fs::path full = fs::absolute(path, error);
  if (error) return std::nullopt;
  return full.string();
}

}  // namespace

std::uintmax_t DiskUse(const std::filesystem::path& folder) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
    // bytes.
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0)
      bytes += static_cast<std::uintmax_t>(info.st_blocks) * 512;
  }
  return bytes;
}

std::optional<std::string> FindProgram(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    return Runnable(path) ? Absolute(path) : std::nullopt;
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // For "/a:/b" the first round takes "/a" and leaves "/b"; the second finds no colon, takes the
    // rest and leaves nothing, which ends the loop.
    folders.remove_prefix(colon == std::string_view::npos ? folders.size() : colon + 1);
    if (folder.empty()) continue;  // never the working folder
    const std::string candidate = std::string(folder) + "/" + std::string(name);
    if (Runnable(candidate)) return Absolute(candidate);
  }
  return std::nullopt;
}

std::optional<Child> Child::Start(const ChildCommand& command, StartFailure& failure) {
  auto failed = [&failure](StartFailure::Step step, int error) {
    failure = {step, error};
    return std::nullopt;
  };
  // execve wants pointers to writable characters, so the strings are copied; the copies must not
  // change once argv and envp point into them.
  std::vector<std::string> arguments = command.arguments;
  std::vector<std::string> environment = command.environment;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string folder = command.folder.string();

  Fd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input) return failed(StartFailure::Step::kPrepare, errno);
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return failed(StartFailure::Step::kPrepare, errno);
  Fd report_read(report_pipe[0]);
  Fd report_write(report_pipe[1]);

  rlimit open_files{};
  Prepared prepared{command.program.c_str(),
                    argv.data(),
                    envp.data(),
                    folder.empty() ? nullptr : folder.c_str(),
                    input.get(),
                    command.output,
                    command.errors,
                    report_write.get(),
                    ::getrlimit(RLIMIT_NOFILE, &open_files) == 0
                        ? static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, 1 << 20))
                        : 1024,
                    {{{RLIMIT_CPU, WithinHardLimit(RLIMIT_CPU, command.limits.cpu)},
                      {RLIMIT_AS, WithinHardLimit(RLIMIT_AS, command.limits.memory)},
                      {RLIMIT_FSIZE, WithinHardLimit(RLIMIT_FSIZE, command.limits.file_size)},
                      {RLIMIT_NOFILE, WithinHardLimit(RLIMIT_NOFILE, command.limits.open_files)},
                      {RLIMIT_CORE, WithinHardLimit(RLIMIT_CORE, command.limits.core)}}}};

  // Taken before the fork, so the time spent starting the program counts against its limit.
  const auto deadline = std::chrono::steady_clock::now() + command.time_limit;
  const pid_t pid = ::fork();
  if (pid < 0) return failed(StartFailure::Step::kFork, errno);
  if (pid == 0) StartChild(prepared);
  ::setpgid(pid, pid);  // as the child does, so the group exists whichever runs first
  // From here the object owns the process, so leaving this function early still kills and reaps
  // it.
  Child child(pid, deadline);
  // While this process kept a write end open, the read below would never see the pipe close.
  report_write.Reset();
  // The report pipe closes at exec; before that, the child writes why exec failed.
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);
  // A successful exec closes the pipe with nothing written, so read gives 0; a whole int means the
  // child is about to exit with 127 and only needs reaping.
  if (got == sizeof exec_error) {
    child.Wait();
    return failed(StartFailure::Step::kExec, exec_error);
  }
  return child;
}

Child::~Child() {
  if (pid_ > 0) EndGroup();
}

// The source gives up its pid, so its destructor does not kill the process that now belongs to the
// new object.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      deadline_(other.deadline_),
      timed_out_(other.timed_out_),
      out_of_bounds_(other.out_of_bounds_),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) EndGroup();
    pid_ = std::exchange(other.pid_, -1);
    deadline_ = other.deadline_;
    timed_out_ = other.timed_out_;
    out_of_bounds_ = other.out_of_bounds_;
    status_ = other.status_;
  }
  return *this;
}

// Kills the child's group and reaps the child. The group's id cannot be reused meanwhile: the
// child, its leader, is not reaped until after the kill.
int Child::EndGroup() {
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = status;
  return status;
}

std::optional<int> Child::Poll() {
  // Once reaped, further calls return the same stored status.
  if (pid_ <= 0) return status_;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, which keeps its pid reserved until EndGroup has killed
  // the group. With nothing ended, si_pid stays 0 from the initialisation.
  const int waited = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  // Ended, or no longer this process's to wait for (ECHILD): either way it is done.
  if ((waited == 0 && info.si_pid == pid_) || (waited < 0 && errno == ECHILD)) return EndGroup();
  // Checked after the exit test, so a child already found ended does not count as timed out, even
  // past the deadline.
  if (std::chrono::steady_clock::now() >= deadline_) {
    timed_out_ = true;
    return EndGroup();
  }
  return std::nullopt;
}

int Child::Wait(const std::function<bool()>& bound) {
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    if (const std::optional<int> status = Poll()) return *status;
    if (bound && !bound()) {
      out_of_bounds_ = true;
      return EndGroup();
    }
    // Sleeps run 1, 2, 4, 8, 16, then 20 ms, but are cut to the time left, so the next Poll comes
    // close to the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        pause, deadline_ - std::chrono::steady_clock::now()));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace casfax::os
