#include "os/fd.h"

#include <unistd.h>

#include <cerrno>

namespace casfax::os {

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  if (fd_ < 0) return 0;
  // Linux releases the descriptor whatever close reports, so it is never closed twice.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0 ? 0 : errno;
}

}  // namespace casfax::os
