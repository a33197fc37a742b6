// The handler only records the signal and makes a descriptor readable; a thread of the
// Interruption's own then ends the converters, which a handler may not do (it runs inside
// whatever the thread it interrupted was doing).
#include "tools/casfax/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "tools/casfax/formats.h"

namespace casfax::tool {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> received{0};
std::atomic<int> raised_fd{-1};  // the eventfd the handler writes; -1 while none is held

extern "C" void OnSignal(int signal) {
  const int saved = errno;
  received.store(signal);
  if (const int fd = raised_fd.load(); fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

// Ends the process group of every child of this process that leads a group of its own: the
// converters the manager started, and notify commands, each of which os::Child puts in a group
// of its own.
void EndChildGroups() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  const long self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // Read with read(2): a process that ends meanwhile makes the read fail, which a stream
    // would throw from.
    const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
    const os::Fd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char text[512];
    const ssize_t got = stat ? ::read(stat.get(), text, sizeof text - 1) : -1;
    if (got <= 0) continue;
    const std::string line(text, static_cast<std::size_t>(got));
    // "pid (name) state ppid pgrp ...": the name may hold blanks and parentheses.
    const std::size_t close = line.rfind(')');
    char state = 0;
    long parent = 0, group = 0;
    if (close == std::string::npos ||
        std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) {
      continue;
    }
    if (parent == self && group == pid) ::kill(static_cast<pid_t>(-pid), SIGKILL);
  }
  ::closedir(proc);
}

}  // namespace

Interruption::Interruption() {
  received.store(0);
  os::Fd raised(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  int ends[2] = {-1, -1};
  if (!raised || ::pipe2(ends, O_CLOEXEC) != 0) {
    throw ToolError("cannot prepare for signals: " + std::generic_category().message(errno));
  }
  os::Fd stop_read(ends[0]);
  stop_.Reset(ends[1]);
  raised_fd.store(raised.Release());
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], nullptr, &saved_[i]);
    if (kSignals[i] == SIGHUP && saved_[i].sa_handler == SIG_IGN) continue;
    ::sigaction(kSignals[i], &action, nullptr);
  }
  watcher_ = std::thread([stop = std::move(stop_read)] {
    for (bool raised_once = false;;) {
      pollfd waits[2] = {{stop.get(), POLLIN, 0}, {raised_fd.load(), POLLIN, 0}};
      // Once raised, a converter started later (for the next document) is ended as it comes.
      const int ready = ::poll(waits, raised_once ? 1 : 2, raised_once ? 20 : -1);
      if (ready < 0 && errno != EINTR) return;
      if (waits[0].revents != 0) return;
      if (raised_once || waits[1].revents != 0) {
        raised_once = true;
        EndChildGroups();
      }
    }
  });
}

Interruption::~Interruption() {
  stop_.Reset();
  watcher_.join();
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &saved_[i], nullptr);
  }
  ::close(raised_fd.exchange(-1));
}

int Interruption::Received() { return received.load(); }

int Interruption::Descriptor() { return raised_fd.load(); }

}  // namespace casfax::tool
