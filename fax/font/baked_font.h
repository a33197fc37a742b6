// The monospaced font baked into the library at build time: glyph bitmaps rasterised from a
// TrueType font by the generator in this folder, one face for each cell size text is drawn in.
#ifndef CASFAX_FAX_FONT_BAKED_FONT_H_
#define CASFAX_FAX_FONT_BAKED_FONT_H_

#include <cstdint>
#include <span>

#include "casfax_fax.h"

namespace casfax::fax::detail {

// Codes from here up name the boxed hexadecimal glyph of byte (code - kHexBoxBase), shown for a
// byte that is no printable character. They lie past the last Unicode code point.
inline constexpr char32_t kHexBoxBase = 0x110000;

// One glyph's bitmap, placed relative to the top-left corner of its character cell. It may reach
// past the cell (an accent above a capital, a descender): drawing clips to the page, not the cell.
struct BakedGlyph {
  char32_t code;
  std::int8_t left;    // columns from the cell's left edge to the bitmap's
  std::int8_t top;     // rows from the cell's top to the bitmap's
  std::uint8_t width;  // pixels; rows are (width + 7) / 8 bytes, MSB leftmost, 1 = black
  std::uint8_t height;
  std::uint32_t offset;  // of the first row in BakedFont::bits
};

struct BakedFont {
  int cell_width;
  int cell_height;
  std::span<const BakedGlyph> glyphs;  // sorted by code
  const std::uint8_t* bits;
};

// The face for narrow cells (132 columns at 8 lines per inch) or wide ones (80 columns at 6),
// rasterised for the vertical resolution.
const BakedFont& BakedFontFor(bool narrow, Resolution resolution);

}  // namespace casfax::fax::detail

#endif  // CASFAX_FAX_FONT_BAKED_FONT_H_
