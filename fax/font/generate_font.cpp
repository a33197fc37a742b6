// Build-time generator of the baked-in font: rasterises a monospaced TrueType font with FreeType
// at the cell sizes text pages use and writes the bitmaps as a C++ source the library compiles,
// so the library needs no font file and no FreeType when it runs.
//
//   generate_font FONT.ttf OUTPUT.cpp
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr char32_t kHexBoxBase = 0x110000;

// What text pages show: ASCII, Latin-1 and Latin Extended-A, the punctuation, symbols, box
// drawing and block elements common in plain text, and the replacement character (for characters
// the font lacks). Bytes that are no character get boxed hexadecimal glyphs of their own.
constexpr std::pair<char32_t, char32_t> kRanges[] = {
    {0x20, 0x7E},     {0xA0, 0x17F},    {0x2010, 0x2027}, {0x2030, 0x203A}, {0x20AC, 0x20AC},
    {0x2122, 0x2122}, {0x2190, 0x2195}, {0x2500, 0x259F}, {0x25A0, 0x25CF}, {0xFFFD, 0xFFFD},
};

struct Face {
  const char* name;
  int cell_width;
  int cell_height;
  double lines_per_mm;
};

// Cells: 80 columns of 20 pixels or 132 of 12 across the 1728-pixel line (8 pixels per mm), one
// line of 6 or 8 per inch high, at fine (7.7 lines per mm) or standard (3.85) resolution.
constexpr Face kFaces[] = {
    {"kWideFine", 20, 32, 7.7},
    {"kWideStandard", 20, 16, 3.85},
    {"kNarrowFine", 12, 24, 7.7},
    {"kNarrowStandard", 12, 12, 3.85},
};

struct Glyph {
  char32_t code = 0;
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rows;  // (width + 7) / 8 bytes a row
};

// A canvas one cell large plus a cell's margin on each side, cropped to its ink afterwards.
class Canvas {
 public:
  Canvas(int cell_width, int cell_height)
      : margin_x_(cell_width),
        margin_y_(cell_height),
        width_(3 * cell_width),
        height_(3 * cell_height),
        pixels_(static_cast<std::size_t>(width_ * height_)) {}
  void Set(int x, int y) {
    x += margin_x_;
    y += margin_y_;
    if (x >= 0 && x < width_ && y >= 0 && y < height_) pixels_[y * width_ + x] = 1;
  }
  void Blit(const FT_Bitmap& bitmap, int left, int top) {
    for (unsigned r = 0; r < bitmap.rows; ++r) {
      const unsigned char* row = bitmap.buffer + static_cast<long>(r) * bitmap.pitch;
      for (unsigned c = 0; c < bitmap.width; ++c) {
        if ((row[c >> 3] >> (7 - (c & 7))) & 1)
          Set(left + static_cast<int>(c), top + static_cast<int>(r));
      }
    }
  }
  Glyph Crop(char32_t code) const {
    Glyph glyph;
    glyph.code = code;
    int x0 = width_, y0 = height_, x1 = -1, y1 = -1;
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        if (!pixels_[y * width_ + x]) continue;
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
    }
    if (x1 < 0) return glyph;
    glyph.left = x0 - margin_x_;
    glyph.top = y0 - margin_y_;
    glyph.width = x1 - x0 + 1;
    glyph.height = y1 - y0 + 1;
    const int stride = (glyph.width + 7) / 8;
    glyph.rows.assign(static_cast<std::size_t>(stride * glyph.height), 0);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        if (pixels_[y * width_ + x]) {
          glyph.rows[(y - y0) * stride + (x - x0) / 8] |=
              static_cast<std::uint8_t>(0x80 >> ((x - x0) & 7));
        }
      }
    }
    return glyph;
  }

 private:
  int margin_x_, margin_y_, width_, height_;
  std::vector<std::uint8_t> pixels_;
};

[[noreturn]] void Fail(const std::string& what) {
  std::cerr << "generate_font: " << what << "\n";
  std::exit(1);
}

// Sizes the face so its advance is `advance` pixels across, squeezed vertically as the
// resolution's lines per mm are to the 8 pixels per mm across.
void SizeFace(FT_Face face, double advance, double lines_per_mm) {
  if (FT_Load_Char(face, 'M', FT_LOAD_NO_SCALE)) Fail("the font has no M");
  const double em_x = advance * face->units_per_EM / static_cast<double>(face->glyph->advance.x);
  FT_Size_RequestRec request{};
  request.type = FT_SIZE_REQUEST_TYPE_NOMINAL;
  request.width = std::lround(em_x * 64);
  request.height = std::lround(em_x * lines_per_mm / 8.0 * 64);
  if (FT_Request_Size(face, &request)) Fail("cannot size the font");
}

void Draw(FT_Face face, char32_t code, Canvas& canvas, int pen_x, int baseline) {
  if (FT_Load_Char(face, code, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO | FT_LOAD_MONOCHROME)) {
    Fail("cannot render U+" + std::to_string(static_cast<unsigned>(code)));
  }
  canvas.Blit(face->glyph->bitmap, pen_x + face->glyph->bitmap_left,
              baseline - face->glyph->bitmap_top);
}

