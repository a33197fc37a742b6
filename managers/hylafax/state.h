// The HylaFAX manager's local state folder: what the server does not keep for a CAS host.
//
//   handles          the CAS event handle of each server entry, one "HHHH KEY" line per handle
//                    given out, appended under an flock of the file, the last line of a handle
//                    or a key holding; KEY is "job-ID" (a job, in the send or done queue, which
//                    keeps its handle from one to the other) or "fax-NAME" (a received fax)
//   records/KEY.ctl  the control record as the host submitted it (with the page counts), or as
//                    this host keeps a received fax (file statuses, cover page read)
//   files/KEY/N.EXT  copies of the submitted files, N from 1 (0: the logo)
//   pages/KEY.tif    the pages that went to the server, or were fetched from it (TIFF Class F)
//   pages/KEY.dcx    a received fax's pages as DCX
//   held/KEY         a job the server keeps suspended, for a send time past its scheduler's
//                    horizon: "LOCAL-SECONDS GIVE-UP-MINUTES"
//   tmp/             files on their way in, renamed into place whole
//
// Every process using the folder sees the handles the others gave out.
#ifndef CASFAX_MANAGERS_HYLAFAX_STATE_H_
#define CASFAX_MANAGERS_HYLAFAX_STATE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "casfax.h"

namespace casfax::manager::hylafax {

class StateFolder {
 public:
  // Creates the folder (0700) and its subfolders where missing. Throws std::system_error.
  explicit StateFolder(std::filesystem::path root);
  ~StateFolder();
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The handle of each key, given out where a key has none: the next handle after the last one
  // given, passing over handles whose key `live` says is still on the server. 0 for a key that
  // gets none (all handles are in use). Throws std::system_error when the file cannot be written.
  std::vector<USHORT> HandlesFor(std::span<const std::string> keys,
                                 const std::function<bool(std::string_view key)>& live);
  // The key a handle stands for now; nullopt for a handle never given out.
  std::optional<std::string> KeyOf(USHORT handle);
  // The handle a key has, without giving one out.
  std::optional<USHORT> HandleOf(const std::string& key);

  std::filesystem::path RecordPath(std::string_view key) const;
  std::filesystem::path FilesFolder(std::string_view key) const;
  std::filesystem::path PagesPath(std::string_view key, std::string_view extension) const;
  // A job held past the scheduler's horizon: its send time and span to its last time to send.
  std::filesystem::path HeldPath(std::string_view key) const;
  // A fresh name in tmp/ with this extension.
  std::filesystem::path TemporaryPath(std::string_view extension) const;

  // Writes bytes into a file whole (through tmp/ and a rename). False on failure.
  bool WriteWhole(const std::filesystem::path& path, std::span<const std::byte> bytes) const;
  // A file's bytes; nullopt when it cannot be read.
  std::optional<std::vector<std::byte>> ReadWhole(const std::filesystem::path& path) const;
  // Removes everything the folder keeps for a key but its handle.
  void Forget(std::string_view key) const;

 private:
  // Reads the lines appended since the last look. The caller holds the file's lock, or reads
  // only whole lines.
  void CatchUp();

  std::filesystem::path root_;
  int handles_fd_ = -1;
  std::uint64_t read_ = 0;         // bytes of the handles file read so far
  std::string partial_;            // a line not yet ended
  USHORT last_ = 0;                // the last handle given out
  std::vector<std::string> keys_;  // by handle
  std::unordered_map<std::string, USHORT> handles_;
};

}  // namespace casfax::manager::hylafax

#endif  // CASFAX_MANAGERS_HYLAFAX_STATE_H_
