// What the benchmarks share: a private temporary folder, dense text for fax pages, a serve of the
// built tool, and a manager that submits to a serve's spool.
#ifndef CASFAX_BENCH_SUPPORT_H_
#define CASFAX_BENCH_SUPPORT_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "casfax_fax.h"
#include "casfax_manager.h"

extern char** environ;

namespace casfax::bench {

// A fresh folder in the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "casfax-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Pseudo-random words of 1 to 9 letters filling every line of 80-column, 66-line pages, the same
// text for every run.
inline std::string DenseText(int pages) {
  const fax::TextLayout layout = fax::TextLayoutFor(0);
  std::string text;
  std::uint32_t state = 2463534242u;
  for (int line = 0; line < pages * layout.lines_per_page; ++line) {
    std::string row;
    while (true) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const std::size_t length = 1 + state % 9;
      if (row.size() + length + 1 > static_cast<std::size_t>(layout.columns)) break;
      for (std::size_t i = 0; i < length; ++i) {
        row += static_cast<char>('a' + (state >> (3 * i + 4)) % 26);
      }
      row += ' ';
    }
    text += row;
    text += '\n';
  }
  return text;
}

// `casfax --spool SPOOL --fast-line serve ARGS...` of the built tool (CASFAX_TOOL_PATH), with its
// standard error on a pipe this process reads line by line. Without the tool it starts nothing.
class Serve {
 public:
  explicit Serve(const std::filesystem::path& spool, std::vector<std::string> args = {}) {
#ifdef CASFAX_TOOL_PATH
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    args.insert(args.begin(),
                {CASFAX_TOOL_PATH, "--spool", spool.string(), "--fast-line", "serve"});
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    err_ = pipe_fds[0];
#else
    (void)spool;
    (void)args;
#endif
  }
  ~Serve() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;

  // The next line of its log holding `text`, read as soon as it is written; none at the end.
  std::optional<std::string> AwaitLine(const std::string& text) {
    for (;;) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.find(text) != std::string::npos) return line;
        continue;
      }
      char chunk[4096];
      const ssize_t n = ::read(err_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // User and system CPU seconds it has used.
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = 0;
  int err_ = -1;
  std::string buffer_;
};

// A manager of this process on the spool, for submitting; it makes no request by itself.
inline std::unique_ptr<manager::EmbeddedManager> Submitter(const std::filesystem::path& spool) {
  manager::Options options;
  options.spool = spool;
  options.flush = false;
  return std::make_unique<manager::EmbeddedManager>(options);
}

}  // namespace casfax::bench

#endif  // CASFAX_BENCH_SUPPORT_H_
