// The one walk through a text that cuts it into lines and pages. Counting a text's pages and
// rendering them both follow it, so the two always agree. The rules are TextLayout's in
// casfax_fax.h: a character arriving at column == columns wraps the line first; a tab moves to
// the next multiple of 8, at most to the line's end; CR returns to column 0 (what follows is
// printed over the line); LF ends the line; a page closes after lines_per_page lines or at a form
// feed, and a form feed on no open page adds none. A page opens with the first character or line
// end that arrives while none is open. Every other character -- a valid UTF-8 sequence, or else
// one byte -- takes one cell, whether printable or not.
#ifndef CASFAX_FAX_TEXT_LAYOUT_H_
#define CASFAX_FAX_TEXT_LAYOUT_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "casfax_fax.h"
#include "fax/font/baked_font.h"

namespace casfax::fax::detail {

// The character at text[at], advancing `at` past it: the code point of a valid UTF-8 sequence
// (shortest form, no surrogate, at most 10FFFFh), a byte below 80h as itself, and any other byte
// as kHexBoxBase + byte. `at` must be below text.size().
inline char32_t NextCharacter(std::span<const std::byte> text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return std::to_integer<unsigned>(text[i]); };
  const unsigned lead = byte(at);
  ++at;
  if (lead < 0x80) return lead;
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return kHexBoxBase + lead;
  }
  const std::size_t start = at - 1;
  if (text.size() - start < length) return kHexBoxBase + lead;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned next = byte(start + i);
    if ((next & 0xC0) != 0x80) return kHexBoxBase + lead;
    code = code << 6 | (next & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return kHexBoxBase + lead;
  }
  at = start + length;
  return code;
}

// Walks `text` by the rules above, telling `visitor`:
//   bool PageStart()               a page opens
//   bool Cell(std::int64_t line, int column, char32_t)
//                                  a character lands in a cell of the open page
//   bool PageEnd(std::int64_t lines)
//                                  the open page closes with `lines` lines on it, counting a
//                                  last line that has had characters
// Any of them returns false to stop the walk. Returns whether the walk reached the text's end.
// A text that opens no page (empty, or form feeds and CRs alone) is one empty page to callers.
template <typename Visitor>
bool WalkText(std::span<const std::byte> text, const TextLayout& layout, Visitor& visitor) {
  const int columns = std::max(1, layout.columns);
  const int lines_per_page = std::max(0, layout.lines_per_page);
  bool open = false;
  std::int64_t line = 0;  // a page of form feeds alone may have more lines than an int holds
  int column = 0;
  bool line_used = false;  // the current line has had a character, so it counts when a page ends
  const auto open_page = [&] {
    if (open) return true;
    open = true;
    line = 0;
    column = 0;
    line_used = false;
    return visitor.PageStart();
  };
  const auto close_page = [&](std::int64_t lines) {
    open = false;
    return visitor.PageEnd(lines);
  };
  const auto next_line = [&] {
    column = 0;
    line_used = false;
    return ++line != lines_per_page || close_page(line);
  };
  for (std::size_t at = 0; at < text.size();) {
    const char32_t c = NextCharacter(text, at);
    if (c == '\f') {
      if (open && !close_page(line + (line_used ? 1 : 0))) return false;
    } else if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      if (!open_page() || !next_line()) return false;
    } else {
      if (!open_page()) return false;
      if (column == columns && (!next_line() || !open_page())) return false;
      line_used = true;
      if (c == '\t') {
        column = std::min(columns, (column / 8 + 1) * 8);
      } else {
        if (!visitor.Cell(line, column, c)) return false;
        ++column;
      }
    }
  }
  return !open || close_page(line + (line_used ? 1 : 0));
}

}  // namespace casfax::fax::detail

#endif  // CASFAX_FAX_TEXT_LAYOUT_H_
