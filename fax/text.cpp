// Text pages: counting and rendering a text by the layout rules (text_layout.h), drawing lines in
// the baked-in font, and the header line a fax end prints over a page.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include "fax/font/baked_font.h"
#include "fax/internal.h"
#include "fax/text_layout.h"

namespace casfax::fax {
namespace detail {
namespace {

double LinesPerInch(Resolution resolution) {
  return (resolution == Resolution::kFine ? 7.7 : 3.85) * 25.4;
}

const BakedFont& FontFor(Resolution resolution, const TextLayout& layout) {
  return BakedFontFor(layout.columns > 80, resolution);
}

const BakedGlyph* FindGlyph(const BakedFont& font, char32_t code) {
  const auto found = std::lower_bound(
      font.glyphs.begin(), font.glyphs.end(), code,
      [](const BakedGlyph& glyph, char32_t wanted) { return glyph.code < wanted; });
  return found != font.glyphs.end() && found->code == code ? &*found : nullptr;
}

// The glyph a character shows as: controls as their boxed byte, what the font lacks as the
// replacement character.
const BakedGlyph& VisibleGlyph(const BakedFont& font, char32_t code) {
  if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) code += kHexBoxBase;
  if (const BakedGlyph* glyph = FindGlyph(font, code)) return *glyph;
  return *FindGlyph(font, 0xFFFD);
}

// ORs a glyph into the page with its cell's top-left corner at (x, y), cut at the page's edges.
void Blit(Page& page, int x, int y, const BakedFont& font, const BakedGlyph& glyph) {
  const int stride = (glyph.width + 7) / 8;
  const int left = x + glyph.left;
  const bool inside = left >= 0 && left + glyph.width <= kPageWidth;
  const int shift = left & 7;
  const std::uint8_t* source = font.bits + glyph.offset;
  for (int r = 0; r < glyph.height; ++r, source += stride) {
    const int row = y + glyph.top + r;
    if (row < 0 || row >= page.rows) continue;
    std::uint8_t* target = page.Row(row);
    if (inside) {
      const int first = left >> 3;
      for (int i = 0; i < stride; ++i) {
        target[first + i] |= static_cast<std::uint8_t>(source[i] >> shift);
        if (shift != 0 && first + i + 1 < kRowBytes) {
          target[first + i + 1] |= static_cast<std::uint8_t>(source[i] << (8 - shift));
        }
      }
    } else {
      for (int c = 0; c < glyph.width; ++c) {
        const int column = left + c;
        if (column >= 0 && column < kPageWidth && ((source[c >> 3] >> (7 - (c & 7))) & 1)) {
          page.SetBlack(column, row);
        }
      }
    }
  }
}

// Where the lines of a text page go.
struct TextGeometry {
  int paper_rows;
  int line_rows;
  int top;       // rows above the first line
  int left;      // pixels left of the first column
  int font_top;  // rows from a line's top to its font cell's top
  int cell_width;
  std::uint64_t max_rows;  // longest page the pixel limit allows
};

TextGeometry GeometryFor(const RenderOptions& options) {
  const TextLayout& layout = options.text;
  const BakedFont& font = FontFor(options.resolution, layout);
  TextGeometry geometry{};
  geometry.paper_rows = PageRows(options.resolution, options.paper);
  geometry.line_rows = LineRows(options.resolution, layout);
  geometry.left = TextLeft(layout);
  geometry.cell_width = font.cell_width;
  geometry.font_top = (geometry.line_rows - font.cell_height) / 2;
  // A quarter inch above the text, less when that would push a full page of lines off the
  // paper; pages longer than the paper (form feeds alone, or more lines than fit) get it whole.
  const int margin = static_cast<int>(LinesPerInch(options.resolution) / 4);
  const std::int64_t slack =
      geometry.paper_rows - static_cast<std::int64_t>(layout.lines_per_page) * geometry.line_rows;
  geometry.top = layout.lines_per_page > 0 && slack >= 0
                     ? static_cast<int>(std::min<std::int64_t>(slack / 2, margin))
                     : margin;
  // The pixel limit bounds only pages longer than the paper.
  geometry.max_rows = std::clamp<std::uint64_t>(options.max_image_pixels / kPageWidth,
                                                geometry.paper_rows, INT32_MAX / kRowBytes);
  return geometry;
}

// Rows a page with `lines` lines needs: full paper length, or the lines with a margin below as
// large as the one above.
std::uint64_t RowsFor(const TextGeometry& geometry, std::uint64_t lines) {
  return std::max<std::uint64_t>(geometry.paper_rows,
                                 2ull * geometry.top + lines * geometry.line_rows);
}

// A walk that only counts: the pages (stopping past `limit`) and the most lines on one.
struct TextSurvey {
  std::uint64_t limit;
  std::uint64_t pages = 0;
  std::int64_t most_lines = 0;
  bool PageStart() { return ++pages <= limit; }
  bool Cell(std::int64_t line, int, char32_t) {
    most_lines = std::max(most_lines, line + 1);
    return true;
  }
  bool PageEnd(std::int64_t lines) {
    most_lines = std::max(most_lines, lines);
    return true;
  }
};

class TextPainter {
 public:
  TextPainter(const RenderOptions& options, const TextGeometry& geometry, const PageSink& sink)
      : options_(options),
        geometry_(geometry),
        font_(FontFor(options.resolution, options.text)),
        sink_(sink) {}
  bool PageStart() {
    page_ = Page(options_.resolution, geometry_.paper_rows);
    return true;
  }
  bool Cell(std::int64_t line, int column, char32_t code) {
    if (code == ' ') return true;
    Grow(line + 1);
    Blit(page_, geometry_.left + column * geometry_.cell_width,
         geometry_.top + static_cast<int>(line) * geometry_.line_rows + geometry_.font_top, font_,
         VisibleGlyph(font_, code));
    return true;
  }
  bool PageEnd(std::int64_t lines) {
    Grow(lines);
    status_ = sink_(page_);
    return status_.ok();
  }
  Status& status() { return status_; }

