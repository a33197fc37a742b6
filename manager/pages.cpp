// Page counting for the simulated line. Text pages follow a printer's rules: a line wraps at the
// page width, a page ends after its last line or at a form feed, and a form feed that would leave
// an empty page (at the start, twice in a row, at the end) adds none.
#include "manager/pages.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace casfax::manager::detail {
namespace {

// Works out a page count from the bytes in memory, choosing the method by the record's FileType.
// One PCX header check serves both single images and each page a DCX table points to, while other
// types go through a layout that tracks line and column. Two helpers map names to types and types
// to extensions, with text as the fallback.
constexpr std::uint32_t kDcxMagic = 987654321;
constexpr std::size_t kDcxMaxPages = 1023;
constexpr std::size_t kPcxHeaderSize = 128;
constexpr unsigned kMaxPages = 0xFFFF;

bool IsPcxHeader(std::span<const std::byte> data, std::size_t at) {
  // Comparing first keeps the subtraction from wrapping when a DCX entry points past the end.
  if (at > data.size() || data.size() - at < kPcxHeaderSize) return false;
  auto byte = [&](std::size_t i) { return std::to_integer<unsigned>(data[at + i]); };
  const unsigned bits = byte(3);
  return byte(0) == 0x0A && byte(1) <= 5 && byte(2) == 1 &&
         (bits == 1 || bits == 2 || bits == 4 || bits == 8) &&
         Read16(data, at + 8) >= Read16(data, at + 4) && Read16(data, at + 10) >= Read16(data, at + 6);
}

Result<USHORT> DcxPages(std::span<const std::byte> data) {
  if (data.size() < 8 || Read32(data, 0) != kDcxMagic) return CasError::BadPcxHeader;
  std::size_t pages = 0;
  // The table starts after the magic and ends at a zero entry, the page limit or the end of the
  // data: entries at 4 and 8 with a zero at 12 make 2 pages.
  for (std::size_t at = 4; pages < kDcxMaxPages && at + 4 <= data.size(); at += 4, ++pages) {
    const std::uint32_t offset = Read32(data, at);
    if (offset == 0) break;
    if (!IsPcxHeader(data, offset)) return CasError::BadPcxHeader;
  }
  if (pages == 0) return CasError::BadPcxHeader;
  return static_cast<USHORT>(pages);
}

Result<USHORT> TextPages(const FileTransferRecord& layout, std::span<const std::byte> data) {
  const bool wide = layout.TextSize == 1;
  const unsigned columns = wide ? 132 : 80;
  const unsigned lines_per_inch = wide ? 8 : 6;
  unsigned lines_per_page = wide ? 88 : 66;  // 11 inches
  if (layout.PageOpt60 == 0xFF) {
    lines_per_page = 0;  // form feeds alone cut pages
  } else if (layout.PageOpt60 >= 1 && layout.PageOpt60 <= 0x7F) {
    // 8 inches and 4 eighths are 68 eighths, or 51 lines at 6 per inch. PageOpt60 values of 0 and
    // 0x80 to 0xFE keep the 11-inch default.
    const unsigned eighths = layout.PageOpt60 * 8u + layout.PageOpt5F;
    lines_per_page = std::max(1u, eighths * lines_per_inch / 8);
  }
  unsigned pages = 0;
  bool open = false;
  unsigned line = 0;
  unsigned column = 0;
  auto open_page = [&] {
    if (!open) {
      open = true;
      ++pages;
      line = 0;
      column = 0;
    }
  };
  auto next_line = [&] {
    column = 0;
    // Counting before comparing means a limit of 0 is not met by the first line, which leaves page
    // ends to form feeds.
    if (++line == lines_per_page) open = false;
  };
  for (const std::byte b : data) {
    const char c = static_cast<char>(b);
    if (c == '\f') {
      open = false;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      open_page();
      next_line();
    } else {
      open_page();
      // Wrapping waits for the next character, so 80 characters and a newline take one line, not
      // two. The wrap may close the page, hence the second open_page.
      if (column == columns) {
        next_line();
        open_page();
      }
      // Clipped so the equality test above still sees a full line: at 132 columns, a tab from 130
      // would otherwise land on 136.
      column = c == '\t' ? std::min(columns, (column / 8 + 1) * 8) : column + 1;
    }
    if (pages > kMaxPages) return CasError::InvalidParameter;
  }
  // Empty text, or form feeds alone, still counts as one page.
  return static_cast<USHORT>(std::max(pages, 1u));
}

}  // namespace

Result<USHORT> CountPages(const FileTransferRecord& layout, std::span<const std::byte> data) {
  switch (layout.FileType) {
    case kTypePcx:
      if (!IsPcxHeader(data, 0)) return CasError::BadPcxHeader;
      return USHORT{1};
    case kTypeDcx:
      return DcxPages(data);
    default:
      return TextPages(layout, data);
  }
}

BYTE TypeFromName(std::string_view name) {
  if (name.size() < 4 || name[name.size() - 4] != '.') return kTypeText;
  std::string ext;
  for (const char c : name.substr(name.size() - 3)) {
    ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (ext == "pcx") return kTypePcx;
  if (ext == "dcx") return kTypeDcx;
  return kTypeText;
}

std::string_view ExtensionOf(BYTE file_type) {
  switch (file_type) {
    case kTypePcx: return "pcx";
    case kTypeDcx: return "dcx";
    default: return "txt";
  }
}

}  // namespace casfax::manager::detail
