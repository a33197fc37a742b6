// Running an outside program as a child process: an argument vector and no shell, the
// environment given and nothing else, standard input /dev/null, no descriptor of this process but
// the output ones, resource limits, and a process group of its own that is ended as a whole when
// the program ends or runs past its time.
//
// Between fork and exec the child makes only async-signal-safe calls: the program starting it
// may have other threads.
#ifndef CASFAX_OS_CHILD_H_
#define CASFAX_OS_CHILD_H_

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casfax::os {

// The program a name means, as an absolute path: a name with a slash as given, a bare name the
// first on PATH (skipping empty entries; /usr/local/bin:/usr/bin:/bin when PATH is unset). Only
// a regular file this process may execute counts; nullopt when there is none.
std::optional<std::string> FindProgram(std::string_view name);

// The disk space the files in `folder` and its subfolders take (allocated blocks, so a sparse
// file counts what it holds); links are not followed. What cannot be read counts nothing.
std::uintmax_t DiskUse(const std::filesystem::path& folder);

// Resource limits set in the child before exec; each one left out stays as this process has it.
// A limit is never raised past the hard limit this process already has.
struct ChildLimits {
  std::optional<rlimit> cpu;         // CPU seconds (SIGXCPU at the soft limit, SIGKILL at the hard)
  std::optional<rlimit> memory;      // address space, bytes
  std::optional<rlimit> file_size;   // the largest file it may write, bytes
  std::optional<rlimit> open_files;  // descriptors
  std::optional<rlimit> core;        // core file size, bytes
};

// The same soft and hard limit.
constexpr rlimit Limit(rlim_t value) { return {value, value}; }

struct ChildCommand {
  std::string program;                   // absolute path (FindProgram)
  std::vector<std::string> arguments;    // its argument vector, the program's name first
  std::vector<std::string> environment;  // its whole environment, "NAME=value" each
  std::filesystem::path folder;          // the folder it runs in; empty: this process's
  int output = STDERR_FILENO;            // becomes its standard output
  int errors = STDERR_FILENO;            // becomes its standard error
  ChildLimits limits;
  std::chrono::steady_clock::duration time_limit{};  // wall clock from its start: set it
};

// Why a child did not start: the step that failed and its errno.
struct StartFailure {
  enum class Step { kPrepare, kFork, kExec } step = Step::kPrepare;
  int error = 0;
};

// A child process started from a ChildCommand. Whatever happens, it and its group are ended and
// reaped by the time the object goes: no process outlives its owner or its time.
class Child {
 public:
  // Starts the program; it returns once the program runs (or failed to). nullopt, with `failure`
  // saying why, when the child could not be made or its program not executed.
  static std::optional<Child> Start(const ChildCommand& command, StartFailure& failure);

  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Whether it has ended, without waiting: once it has, the rest of its group is killed, it is
  // reaped and its wait status (waitpid's) returned. Past its time limit the whole group is
  // killed first (timed_out() then holds). nullopt while it runs within its time.
  std::optional<int> Poll();
  // Waits until it ends or its time runs out, then as Poll; returns its wait status. A `bound`
  // given is asked between looks whether the child is still within it (what it wrote so far,
  // say): once it says no, the whole group is killed (out_of_bounds() then holds).
  int Wait(const std::function<bool()>& bound = {});
  // Whether it was ended for running past its time limit.
  bool timed_out() const { return timed_out_; }
  // Whether Wait ended it for leaving its bound.
  bool out_of_bounds() const { return out_of_bounds_; }
  // When its time runs out.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  pid_t pid() const { return pid_; }

 private:
  Child(pid_t pid, std::chrono::steady_clock::time_point deadline)
      : pid_(pid), deadline_(deadline) {}
  int EndGroup();

  pid_t pid_ = -1;  // -1 once reaped
  std::chrono::steady_clock::time_point deadline_;
  bool timed_out_ = false;
  bool out_of_bounds_ = false;
  std::optional<int> status_;
};

}  // namespace casfax::os

#endif  // CASFAX_OS_CHILD_H_
