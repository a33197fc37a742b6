// A watch on a spool for the changes other processes make to it: the journal of changed control
// files in the spool's root, the task folder, and the calls folder where a call's session
// publishes its result. A program waiting for the line polls its descriptor.
#ifndef CASFAX_MANAGERS_EMBEDDED_CHANGE_WATCH_H_
#define CASFAX_MANAGERS_EMBEDDED_CHANGE_WATCH_H_

#include <filesystem>

#include "os/fd.h"

namespace casfax::manager::detail {

class ChangeWatch {
 public:
  // Throws std::system_error when the spool cannot be watched.
  explicit ChangeWatch(const std::filesystem::path& spool);

  // Readable while changes wait to be read.
  int descriptor() const { return fd_.get(); }
  // Reads every change waiting, so that the descriptor is readable again only at the next one.
  void Drain();

 private:
  os::Fd fd_;
};

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_CHANGE_WATCH_H_
