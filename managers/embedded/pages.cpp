// Between CAS records and fax pages. Text is counted by the fax pages component's own rules, the
// ones it renders by, so a counted and a rendered text always have the same pages.
#include "managers/embedded/pages.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "casfax_host.h"

namespace casfax::manager::detail {
namespace {

constexpr std::uint32_t kDcxMagic = 987654321;
constexpr std::size_t kDcxMaxPages = 1023;
constexpr std::size_t kPcxHeaderSize = 128;
// The largest count a USHORT holds; both rendering and text counting are limited by it, so page
// counts fit the record fields.
constexpr unsigned kMaxPages = 0xFFFF;
constexpr USHORT kDosNotEnoughMemory = 8;

// Tests whether a plausible PCX header starts at `at`; the image data behind it is not looked at.
// The last two comparisons want the window's right and bottom edges not to lie before its left and
// top ones; equal edges pass, since PCX edges are inclusive and describe a single column or row.
bool IsPcxHeader(std::span<const std::byte> data, std::size_t at) {
  // The order matters: only once `at` is known to lie within the data can the subtraction not wrap
  // around. An offset taken straight from a DCX table may be any 32-bit value.
  if (at > data.size() || data.size() - at < kPcxHeaderSize) return false;
  auto byte = [&](std::size_t i) { return std::to_integer<unsigned>(data[at + i]); };
  const unsigned bits = byte(3);
  return byte(0) == 0x0A && byte(1) <= 5 && byte(2) == 1 &&
         (bits == 1 || bits == 2 || bits == 4 || bits == 8) &&
         Read16(data, at + 8) >= Read16(data, at + 4) &&
         Read16(data, at + 10) >= Read16(data, at + 6);
}

Result<USHORT> DcxPages(std::span<const std::byte> data) {
  // Eight bytes are the magic and one table entry, the least that can name a page.
  if (data.size() < 8 || Read32(data, 0) != kDcxMagic) return CasError::BadPcxHeader;
  std::size_t pages = 0;
  // The table of 32-bit page offsets starts right after the magic and ends at a zero entry, at
  // 1023 pages or where the data ends. With offsets at 4 and 8 and a zero at 12, the count is 2.
  // One entry that does not lead to a PCX header refuses the whole file.
  for (std::size_t at = 4; pages < kDcxMaxPages && at + 4 <= data.size(); at += 4, ++pages) {
    const std::uint32_t offset = Read32(data, at);
    if (offset == 0) break;
    if (!IsPcxHeader(data, offset)) return CasError::BadPcxHeader;
  }
  if (pages == 0) return CasError::BadPcxHeader;
  return static_cast<USHORT>(pages);
}

}  // namespace

// A page length is counted in eighths of an inch: PageOpt60 = 8 with PageOpt5F = 4 gives 8 * 8 + 4
// = 68, or 8.5 inches. Values outside both branches, 0 among them, keep the default layout for the
// text size.
fax::TextLayout TextLayoutOf(const FileTransferRecord& layout) {
  fax::TextLayout text = fax::TextLayoutFor(layout.TextSize == 1 ? 1 : 0);
  if (layout.PageOpt60 == 0xFF) {
    text.lines_per_page = 0;  // form feeds alone cut pages
  } else if (layout.PageOpt60 >= 1 && layout.PageOpt60 <= 0x7F) {
    text =
        fax::TextLayoutFor(layout.TextSize == 1 ? 1 : 0, layout.PageOpt60 * 8 + layout.PageOpt5F);
  }
  return text;
}

fax::PaperSize PaperOf(const FileTransferRecord& layout, fax::PaperSize paper) {
  // FFh falls outside the range too, so a text cut by form feeds alone goes on the manager's own
  // paper.
  if (layout.PageOpt60 < 1 || layout.PageOpt60 > 0x7F) return paper;
  return fax::PaperOfEighths(layout.PageOpt60 * 8 + layout.PageOpt5F).value_or(paper);
}

fax::RenderOptions RenderOptionsFor(BYTE transfer_type, const Options& options) {
  fax::RenderOptions render;
  // Transfer type 0 alone is fine; every other value renders at standard resolution.
  render.resolution = transfer_type == 0 ? fax::Resolution::kFine : fax::Resolution::kStandard;
  render.paper = options.pages.paper;
  render.max_pages = kMaxPages;
  render.ghostscript = options.pages.ghostscript;
  render.converter_seconds = options.pages.converter_seconds;
  render.converter_memory = options.pages.converter_memory;
  return render;
}

SHORT DocumentError(const fax::Status& status, bool image) {
  switch (status.error) {
    case fax::Error::kNone:
      return 0;
    case fax::Error::kUnknownFormat:
      return Code(CasError::UnknownTaskType);
    case fax::Error::kTooLarge:
      return DosFailure(kDosNotEnoughMemory);
    case fax::Error::kTimedOut:
      return Code(CasError::BoardTimeout);
    // The caller's files are read before they are rendered: what fails is writing the pages.
    case fax::Error::kIo:
      return DosFailure(host::kDosDiskFull);
    case fax::Error::kBadDocument:
      // `image` matters for this error only: a broken document that is not an image shares the
      // default's code.
      if (image) return Code(CasError::BadPcxHeader);
      [[fallthrough]];
    default:
      return Code(CasError::UnexpectedEndOfFile);
  }
}

Result<USHORT> CountPages(const FileTransferRecord& layout, std::span<const std::byte> data) {
  switch (layout.FileType) {
    case kTypePcx:
      // A PCX file is one image and so one page; only its header is checked.
      if (!IsPcxHeader(data, 0)) return CasError::BadPcxHeader;
      return USHORT{1};
    case kTypeDcx:
      return DcxPages(data);
    default: {
      const std::uint64_t pages = fax::CountTextPages(data, TextLayoutOf(layout), kMaxPages);
      // Must come before the cast: 65536 pages would otherwise become 0.
      if (pages > kMaxPages) return CasError::InvalidParameter;
      return static_cast<USHORT>(pages);
    }
  }
}

BYTE TypeFromName(std::string_view name) {
  // Only a dot exactly four characters from the end counts. "A.PCX" is a PCX file in either case,
  // while "a.jpeg" has a 'j' in that place and is taken as text.
  if (name.size() < 4 || name[name.size() - 4] != '.') return kTypeText;
  std::string ext;
  for (const char c : name.substr(name.size() - 3)) {
    // std::tolower is undefined for negative values other than EOF, which a plain char above 7Fh
    // can be; hence the detour through unsigned char.
    ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (ext == "pcx") return kTypePcx;
  if (ext == "dcx") return kTypeDcx;
  return kTypeText;
}

std::string_view ExtensionOf(BYTE file_type) {
  switch (file_type) {
    case kTypePcx:
      return "pcx";
    case kTypeDcx:
      return "dcx";
    default:
      return "txt";
  }
}

}  // namespace casfax::manager::detail