 private:
  // Lines are within the survey's bound, so the rows fit an int.
  void Grow(std::int64_t lines) {
    const auto rows = static_cast<int>(RowsFor(geometry_, static_cast<std::uint64_t>(lines)));
    if (rows <= page_.rows) return;
    page_.bits.resize(static_cast<std::size_t>(rows) * kRowBytes, 0);
    page_.rows = rows;
  }

  const RenderOptions& options_;
  const TextGeometry& geometry_;
  const BakedFont& font_;
  const PageSink& sink_;
  Page page_;
  Status status_;
};

}  // namespace

int LineRows(Resolution resolution, const TextLayout& layout) {
  return std::max(1,
                  static_cast<int>(LinesPerInch(resolution) / std::max(1, layout.lines_per_inch)));
}

int TextLeft(const TextLayout& layout) {
  const int cell_width = FontFor(Resolution::kFine, layout).cell_width;
  return std::max(0, (kPageWidth - std::clamp(layout.columns, 1, kPageWidth) * cell_width) / 2);
}

void DrawText(Page& page, int x, int top, std::string_view text, const TextLayout& layout) {
  const BakedFont& font = FontFor(page.resolution, layout);
  const int font_top = top + (LineRows(page.resolution, layout) - font.cell_height) / 2;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(text.data()),
                                         text.size());
  for (std::size_t at = 0; at < bytes.size() && x < kPageWidth; x += font.cell_width) {
    const char32_t code = NextCharacter(bytes, at);
    if (code != ' ') Blit(page, x, font_top, font, VisibleGlyph(font, code));
  }
}

Status RenderText(std::span<const std::byte> text, const RenderOptions& options,
                  const PageSink& sink) {
  const TextGeometry geometry = GeometryFor(options);
  // A first walk, so that a text too large is refused before any page.
  TextSurvey survey{options.max_pages};
  if (!WalkText(text, options.text, survey) || options.max_pages == 0) {
    return {Error::kTooLarge,
            "the text makes more than " + std::to_string(options.max_pages) + " pages"};
  }
  if (RowsFor(geometry, static_cast<std::uint64_t>(survey.most_lines)) > geometry.max_rows) {
    return {Error::kTooLarge, "a page of the text has " + std::to_string(survey.most_lines) +
                                  " lines, longer than a page may be"};
  }
  TextPainter painter(options, geometry, sink);
  if (survey.pages == 0) {
    // An empty text is one empty page.
    if (!painter.PageStart() || !painter.PageEnd(0)) return std::move(painter.status());
    return Status::Ok();
  }
  if (!WalkText(text, options.text, painter)) return std::move(painter.status());
  return Status::Ok();
}

}  // namespace detail

TextLayout TextLayoutFor(int text_size) {
  if (text_size == 1) return {132, 8, 88};
  return {80, 6, 66};
}

TextLayout TextLayoutFor(int text_size, int page_eighths) {
  TextLayout layout = TextLayoutFor(text_size);
  layout.lines_per_page = std::max(1, page_eighths * layout.lines_per_inch / 8);
  return layout;
}

std::uint64_t CountTextPages(std::span<const std::byte> text, const TextLayout& layout,
                             std::uint64_t limit) {
  detail::TextSurvey survey{limit};
  if (!detail::WalkText(text, layout, survey)) return limit + 1;
  return std::max<std::uint64_t>(survey.pages, 1);
}

std::string HeaderText(std::string_view format, const HeaderFields& fields) {
  const std::pair<std::string_view, std::string> values[] = {
      {"@DATE@", detail::FormatLocalSeconds(fields.time, "%Y-%m-%d")},
      {"@TIME@", detail::FormatLocalSeconds(fields.time, "%H:%M")},
      {"@ID@", fields.id},
      {"@NAME@", fields.name},
      {"@NUMBER@", fields.number},
      {"@TO@", fields.to}};
  std::string text;
  for (std::size_t at = 0; at < format.size();) {
    const auto field = std::find_if(std::begin(values), std::end(values), [&](const auto& value) {
      return format.substr(at).starts_with(value.first);
    });
    if (field == std::end(values)) {
      text += format[at++];
      continue;
    }
    text += field->second;
    at += field->first.size();
  }
  return text;
}

int HeaderRows(Resolution resolution) { return detail::LineRows(resolution, TextLayoutFor(1)); }

void StampHeader(Page& page, std::string_view text) {
  if (!detail::CheckPage(page).ok()) return;
  const TextLayout layout = TextLayoutFor(1);
  const int band = std::min(page.rows, HeaderRows(page.resolution));
  std::fill_n(page.bits.begin(), static_cast<std::ptrdiff_t>(band) * kRowBytes, 0);
  detail::DrawText(page, detail::TextLeft(layout), 0, text, layout);
}

}  // namespace casfax::fax
