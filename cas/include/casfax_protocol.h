// casfax protocol words: the values a CAS fax manager and its callers agree on beyond the records
// of casfax.h (queues, event and file statuses, file types, the sizes of the manager's areas and
// the limits of what it takes), and the one way a text goes into, and comes out of, a record's
// fixed text field. The library, the embedded manager and the casfax tool all use these.
#ifndef CASFAX_CASFAX_PROTOCOL_H_
#define CASFAX_CASFAX_PROTOCOL_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "casfax.h"

namespace casfax::protocol {

// Queue selectors: which of the manager's three queues a request names.
enum Queue : BYTE { kTaskQueue = 0, kReceiveQueue = 1, kLogQueue = 2 };
inline constexpr int kQueueCount = 3;

// Event statuses a control record's EventStatus holds; a negative status is the CAS error the
// event ended with.
inline constexpr SHORT kStatusDone = 0;
inline constexpr SHORT kStatusWaiting = 1;
inline constexpr SHORT kStatusDialled = 2;
inline constexpr SHORT kStatusSending = 3;
inline constexpr SHORT kStatusReceiving = 4;
inline constexpr SHORT kStatusAborted = 5;

// File statuses of a file transfer record's FileStatus.
inline constexpr BYTE kFileUntouched = 0;
inline constexpr BYTE kFileOpened = 1;
inline constexpr BYTE kFileMoved = 2;
inline constexpr BYTE kFileDeleted = 3;
inline constexpr BYTE kFileNotReceived = 4;

// File types of a file transfer record's FileType.
inline constexpr BYTE kTypeText = 0;
inline constexpr BYTE kTypePcx = 1;
inline constexpr BYTE kTypeDcx = 2;

// Sizes: a control file's header (the control record up to its cover text), one file transfer
// record, and the areas functions 10h (status), 0Eh (external data) and 12h (hardware) fill.
inline constexpr std::size_t kControlHeaderSize = offsetof(ControlRecord, CoverText);
inline constexpr std::size_t kFileRecordSize = sizeof(FileTransferRecord);
inline constexpr std::size_t kStatusAreaSize = 512;
inline constexpr std::size_t kExternalDataSize = 256;
inline constexpr std::size_t kHardwareStatusSize = 128;

// Limits: the highest event handle, the most files of an event (a control file counts them in a
// signed word), the largest file and the largest fax (all its files) a manager takes.
inline constexpr USHORT kMaxHandle = 0x7FFF;
inline constexpr std::size_t kMaxFiles = 0x7FFF;
inline constexpr std::uintmax_t kMaxFileBytes = 64 * 1024 * 1024;
inline constexpr std::uintmax_t kMaxFaxBytes = 256 * 1024 * 1024;

// Text limits of the record fields callers fill: each field's size less its NUL (a station id
// is the RemoteCsid field's).
inline constexpr std::size_t kMaxPhoneLength = sizeof(ControlRecord::Phone) - 1;
inline constexpr std::size_t kMaxNameLength = sizeof(ControlRecord::DestName) - 1;
inline constexpr std::size_t kMaxTagLength = sizeof(ControlRecord::AppTag) - 1;
inline constexpr std::size_t kMaxCsidLength = sizeof(ControlRecord::RemoteCsid) - 1;
static_assert(kMaxPhoneLength == 46 && kMaxNameLength == 31 &&
              sizeof(ControlRecord::SenderName) - 1 == kMaxNameLength && kMaxCsidLength == 20);

// ---------------------------------------------------------------------------------------------
// Text fields. A NUL-terminated field of n bytes holds at most n - 1 characters and NULs after
// them; a blank-padded field holds n characters, blanks after the text.

// text without its trailing blanks (20h only: a NUL or any other character ends the clipping).
constexpr std::string_view ClipTrailingBlanks(std::string_view text) {
  const std::size_t last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// The length of bytes after clipping trailing blanks.
inline std::size_t ClippedLength(std::span<const std::byte> bytes) {
  return ClipTrailingBlanks({reinterpret_cast<const char*>(bytes.data()), bytes.size()}).size();
}

// The stores move rather than copy, so a text taken from the field itself (a host passing
// G_SENDONE.FilePath back, say) is stored as it stands.

// Stores a caller's text into a NUL-terminated field: at most field.size() - 1 characters, the
// trailing blanks of what is kept dropped, NULs after it. A NUL inside text is copied like any
// other character.
constexpr void StoreTerminated(std::span<char> field, std::string_view text) {
  if (field.empty()) return;
  const std::string_view kept =
      ClipTrailingBlanks(text.substr(0, std::min(text.size(), field.size() - 1)));
  std::char_traits<char>::move(field.data(), kept.data(), kept.size());
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(kept.size()), field.end(), '\0');
}

// Stores a text exactly as it is into a NUL-terminated field (blanks kept): at most
// field.size() - 1 characters, NULs after them. What a manager records of what it was given (a
// far end's station id, a path) goes in so.
constexpr void StoreVerbatim(std::span<char> field, std::string_view text) {
  if (field.empty()) return;
  const std::string_view kept = text.substr(0, std::min(text.size(), field.size() - 1));
  std::char_traits<char>::move(field.data(), kept.data(), kept.size());
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(kept.size()), field.end(), '\0');
}

// Stores text into a blank-padded field: its first field.size() characters, padded with blanks.
constexpr void StorePadded(std::span<char> field, std::string_view text) {
  const std::string_view kept = text.substr(0, std::min(text.size(), field.size()));
  std::char_traits<char>::move(field.data(), kept.data(), kept.size());
  std::fill(field.begin() + static_cast<std::ptrdiff_t>(kept.size()), field.end(), ' ');
}

// The text of a NUL-terminated field, up to its first NUL (the whole field when it has none).
constexpr std::string_view TerminatedText(std::span<const char> field) {
  const auto nul = std::find(field.begin(), field.end(), '\0');
  return {field.data(), static_cast<std::size_t>(nul - field.begin())};
}

// The text of a NUL-terminated field read strictly: up to its NUL; nullopt when it holds none
// (a record that is not what it claims).
constexpr std::optional<std::string_view> FieldText(std::span<const char> field) {
  const auto nul = std::find(field.begin(), field.end(), '\0');
  if (nul == field.end()) return std::nullopt;
  return std::string_view(field.data(), static_cast<std::size_t>(nul - field.begin()));
}

}  // namespace casfax::protocol

#endif  // CASFAX_CASFAX_PROTOCOL_H_
