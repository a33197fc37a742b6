// What sending shares beyond the send command: the private folder a submission's control file
// and copies go in, and the copy of a submitted file that a send made again starts from. Used
// by send, resend and the HTTP API.
#ifndef CASFAX_TOOLS_CASFAX_SUBMIT_H_
#define CASFAX_TOOLS_CASFAX_SUBMIT_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/private_folder.h"

namespace casfax::tool {

// A folder of the tool's own (mode 0700) in TMPDIR when that is absolute, else /tmp, whose
// names fit the manager's 80-byte path fields. Throws ToolError when none can be made.
os::PrivateFolder MakePrivateFolder();

// Copies the spool's copy `from` of a submitted file into `folder` as `name`, without following
// a link, regular files within the manager's size limit only; returns the copy's path. Throws
// ToolError when it cannot be read or written.
std::string CopySubmitted(const std::filesystem::path& from, const os::PrivateFolder& folder,
                          const std::string& name);

// An optional text as the FAX... functions take it.
inline std::optional<std::string_view> View(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_SUBMIT_H_
