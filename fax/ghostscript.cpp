// PDF and PostScript through ghostscript, run as a child process: an argument vector and no
// shell, an empty environment but for its temporary folder, limits on CPU time, address space,
// file size and open files, stdin from /dev/null and its messages into a log in a private
// folder. The parent waits against a wall clock and kills the child's process group when it runs
// over. Ghostscript's tiffg4 device writes fax pages (1728 across) one file a page; each comes
// back through ReadTiff and is removed once read.
//
// Between fork and exec the child makes only async-signal-safe calls: the library may run in a
// process with other threads.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fax/documents.h"

namespace casfax::fax::detail {
namespace fs = std::filesystem;
namespace {

constexpr rlim_t kMaxFileSize = 256ull << 20;  // one page file, or the log
constexpr rlim_t kMaxOpenFiles = 64;
constexpr int kLogLines = 4;
constexpr double kMaxSeconds = 24 * 60 * 60;

Status Failed(std::string message) { return {Error::kConverterFailed, std::move(message)}; }

// The program to run, as an absolute path (the child runs in another folder): a path as given,
// or a bare name found on PATH here, before forking.
std::optional<std::string> FindProgram(const fs::path& program) {
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  auto absolute = [](const std::string& path) -> std::optional<std::string> {
    std::error_code error;
    fs::path full = fs::absolute(path, error);
    if (error) return std::nullopt;
    return full.string();
  };
  const std::string name = program.string();
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (runnable(name)) return absolute(name);
    return std::nullopt;
  }
  const char* search = std::getenv("PATH");
  std::string_view folders = search != nullptr && *search != '\0' ? search : "/usr/bin:/bin";
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    const std::string candidate =
        (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    if (runnable(candidate)) return absolute(candidate);
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// What the converter said went wrong: its lines naming an error, else its last lines, joined.
std::string LogTail(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 4096) text.erase(0, text.size() - 4096);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    line.remove_suffix(line.size() - line.find_last_not_of(" \t\r") - 1);
    lines.emplace_back(line);
  }
  std::vector<std::string> errors;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(errors), [](const std::string& line) {
    return line.starts_with("Error") || line.starts_with("****") ||
           line.find("Unrecoverable") != std::string::npos;
  });
  const std::vector<std::string>& chosen = errors.empty() ? lines : errors;
  std::string tail;
  const std::size_t from = chosen.size() > kLogLines ? chosen.size() - kLogLines : 0;
  for (std::size_t i = from; i < chosen.size(); ++i) {
    if (!tail.empty()) tail += " / ";
    tail += chosen[i];
  }
  return tail.empty() ? "no message" : tail;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Limits {
  int highest_open;  // the parent's open-file limit: no descriptor it holds is above it
  rlimit cpu;
  rlimit memory;
  rlimit file_size;
  rlimit open_files;
  rlimit core;
};

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void StartChild(const char* program, char* const* argv, char* const* envp,
                             const char* folder, int input, int log, int report,
                             const Limits& limits) {
  ::setpgid(0, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // No descriptor the host holds (some may lack close-on-exec) reaches the converter.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < limits.highest_open; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  const bool ready = ::dup2(input, STDIN_FILENO) >= 0 && ::dup2(log, STDOUT_FILENO) >= 0 &&
                     ::dup2(log, STDERR_FILENO) >= 0 && ::chdir(folder) == 0 &&
                     ::setrlimit(RLIMIT_CPU, &limits.cpu) == 0 &&
                     ::setrlimit(RLIMIT_AS, &limits.memory) == 0 &&
                     ::setrlimit(RLIMIT_FSIZE, &limits.file_size) == 0 &&
                     ::setrlimit(RLIMIT_NOFILE, &limits.open_files) == 0 &&
                     ::setrlimit(RLIMIT_CORE, &limits.core) == 0;
  if (ready) ::execve(program, argv, envp);
  const int error = errno;
  [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

// Runs the converter to its end or its time limit. kNone once it exited with status 0.
Status Run(const std::string& program, const std::vector<std::string>& arguments,
           const fs::path& folder, const fs::path& log, const RenderOptions& options) {
  std::vector<std::string> args = arguments;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string temp = "TMPDIR=" + folder.string();
  char* envp[] = {temp.data(), nullptr};
  const std::string folder_name = folder.string();

  // At least a second, at most a day; a limit that is no number is the shortest.
  const double seconds =
      std::min(kMaxSeconds, options.converter_seconds >= 1 ? options.converter_seconds : 1.0);
  Limits limits{};
  rlimit open_files{};
  limits.highest_open = ::getrlimit(RLIMIT_NOFILE, &open_files) == 0
                            ? static_cast<int>(std::min<rlim_t>(open_files.rlim_cur, 1 << 20))
                            : 1024;
  // The wall clock ends it first; the CPU limit holds should the parent not be there to.
  limits.cpu.rlim_cur = static_cast<rlim_t>(std::ceil(seconds)) + 1;
  limits.cpu.rlim_max = limits.cpu.rlim_cur + 1;
  limits.memory.rlim_cur = limits.memory.rlim_max = static_cast<rlim_t>(options.converter_memory);
  limits.file_size.rlim_cur = limits.file_size.rlim_max = kMaxFileSize;
  limits.open_files.rlim_cur = limits.open_files.rlim_max = kMaxOpenFiles;

  FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  FileDescriptor output(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  int report_pipe[2];
  if (input.get() < 0 || output.get() < 0 || ::pipe2(report_pipe, O_CLOEXEC) != 0) {
    return {Error::kIo,
            "cannot prepare the converter's files: " + std::string(std::strerror(errno))};
  }
  FileDescriptor report_read(report_pipe[0]);
  FileDescriptor report_write(report_pipe[1]);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return Failed("cannot start ghostscript: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    StartChild(program.c_str(), argv.data(), envp, folder_name.c_str(), input.get(), output.get(),
               report_write.get(), limits);
  }
  ::setpgid(pid, pid);  // as the child does, so the group exists whichever runs first
  report_write.Close();
  int exec_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &exec_error, sizeof exec_error);
  } while (got < 0 && errno == EINTR);

  const auto deadline = start + std::chrono::duration<double>(seconds);
  auto pause = std::chrono::milliseconds(1);
  bool timed_out = false;
  while (true) {
    siginfo_t info{};
    const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (waited < 0 && errno != EINTR) break;
    if (waited == 0 && info.si_pid == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  // Whatever it started in its group goes with it; the group cannot be reused while the child
  // is not yet reaped.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (got == sizeof exec_error) {
    return Failed("cannot run ghostscript (" + program + "): " + std::strerror(exec_error));
  }
  if (timed_out) {
    return {Error::kTimedOut, "ghostscript ran past its limit of " +
                                  std::to_string(static_cast<long>(seconds)) + " seconds"};
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU || signal == SIGKILL) {
      return {Error::kTimedOut, "ghostscript ran past its CPU time limit"};
    }
    return Failed("ghostscript was ended by signal " + std::to_string(signal) + ": " +
                  LogTail(log));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failed("ghostscript failed (exit status " + std::to_string(WEXITSTATUS(status)) +
                  "): " + LogTail(log));
  }
  return Status::Ok();
}

std::string PageFileName(std::uint64_t page) {
  std::string number = std::to_string(page);
  if (number.size() < 5) number.insert(0, 5 - number.size(), '0');
  return "page-" + number + ".tif";
}

}  // namespace

PrivateFolder::~PrivateFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Status PrivateFolder::Create(const fs::path& parent) {
  std::error_code error;
  // Absolute, as the converter runs inside it with it as its temporary folder.
  const fs::path base =
      fs::absolute(parent.empty() ? fs::temp_directory_path(error) : parent, error);
  if (error) return {Error::kIo, "no folder to work in: " + error.message()};
  std::string pattern = (base / "casfax-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700
    return {Error::kIo,
            "cannot make a work folder in " + base.string() + ": " + std::strerror(errno)};
  }
  path_ = pattern;
  return Status::Ok();
}

Status WriteNewFile(const fs::path& path, std::span<const std::byte> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  auto failed = [&path] {
    return Status{Error::kIo, path.string() + ": cannot write: " + std::strerror(errno)};
  };
  if (fd < 0) return failed();
  FileDescriptor file(fd);
  const std::byte* at = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed();
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  file.Close();
  return Status::Ok();
}

Status RenderThroughGhostscript(const fs::path& input, const RenderOptions& options,
                                const PageSink& sink) {
  const std::optional<std::string> program = FindProgram(options.ghostscript);
  if (!program) {
    return Failed("ghostscript is not installed (no program \"" + options.ghostscript.string() +
                  "\" to run)");
  }
  PrivateFolder folder;
  if (Status s = folder.Create(options.work_folder); !s.ok()) return s;
  std::error_code error;
  const fs::path document = fs::absolute(input, error);
  if (error) return {Error::kIo, input.string() + ": " + error.message()};
  const bool fine = options.resolution == Resolution::kFine;
  const std::vector<std::string> arguments = {
      *program, "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-dNOINTERPOLATE", "-sDEVICE=tiffg4",
      fine ? "-r204x196" : "-r204x98",
      options.paper == PaperSize::kA4 ? "-sPAPERSIZE=a4" : "-sPAPERSIZE=letter", "-dFIXEDMEDIA",
      "-dPDFFitPage", "-dPSFitPage",
      // One page past the limit is enough to tell that a document has too many.
      "-dLastPage=" + std::to_string(static_cast<std::uint64_t>(options.max_pages) + 1),
      // Relative to the folder it runs in, so no '%' in the folder's name can be taken as a
      // page-number field.
      "-sOutputFile=page-%05d.tif",
      // -f: the next argument is the file to read, whatever it begins with.
      "-f", document.string()};
  const fs::path log = folder.path() / "ghostscript.log";
  if (Status s = Run(*program, arguments, folder.path(), log, options); !s.ok()) return s;

  std::uint64_t pages = 0;
  while (fs::exists(folder.path() / PageFileName(pages + 1), error)) ++pages;
  if (pages == 0) return Failed("ghostscript made no pages: " + LogTail(log));
  if (pages > options.max_pages) {
    return {Error::kTooLarge,
            "the document has more than " + std::to_string(options.max_pages) + " pages"};
  }
  for (std::uint64_t page = 1; page <= pages; ++page) {
    const fs::path file = folder.path() / PageFileName(page);
    if (Status s = fax::ReadTiff(file, options, sink); !s.ok()) return s;
    fs::remove(file, error);
  }
  return Status::Ok();
}

}  // namespace casfax::fax::detail
