// What the parts of the fax component share among themselves and show nobody else: a bilevel
// image of any size (a decoded PCX or a dithered photo before it is fitted to a page), placing
// such an image on pages, and drawing text in the baked-in monospaced font.
#ifndef CASFAX_FAX_INTERNAL_H_
#define CASFAX_FAX_INTERNAL_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "casfax_fax.h"

namespace casfax::fax::detail {

// A bilevel image of any size: rows of `width` pixels packed as in Page (MSB leftmost, 1 = black),
// each row (width + 7) / 8 bytes. `x_dpi` / `y_dpi` are what the file says, 0 when it says nothing.
struct Bitmap {
  int width = 0;
  int height = 0;
  int x_dpi = 0;
  int y_dpi = 0;
  std::vector<std::uint8_t> bits;
  int stride() const { return (width + 7) / 8; }
  bool Black(int x, int y) const {
    return (bits[static_cast<std::size_t>(y) * stride() + (x >> 3)] >> (7 - (x & 7))) & 1;
  }
};

// Decodes one PCX image (1, 2, 4 or 8 bits per pixel, 1 to 4 planes, with its palette) and
// reduces it to black and white. Refuses (kTooLarge) a header claiming more than `max_pixels`
// before decoding anything; kBadDocument for a broken header or data.
Status DecodePcx(std::span<const std::byte> pcx, std::uint64_t max_pixels, Bitmap& out);

// Places an image on pages of the given resolution: scaled down to the page width when wider
// (never up), centred when narrower, rows scaled from the image's vertical resolution to the
// page's, and cut into as many pages as its length needs.
Status PlaceOnPages(const Bitmap& image, const RenderOptions& options, const PageSink& sink);

// The baked-in monospaced font: draws `text` (one character cell per byte, shown as the text
// rules show it) starting at pixel (x, top) in cells of `columns` across the page width.
void DrawText(Page& page, int x, int top, std::string_view text, const TextLayout& layout);
// Height of one text line in rows at the page's resolution for this layout.
int LineRows(Resolution resolution, const TextLayout& layout);

}  // namespace casfax::fax::detail

#endif  // CASFAX_FAX_INTERNAL_H_
