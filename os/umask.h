// The process's file creation mask set for a while: files created meanwhile get no permission
// it masks, from their first byte.
#ifndef CASFAX_OS_UMASK_H_
#define CASFAX_OS_UMASK_H_

#include <sys/stat.h>
#include <sys/types.h>

namespace casfax::os {

// Sets the mask while it lives, then puts back the one before. The mask belongs to the whole
// process: hold one only where no other thread creates files that depend on the mask.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

}  // namespace casfax::os

#endif  // CASFAX_OS_UMASK_H_
