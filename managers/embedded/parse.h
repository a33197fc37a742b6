// Reading what a caller submits: a task control file (function 01h) or a single-file submission
// record (function 15h). Both arrive as untrusted bytes: every length, offset and count is checked
// against the bytes there are, every text against its field, before anything is used.
#ifndef CASFAX_MANAGERS_EMBEDDED_PARSE_H_
#define CASFAX_MANAGERS_EMBEDDED_PARSE_H_

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "managers/embedded/codec.h"

namespace casfax::manager::detail {

// A task as the manager keeps it: the control record's header (its CoverText array unused), the
// cover text without its terminating NUL, and one transfer record per file. Fields the manager
// owns are zero.
struct TaskImage {
  ControlRecord header{};
  std::string cover;
  std::vector<FileTransferRecord> files;
};

// A task control file. Refusals: BadControlFile for a malformed file, UnknownTaskType for an
// event type this manager does not run, BadPhoneNumber, NoFileToSend for no file or an empty path.
Result<TaskImage> ParseControlFile(std::span<const std::byte> bytes);

// A single-file submission record of `bytes.size()` bytes (its cover text may end early). The
// same refusals as a control file; the file's type follows the extension of its path.
Result<TaskImage> ParseSendOne(std::span<const std::byte> bytes);

// A control file the manager wrote itself (any event type), for reading the spool back. Only the
// structure is checked.
Result<TaskImage> ParseStored(std::span<const std::byte> bytes);

// The bytes of a control file: header, cover text with its NUL when there is one, records.
std::vector<std::byte> Serialize(const TaskImage& task);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_PARSE_H_
