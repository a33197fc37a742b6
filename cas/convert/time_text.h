// Reading the fields of the "hh:mm:ss" text that host::FormatTime writes.
#ifndef CASFAX_CAS_CONVERT_TIME_TEXT_H_
#define CASFAX_CAS_CONVERT_TIME_TEXT_H_

#include <cstddef>
#include <string_view>

#include "casfax.h"

namespace casfax::convert {

// Where each field of the time text starts.
inline constexpr std::size_t kHoursAt = 0;
inline constexpr std::size_t kMinutesAt = 3;
inline constexpr std::size_t kSecondsAt = 6;

// The decimal number in the two characters at text[at], read up to the first non-digit, so a
// pair that is not a number reads as far as it goes ("7x" is 7, "  " is 0).
constexpr ULONG DecimalPair(std::string_view text, std::size_t at) {
  ULONG value = 0;
  for (std::size_t i = at; i < at + 2 && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + static_cast<ULONG>(text[i] - '0');
  }
  return value;
}

}  // namespace casfax::convert

#endif  // CASFAX_CAS_CONVERT_TIME_TEXT_H_
