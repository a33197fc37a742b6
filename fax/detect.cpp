// Telling a document's format from its first bytes. Formats are known by their signatures where
// the format puts them; text is whatever is left that has no NUL and few other control bytes. A
// PDF may have a little junk before its "%PDF-" (readers accept it within the first 1024 bytes):
// such a file is a PDF when the junk is binary, and otherwise a text that is tried as a PDF
// first (a letter may quote a PDF header).
#include <algorithm>
#include <string_view>

#include "casfax_fax.h"
#include "fax/documents.h"

namespace casfax::fax {
namespace {
using namespace std::string_view_literals;

constexpr std::size_t kPdfSearch = 1024;

bool StartsWith(std::span<const std::byte> head, std::string_view magic) {
  return head.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), head.begin(),
                    [](char m, std::byte b) { return static_cast<std::byte>(m) == b; });
}

unsigned At(std::span<const std::byte> head, std::size_t i) {
  return std::to_integer<unsigned>(head[i]);
}

bool IsPcx(std::span<const std::byte> head) {
  if (head.size() < 4) return false;
  const unsigned bits = At(head, 3);
  return At(head, 0) == 0x0A && At(head, 1) <= 5 && At(head, 2) == 1 &&
         (bits == 1 || bits == 2 || bits == 4 || bits == 8);
}

bool LooksLikeText(std::span<const std::byte> head) {
  std::size_t controls = 0;
  for (const std::byte b : head) {
    const unsigned c = std::to_integer<unsigned>(b);
    if (c == 0) return false;
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f') ++controls;
  }
  return controls * 20 <= head.size();  // at most one byte in twenty
}

}  // namespace

namespace detail {

// "%PDF-" and the digit of a version, after the start and within what readers search.
bool HasLatePdfHeader(std::span<const std::byte> head) {
  const std::string_view text(reinterpret_cast<const char*>(head.data()),
                              std::min(head.size(), kPdfSearch));
  for (auto at = text.find("%PDF-", 1); at != std::string_view::npos;
       at = text.find("%PDF-", at + 1)) {
    if (at + 5 < text.size() && text[at + 5] >= '1' && text[at + 5] <= '9') return true;
  }
  return false;
}

}  // namespace detail

Format DetectFormat(std::span<const std::byte> head) {
  if (StartsWith(head, "\xB1\x68\xDE\x3A"sv)) return Format::kDcx;  // 987654321, little-endian
  if (IsPcx(head)) return Format::kPcx;
  if (StartsWith(head, "II*\0"sv) || StartsWith(head, "MM\0*"sv)) return Format::kTiff;
  if (StartsWith(head, "\x89PNG\r\n\x1A\n"sv)) return Format::kPng;
  if (StartsWith(head, "\xFF\xD8\xFF"sv)) return Format::kJpeg;
  if (StartsWith(head, "%PDF-"sv)) return Format::kPdf;
  if (StartsWith(head, "%!"sv) || StartsWith(head, "\xC5\xD0\xD3\xC6"sv)) {  // DOS EPS
    return Format::kPostScript;
  }
  if (LooksLikeText(head)) return Format::kText;
  if (detail::HasLatePdfHeader(head)) return Format::kPdf;
  return Format::kUnknown;
}

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::kText:
      return "text";
    case Format::kPcx:
      return "PCX";
    case Format::kDcx:
      return "DCX";
    case Format::kTiff:
      return "TIFF";
    case Format::kPng:
      return "PNG";
    case Format::kJpeg:
      return "JPEG";
    case Format::kPdf:
      return "PDF";
    case Format::kPostScript:
      return "PostScript";
    case Format::kUnknown:
      break;
  }
  return "unknown";
}

}  // namespace casfax::fax
