// Dates and times. Date numbers count days from 1970-01-01 on the proleptic Gregorian calendar,
// as std::chrono::sys_days does; the civil conversions below are the ones <chrono> is specified
// by, done in 64-bit arithmetic so that every LONG date and every 16-bit year converts without
// overflow.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>

#include "casfax_host.h"

namespace casfax::host {
namespace {

struct Civil {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Days from 1970-01-01 to year-month-day (month 1..12, day 1..31).
constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

constexpr Civil CivilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = FloorDiv(days, 146097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year =
      static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

constexpr LONG Wrap32(std::int64_t value) {
  return static_cast<LONG>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

// The source a test put in place of the system clock; empty when none.
std::function<std::time_t()>& ClockSource() {
  static std::function<std::time_t()> source;
  return source;
}

std::tm LocalNow() {
  const std::function<std::time_t()>& source = ClockSource();
  const std::time_t now = source ? source() : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

LONG Today() {
  const std::tm local = LocalNow();
  return Wrap32(DaysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                              static_cast<unsigned>(local.tm_mday)));
}

LONG Clock() {
  const std::tm local = LocalNow();
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

LONG YearOf(LONG date) { return Wrap32(CivilFromDays(date).year); }
LONG MonthOf(LONG date) { return static_cast<LONG>(CivilFromDays(date).month); }
LONG DayOf(LONG date) { return static_cast<LONG>(CivilFromDays(date).day); }

LONG DateOf(LONG month, LONG day, LONG year) {
  const std::int64_t months = static_cast<std::int64_t>(month) - 1;
  const std::int64_t carried_year = year + FloorDiv(months, 12);
  const auto normal_month = static_cast<unsigned>(months - FloorDiv(months, 12) * 12 + 1);
  return Wrap32(DaysFromCivil(carried_year, normal_month, 1) + static_cast<std::int64_t>(day) - 1);
}

ScopedClockSource::ScopedClockSource(std::function<std::time_t()> now)
    : previous_(std::exchange(ClockSource(), std::move(now))) {}

ScopedClockSource::~ScopedClockSource() { ClockSource() = std::move(previous_); }

std::string FormatTime(LONG time) {
  const LONG seconds = ((time % 86400) + 86400) % 86400;
  std::string text = "00:00:00";
  const LONG fields[] = {seconds / 3600, seconds / 60 % 60, seconds % 60};
  for (int i = 0; i < 3; ++i) {
    text[static_cast<std::size_t>(i * 3)] = static_cast<char>('0' + fields[i] / 10);
    text[static_cast<std::size_t>(i * 3 + 1)] = static_cast<char>('0' + fields[i] % 10);
  }
  return text;
}

// Fields and result are kept modulo 2^32, so a field too long for 32 bits wraps exactly as the
// whole sum does and the result is the true value of the text, wrapped.
LONG ParseTime(std::string_view text) {
  std::uint32_t fields[3] = {0, 0, 0};
  std::size_t field = 0;
  bool in_digits = true;
  for (const char c : text) {
    if (c == ':') {
      if (++field == 3) break;
      in_digits = true;
    } else if (in_digits && c >= '0' && c <= '9') {
      fields[field] = fields[field] * 10u + static_cast<std::uint32_t>(c - '0');
    } else {
      in_digits = false;
    }
  }
  return static_cast<LONG>(fields[0] * 3600u + fields[1] * 60u + fields[2]);
}

}  // namespace casfax::host
