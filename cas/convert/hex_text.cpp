// Hexadecimal text conversions for host applications. Both work in unsigned 32-bit arithmetic:
// reading keeps the low 32 bits of every step, writing shifts zeros in, so a negative value is
// written in its 32-bit form and every text written reads back to the same value.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "casfax.h"
#include "casfax_protocol.h"

namespace casfax {
namespace {

constexpr std::size_t kTextLength = 16;
constexpr std::string_view kDigits = "0123456789ABCDEF";
constexpr BYTE kNotADigit = 0xFF;

// The value of every character code as a hexadecimal digit, kNotADigit for all but 0-9, A-F, a-f.
constexpr std::array<BYTE, 256> kDigitValues = [] {
  std::array<BYTE, 256> values{};
  values.fill(kNotADigit);
  for (std::size_t c = '0'; c <= '9'; ++c) values[c] = static_cast<BYTE>(c - '0');
  for (std::size_t c = 'A'; c <= 'F'; ++c) values[c] = static_cast<BYTE>(c - 'A' + 10);
  for (std::size_t c = 'a'; c <= 'f'; ++c) values[c] = static_cast<BYTE>(c - 'a' + 10);
  return values;
}();

// The length of the first 16 characters of text without their trailing blanks. A full work text
// is looked at eight characters at a time: the highest byte that differs from a blank in the
// little-endian load of a half is its last non-blank character.
std::size_t ClippedWorkLength(std::string_view text) {
  static_assert(std::endian::native == std::endian::little);
  if (text.size() >= kTextLength) {
    constexpr std::uint64_t kBlanks = 0x2020202020202020;
    std::uint64_t low;
    std::uint64_t high;
    std::memcpy(&low, text.data(), sizeof low);
    std::memcpy(&high, text.data() + sizeof low, sizeof high);
    if ((high ^= kBlanks) != 0) return 16 - static_cast<std::size_t>(std::countl_zero(high)) / 8;
    if ((low ^= kBlanks) != 0) return 8 - static_cast<std::size_t>(std::countl_zero(low)) / 8;
    return 0;
  }
  return protocol::ClipTrailingBlanks(text).size();
}

}  // namespace

LONG CVTHEX2NUM(std::string_view text) {
  // Only the first 16 characters count, and blanks after the last other character do not: the
  // scan multiplies before it looks, so a non-digit ends it one multiplication later.
  const std::size_t length = ClippedWorkLength(text);
  ULONG value = 0;
  for (std::size_t i = 0; i < length; ++i) {
    value <<= 4;
    const BYTE digit = kDigitValues[static_cast<unsigned char>(text[i])];
    if (digit == kNotADigit) break;
    value |= digit;
  }
  return static_cast<LONG>(value);
}

std::array<char, 16> CVTNUM2HEX(LONG value) {
  // Shifting zeros in, the digits end when the value does: a value needs one digit per 4 bits
  // up to its highest set bit, so no leading zero is written and 0 writes no digit at all.
  auto v = static_cast<ULONG>(value);
  const auto digits = static_cast<std::size_t>(std::bit_width(v) + 3) / 4;
  std::array<char, kTextLength> text;
  text.fill(' ');
  for (std::size_t p = digits; p > 0; --p, v >>= 4) text[p - 1] = kDigits[v & 0xF];
  return text;
}

}  // namespace casfax
