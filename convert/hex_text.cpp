// Hexadecimal text conversions for host applications. Both work in unsigned 32-bit arithmetic:
// reading keeps the low 32 bits of every step, writing shifts zeros in, so a negative value is
// written in its 32-bit form and every text written reads back to the same value.
#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "casfax.h"
#include "submit/fields.h"

namespace casfax {
namespace {

constexpr std::size_t kTextLength = 16;
constexpr std::string_view kDigits = "0123456789ABCDEF";

// The value of a hexadecimal digit, or -1 for any other character.
constexpr int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

LONG CVTHEX2NUM(std::string_view text) {
  // Only the first 16 characters count, and blanks after the last other character do not: the
  // scan multiplies before it looks, so a non-digit ends it one multiplication later.
  const std::string_view work =
      fields::ClipTrailingBlanks(text.substr(0, std::min(text.size(), kTextLength)));
  ULONG value = 0;
  for (const char c : work) {
    value <<= 4;
    const int digit = DigitValue(c);
    if (digit < 0) break;
    value |= static_cast<ULONG>(digit);
  }
  return static_cast<LONG>(value);
}

std::array<char, 16> CVTNUM2HEX(LONG value) {
  // The digits come from the right; the last one written is never 0 because the loop stops as
  // soon as the shifted value is 0, so no leading zero appears (and 0 writes no digit at all).
  std::array<char, 8> digits{};
  std::size_t first = digits.size();
  for (auto v = static_cast<ULONG>(value); v != 0; v >>= 4) digits[--first] = kDigits[v & 0xF];

  std::array<char, kTextLength> text;
  text.fill(' ');
  std::copy(digits.begin() + static_cast<std::ptrdiff_t>(first), digits.end(), text.begin());
  return text;
}

}  // namespace casfax
