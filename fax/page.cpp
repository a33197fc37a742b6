// Fax pages: the page image and the lengths of full pages.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "fax/internal.h"

namespace casfax::fax {

// Builds blank page bitmaps, converts paper sizes to rows and eighths of an inch, and formats
// times. The buffer is sized from the clamped member, not the parameter, so a negative count gives
// an empty page, which CheckPage rejects.
Page::Page(Resolution resolution, int rows)
    : resolution(resolution),
      rows(std::max(rows, 0)),
      bits(static_cast<std::size_t>(this->rows) * kRowBytes, 0) {}

int PageRows(Resolution resolution, PaperSize paper) {
  const double millimetres = paper == PaperSize::kA4       ? 297.0
                             : paper == PaperSize::kLetter ? 279.4
                                                           : 355.6;
  const double lines_per_mm = resolution == Resolution::kFine ? 7.7 : 3.85;
  // A4 at fine is 297 * 7.7 = 2286.9, which rounds to 2287 rows.
  return static_cast<int>(std::lround(millimetres * lines_per_mm));
}

int PaperEighths(PaperSize paper) {
  switch (paper) {
    case PaperSize::kLetter:
      return 88;
    case PaperSize::kLegal:
      return 112;
    case PaperSize::kA4:
      break;
  }
  // A4 is 297 / 25.4 * 8 = 93.5 eighths, rounded up.
  return 94;
}

std::optional<PaperSize> PaperOfEighths(int eighths) {
  for (const PaperSize paper : {PaperSize::kA4, PaperSize::kLetter, PaperSize::kLegal}) {
    // Only exact lengths match: 93 yields nullopt, not A4.
    if (PaperEighths(paper) == eighths) return paper;
  }
  return std::nullopt;
}

std::string detail::FormatLocalSeconds(std::int64_t seconds, const char* format) {
  const auto moment = static_cast<std::time_t>(seconds);
  std::tm fields{};
  gmtime_r(&moment, &fields);  // local seconds: the fields are the local time already
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, format, &fields);
  // strftime returns 0 when text and terminator exceed the buffer, giving an empty string.
  return std::string(text, length);
}

Status detail::CheckPage(const Page& page) {
  // Both fields can be changed separately, so they are compared before rows are indexed.
  if (page.rows <= 0 || page.bits.size() != static_cast<std::size_t>(page.rows) * kRowBytes) {
    return {Error::kBadDocument, "a page has no rows or its pixels do not match its rows"};
  }
  return Status::Ok();
}

}  // namespace casfax::fax
