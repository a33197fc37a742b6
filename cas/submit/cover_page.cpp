// Cover page layout: the caller's text cut into the manager's cover text form of up to 36 lines
// of 80 bytes, 78 characters each followed by CR LF, the last line ending in NUL NUL. The same
// layout goes into both submission records.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "casfax.h"
#include "casfax_protocol.h"

namespace casfax {
namespace {

constexpr std::size_t kLineLength = 80;
constexpr std::size_t kLineCount = sizeof(G_ECF.CoverText) / kLineLength;
constexpr std::size_t kLineText = kLineLength - 2;  // the last two bytes hold the line end

static_assert(sizeof(G_ECF.CoverText) == sizeof(G_SENDONE.CoverText));
static_assert(kLineCount * kLineLength == sizeof(G_ECF.CoverText));

}  // namespace

BYTE FAXSETCVRPGE(BYTE flag, std::optional<std::string_view> text) {
  G_SENDONE.CoverFlag = flag;
  G_ECF.CoverFlag = flag;
  if (flag != 1) return 1;
  if (!text) {
    G_SENDONE.CoverFlag = 0;
    G_ECF.CoverFlag = 0;
    return 0;
  }

  // A clipped length that is a multiple of 80 gets one more line than it fills, so the end
  // mark always has a line of its own. A text too long for the area is cut to its 36 lines.
  const std::string_view clipped = protocol::ClipTrailingBlanks(*text);
  const std::size_t lines = std::min(clipped.size() / kLineLength + 1, kLineCount);

  char* const area = G_ECF.CoverText;
  protocol::StorePadded(G_ECF.CoverText, clipped);
  for (std::size_t i = 0; i < lines; ++i) {
    char* const line_end = area + i * kLineLength + kLineText;
    const bool last = i + 1 == lines;
    line_end[0] = last ? '\0' : '\r';
    line_end[1] = last ? '\0' : '\n';
  }
  std::copy(std::begin(G_ECF.CoverText), std::end(G_ECF.CoverText), G_SENDONE.CoverText);
  return 1;
}

}  // namespace casfax