std::vector<Glyph> RenderFace(FT_Face face, const Face& face_size) {
  std::vector<Glyph> glyphs;
  SizeFace(face, face_size.cell_width, face_size.lines_per_mm);
  // The baseline sits so that capitals and descenders share the cell as a printer's line does.
  const int baseline = static_cast<int>(std::lround(face_size.cell_height * 0.76));
  for (const auto& [first, last] : kRanges) {
    for (char32_t code = first; code <= last; ++code) {
      if (FT_Get_Char_Index(face, code) == 0) continue;
      Canvas canvas(face_size.cell_width, face_size.cell_height);
      Draw(face, code, canvas, 0, baseline);
      glyphs.push_back(canvas.Crop(code));
    }
  }
  // Boxed hexadecimal bytes: a frame the height of a capital plus descender, two digits inside.
  SizeFace(face, (face_size.cell_width - 2) / 2.0, face_size.lines_per_mm);
  const int box_top = std::max(0, static_cast<int>(std::lround(face_size.cell_height * 0.06)));
  const int box_bottom = face_size.cell_height - 1 - box_top;
  const int digit_baseline =
      (box_top + box_bottom) / 2 + static_cast<int>(face->size->metrics.ascender / 64 / 3);
  for (unsigned byte = 0; byte < 256; ++byte) {
    Canvas canvas(face_size.cell_width, face_size.cell_height);
    for (int x = 0; x < face_size.cell_width; ++x)
      canvas.Set(x, box_top), canvas.Set(x, box_bottom);
    for (int y = box_top; y <= box_bottom; ++y)
      canvas.Set(0, y), canvas.Set(face_size.cell_width - 1, y);
    const char* digits = "0123456789ABCDEF";
    const int half = (face_size.cell_width - 2) / 2;
    Draw(face, static_cast<unsigned char>(digits[byte >> 4]), canvas, 1, digit_baseline);
    Draw(face, static_cast<unsigned char>(digits[byte & 15]), canvas, 1 + half, digit_baseline);
    glyphs.push_back(canvas.Crop(kHexBoxBase + byte));
  }
  return glyphs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: generate_font FONT.ttf OUTPUT.cpp");
  FT_Library library;
  if (FT_Init_FreeType(&library)) Fail("cannot start FreeType");
  FT_Face face;
  if (FT_New_Face(library, argv[1], 0, &face)) Fail(std::string("cannot open ") + argv[1]);
  if (!FT_IS_FIXED_WIDTH(face)) Fail(std::string(argv[1]) + " is not monospaced");

  std::string out;
  out += "// Generated by fax/font/generate_font.cpp from " + std::string(argv[1]) +
         "; do not edit.\n#include \"fax/font/baked_font.h\"\n\nnamespace casfax::fax::detail {\n"
         "namespace {\n\n";
  char line[160];
  for (const Face& face_size : kFaces) {
    const std::vector<Glyph> glyphs = RenderFace(face, face_size);
    std::vector<std::uint8_t> bits;
    out += std::string("constexpr BakedGlyph ") + face_size.name + "Glyphs[] = {\n";
    for (const Glyph& g : glyphs) {
      if (g.left < -128 || g.left > 127 || g.top < -128 || g.top > 127 || g.width > 255 ||
          g.height > 255) {
        Fail("a glyph does not fit its record");
      }
      std::snprintf(line, sizeof line, "    {0x%X, %d, %d, %d, %d, %zu},\n",
                    static_cast<unsigned>(g.code), g.left, g.top, g.width, g.height, bits.size());
      out += line;
      bits.insert(bits.end(), g.rows.begin(), g.rows.end());
    }
    out += "};\n";
    out += std::string("constexpr std::uint8_t ") + face_size.name + "Bits[] = {";
    for (std::size_t i = 0; i < bits.size(); ++i) {
      std::snprintf(line, sizeof line, "%s0x%02X,", i % 16 == 0 ? "\n    " : " ", bits[i]);
      out += line;
    }
    out += "\n};\n\n";
  }
  out += "}  // namespace\n\nconst BakedFont& BakedFontFor(bool narrow, Resolution resolution) {\n";
  for (const Face& face_size : kFaces) {
    std::snprintf(line, sizeof line, "  static const BakedFont %s{%d, %d, %sGlyphs, %sBits};\n",
                  face_size.name, face_size.cell_width, face_size.cell_height, face_size.name,
                  face_size.name);
    out += line;
  }
  out +=
      "  const bool fine = resolution == Resolution::kFine;\n"
      "  if (narrow) return fine ? kNarrowFine : kNarrowStandard;\n"
      "  return fine ? kWideFine : kWideStandard;\n}\n\n}  // namespace casfax::fax::detail\n";

  FT_Done_Face(face);
  FT_Done_FreeType(library);
  const std::string temporary = std::string(argv[2]) + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file.flush()) Fail(std::string("cannot write ") + temporary);
  }
  if (std::rename(temporary.c_str(), argv[2]) != 0) Fail(std::string("cannot write ") + argv[2]);
  return 0;
}
