// Storing caller texts into the fixed text fields of the manager's records, and clipping.
//
// Every text field the library fills is one of two kinds: NUL-terminated (at most n - 1
// characters, trailing blanks of what is kept dropped, the rest of the field NUL) or blank-padded
// (cut to n characters or padded with blanks). These two stores are the only way the library
// writes a caller's text into a field, so every field of every record follows the same rule.
#ifndef CASFAX_CAS_SUBMIT_FIELDS_H_
#define CASFAX_CAS_SUBMIT_FIELDS_H_

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace casfax::fields {

// text without its trailing blanks (20h only: a NUL or any other character ends the clipping).
constexpr std::string_view ClipTrailingBlanks(std::string_view text) {
  const std::size_t last = text.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string_view{} : text.substr(0, last + 1);
}

// The length of bytes after clipping trailing blanks.
inline std::size_t ClippedLength(std::span<const std::byte> bytes) {
  return ClipTrailingBlanks({reinterpret_cast<const char*>(bytes.data()), bytes.size()}).size();
}

// Both stores move rather than copy, so a text taken from the field itself (a host passing
// G_SENDONE.FilePath back, say) is stored as it stands.

// Stores text into a NUL-terminated field: keeps at most field.size() - 1 characters, drops the
// trailing blanks of what is kept and fills the rest of the field with NULs. An empty text
// leaves the field empty (all NUL). A NUL inside text is copied like any other character.
constexpr void StoreTerminated(std::span<char> field, std::string_view text) {
  if (field.empty()) return;
  const std::string_view kept =
      ClipTrailingBlanks(text.substr(0, std::min(text.size(), field.size() - 1)));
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

}  // namespace casfax::fields

#endif  // CASFAX_CAS_SUBMIT_FIELDS_H_
