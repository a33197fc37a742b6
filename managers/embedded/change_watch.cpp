// The spool's change watch, an inotify descriptor on the three places another process's change
// shows: a write to the root (the journal), the task folder's files coming and going, and a
// session's result renamed into the calls folder.
#include "managers/embedded/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

namespace casfax::manager::detail {

namespace {

std::system_error WatchFailure(const std::filesystem::path& spool) {
  return std::system_error(errno, std::generic_category(),
                           "cannot watch the spool " + spool.string());
}

}  // namespace

ChangeWatch::ChangeWatch(const std::filesystem::path& spool)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (!fd_) throw WatchFailure(spool);
  constexpr std::uint32_t kWritten = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE;
  const bool watched =
      ::inotify_add_watch(fd_.get(), spool.c_str(), kWritten | IN_ONLYDIR) >= 0 &&
      ::inotify_add_watch(fd_.get(), (spool / "task").c_str(),
                          kWritten | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR) >= 0 &&
      ::inotify_add_watch(fd_.get(), (spool / "calls").c_str(), IN_MOVED_TO | IN_ONLYDIR) >= 0;
  if (!watched) throw WatchFailure(spool);
}

void ChangeWatch::Drain() {
  alignas(inotify_event) char buffer[16384];
  while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace casfax::manager::detail
