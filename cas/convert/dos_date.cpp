// Packed DOS date and time words from the host's date and time numbers. The fields are combined
// by shifting and exclusive-or in unsigned 32-bit arithmetic, so a year outside 1980..2107 wraps
// instead of overflowing, and the result is never sign-extended from 16 bits.
#include <string>

#include "cas/convert/time_text.h"
#include "casfax.h"
#include "casfax_host.h"

namespace casfax {
namespace {

// seconds / 2 rounded to the nearest integer, ties to even: an odd count goes down when its
// remainder by 4 is 1 and up when it is 3, so 59 seconds give 30.
constexpr ULONG HalveTiesToEven(ULONG seconds) {
  return (seconds + ((seconds & 3) == 3 ? 1 : 0)) / 2;
}

static_assert(HalveTiesToEven(1) == 0 && HalveTiesToEven(3) == 2 && HalveTiesToEven(5) == 2 &&
              HalveTiesToEven(58) == 29 && HalveTiesToEven(59) == 30);

}  // namespace

LONG LONG2DOSD(LONG date) {
  // The host services are asked in the order year, month, day.
  const ULONG years = static_cast<ULONG>(host::YearOf(date)) - 1980u;
  ULONG packed = years << 4 ^ static_cast<ULONG>(host::MonthOf(date));
  packed = packed << 5 ^ static_cast<ULONG>(host::DayOf(date));
  return static_cast<LONG>(packed);
}

LONG LONG2DOST(LONG time) {
  const std::string text = host::FormatTime(time);  // "hh:mm:ss"
  const ULONG hours = convert::DecimalPair(text, convert::kHoursAt);
  const ULONG minutes = convert::DecimalPair(text, convert::kMinutesAt);
  const ULONG seconds = convert::DecimalPair(text, convert::kSecondsAt);
  ULONG packed = hours << 6 ^ minutes;
  packed = packed << 5 ^ HalveTiesToEven(seconds);
  return static_cast<LONG>(packed);
}

}  // namespace casfax
