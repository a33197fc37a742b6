/*
 * Creates files inside folders given by descriptor and replaces a target in one step. WriteAtomic
 * has WriteNewFile fill a temporary entry, runs the caller's hook, then renames it over the
 * target; a failure up to the rename removes the temporary and leaves the target as it was.
 */
#include "os/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "os/fd.h"

namespace casfax::os {
namespace {

std::error_code Errno(int error = errno) { return {error, std::generic_category()}; }

std::error_code WriteAll(int fd, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno();
    // A write of zero bytes sets no errno, so EIO stands in and the loop cannot spin.
    if (n == 0) return Errno(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

std::error_code WriteNewFile(FolderEntry file, std::span<const std::byte> bytes,
                             const WriteOptions& options) {
  Fd fd(::openat(file.folder, file.name,
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, options.mode));
  if (!fd) return Errno();
  std::error_code error;
  // The umask may have taken bits from the mode given to openat; fchmod is not subject to it.
  if (options.exact_mode && ::fchmod(fd.get(), options.mode) != 0) error = Errno();
  if (!error) error = WriteAll(fd.get(), bytes);
  if (!error && options.sync && ::fdatasync(fd.get()) != 0) error = Errno();
  // Close runs whatever happened before, but its error is reported only when there is no earlier
  // one.
  if (const int closed = fd.Close(); !error && closed != 0) error = Errno(closed);
  if (error) ::unlinkat(file.folder, file.name, 0);
  return error;
}

std::error_code WriteAtomic(FolderEntry temporary, FolderEntry target,
                            std::span<const std::byte> bytes, const WriteOptions& options,
                            const std::function<void()>& before_rename) {
  if (std::error_code error = WriteNewFile(temporary, bytes, options)) return error;
  if (before_rename) {
    try {
      before_rename();
    } catch (...) {
      ::unlinkat(temporary.folder, temporary.name, 0);
      throw;
    }
  }
  if (::renameat(temporary.folder, temporary.name, target.folder, target.name) != 0) {
    const std::error_code error = Errno();
    ::unlinkat(temporary.folder, temporary.name, 0);
    return error;
  }
  // Syncing the folder makes the rename itself durable. An error here comes after the target was
  // already replaced.
  if (options.sync && ::fsync(target.folder) != 0) return Errno();
  return {};
}

Fd CreateFresh(FolderEntry file, mode_t mode) {
  if (::unlinkat(file.folder, file.name, 0) != 0 && errno != ENOENT) return Fd();
  // The file starts with owner bits at most and gets its full mode from fchmod: 0644 opens as
  // 0600, then widens.
  Fd fd(::openat(file.folder, file.name,
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode & 0600));
  if (fd && ::fchmod(fd.get(), mode) != 0) {
    // Saved because unlinkat may overwrite errno, which the caller reads beside the empty Fd.
    const int error = errno;
    ::unlinkat(file.folder, file.name, 0);
    errno = error;
    return Fd();
  }
  return fd;
}

// The path works only while fd stays open, and only within this process.
std::filesystem::path DescriptorPath(int fd) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

}  // namespace casfax::os
