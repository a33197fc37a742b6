// Writing files so that a crash or a failure leaves no partial file behind: a new file made
// exclusively, and a file published whole by one rename.
#ifndef CASFAX_OS_ATOMIC_WRITE_H_
#define CASFAX_OS_ATOMIC_WRITE_H_

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>

#include "os/fd.h"

namespace casfax::os {

// A name inside an open folder (AT_FDCWD: the working folder, or an absolute name).
struct FolderEntry {
  int folder;
  const char* name;
};

struct WriteOptions {
  mode_t mode = 0600;       // the new file's mode, less the umask
  bool exact_mode = false;  // set the mode past the umask as well
  bool sync = false;        // its data reaches the disk before the call returns
};

// Writes `bytes` to a new file `file`, made exclusively: a name that exists (a link planted
// there included) fails with EEXIST and is left alone. On any failure the new file is removed.
// Returns the error of the step that failed, none on success.
std::error_code WriteNewFile(FolderEntry file, std::span<const std::byte> bytes,
                             const WriteOptions& options);

// Publishes `bytes` as `target`, whole or not at all: writes them to the new file `temporary` as
// WriteNewFile does, runs `before_rename` (what must reach the disk or the record of the change
// before the new file is seen), renames the temporary over `target` and, with options.sync,
// syncs target's folder (an open folder then, not AT_FDCWD) so that the rename itself lasts. When a
// step before the rename fails or `before_rename` throws, the temporary is removed and `target` is
// untouched; the error or the exception comes back to the caller.
std::error_code WriteAtomic(FolderEntry temporary, FolderEntry target,
                            std::span<const std::byte> bytes, const WriteOptions& options,
                            const std::function<void()>& before_rename = {});

// Makes `file` afresh for reading and writing: whatever has the name is removed first (a link
// planted there is removed, never followed), then the file is created exclusively and given
// `mode` past the umask before anything is written, so it never has another mode. The
// descriptor, or none with errno set.
Fd CreateFresh(FolderEntry file, mode_t mode);

// A name through which a library that opens files by name reaches the open file `fd` and nothing
// else (/proc/self/fd/<fd>): opening it opens that file again, wherever it is linked.
std::filesystem::path DescriptorPath(int fd);

}  // namespace casfax::os

#endif  // CASFAX_OS_ATOMIC_WRITE_H_
