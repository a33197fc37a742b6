// Date and time numbers of the host runtime, checked against std::chrono's civil calendar.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "casfax_host.h"

namespace casfax::host {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

LONG DaysOf(year_month_day date) {
  return static_cast<LONG>(std::chrono::sys_days{date}.time_since_epoch().count());
}

TEST(HostDates, YearMonthDayAgreeWithChrono) {
  // Every day from late 874 to early 3065, and a sweep to chrono's limits in coarser steps.
  const auto check = [](LONG date) {
    const year_month_day want{std::chrono::sys_days{std::chrono::days{date}}};
    ASSERT_EQ(YearOf(date), static_cast<int>(want.year())) << date;
    ASSERT_EQ(MonthOf(date), static_cast<LONG>(static_cast<unsigned>(want.month()))) << date;
    ASSERT_EQ(DayOf(date), static_cast<LONG>(static_cast<unsigned>(want.day()))) << date;
    ASSERT_EQ(DateOf(MonthOf(date), DayOf(date), YearOf(date)), date);
  };
  for (LONG date = -400'000; date <= 400'000; ++date) check(date);
  const LONG lowest = DaysOf(year::min() / 1 / 1);
  const LONG highest = DaysOf(year::max() / 12 / 31);
  for (LONG date = lowest; date <= highest; date += 997) check(date);
  check(lowest);
  check(highest);
}

TEST(HostDates, DateOfCarriesOutOfRangeFieldsOver) {
  const struct {
    LONG month, day, year;
    year_month_day want;
  } cases[] = {
      {1, 1, 1970, year{1970} / 1 / 1},     {13, 1, 2023, year{2024} / 1 / 1},
      {14, 29, 2023, year{2024} / 2 / 29},  {25, 1, 2000, year{2002} / 1 / 1},
      {1, 0, 2024, year{2023} / 12 / 31},   {3, 0, 2024, year{2024} / 2 / 29},
      {3, 0, 2100, year{2100} / 2 / 28},    {2, 30, 2023, year{2023} / 3 / 2},
      {1, 366, 2024, year{2024} / 12 / 31}, {0, 1, 2024, year{2023} / 12 / 1},
      {0, 0, 0, year{-1} / 11 / 30},        {-11, 1, 2024, year{2023} / 1 / 1},
      {-12, 1, 2024, year{2022} / 12 / 1},  {12, -30, 2024, year{2024} / 10 / 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateOf(c.month, c.day, c.year), DaysOf(c.want))
        << c.month << "/" << c.day << "/" << c.year;
  }
  // Every negative month of the year before, as mktime carries them: -1 is November, -10 February.
  for (LONG m = -10; m <= -1; ++m) {
    EXPECT_EQ(DateOf(m, 15, 2024), DaysOf(year{2023} / month{static_cast<unsigned>(m + 12)} / 15))
        << m;
  }
}

TEST(HostDates, SixteenBitYearsAndExtremeInputsConvert) {
  for (const LONG y : {LONG{0}, LONG{1}, LONG{9999}, LONG{32767}, LONG{65535}}) {
    for (const auto& [m, d] : {std::pair<LONG, LONG>{1, 1}, {2, 29}, {12, 31}}) {
      const LONG date = DateOf(m, d, y);
      const bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
      EXPECT_EQ(YearOf(date), y);
      EXPECT_EQ(MonthOf(date), m == 2 && !leap ? 3 : m);
      EXPECT_EQ(DayOf(date), m == 2 && !leap ? 1 : d);
    }
  }
  // 1 January 65535 is day 23,216,639 (Gregorian, counted in 64 bits).
  EXPECT_EQ(DateOf(1, 1, 65535), 23'216'639);
  // Far outside, the arithmetic wraps to 32 bits without going wrong.
  constexpr LONG kMax = std::numeric_limits<LONG>::max();
  constexpr LONG kMin = std::numeric_limits<LONG>::min();
  for (const LONG date : {kMin, kMin + 1, kMax - 1, kMax}) {
    EXPECT_GE(MonthOf(date), 1);
    EXPECT_LE(MonthOf(date), 12);
    EXPECT_GE(DayOf(date), 1);
    EXPECT_LE(DayOf(date), 31);
    EXPECT_EQ(DateOf(MonthOf(date), DayOf(date), YearOf(date)), date);
  }
  DateOf(kMax, kMax, kMax);  // meaningless but defined: the sanitizers watch for overflow
  DateOf(kMin, kMin, kMin);
  EXPECT_EQ(DateOf(1, kMax, 1970), kMax - 1);
  EXPECT_EQ(DateOf(1, kMin, 1970), static_cast<LONG>(static_cast<std::uint32_t>(kMin) - 1u));
}

TEST(HostTimes, FormatTimeTakesTheTimeModuloADay) {
  const struct {
    LONG time;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},          {1, "00:00:01"},
      {59, "00:00:59"},         {60, "00:01:00"},
      {3661, "01:01:01"},       {43200, "12:00:00"},
      {86399, "23:59:59"},      {86400, "00:00:00"},
      {86401, "00:00:01"},      {-1, "23:59:59"},
      {-86400, "00:00:00"},     {-86401, "23:59:59"},
      {2147483647, "03:14:07"}, {-2147483647 - 1, "20:45:52"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.time), c.text) << c.time;
}

TEST(HostTimes, ParseTimeInvertsFormatTime) {
  for (LONG time = 0; time < 86400; ++time) {
    ASSERT_EQ(ParseTime(FormatTime(time)), time) << time;
  }
}

TEST(HostTimes, ParseTimeReadsOddTextFieldByField) {
  const struct {
    const char* text;
    LONG time;
  } cases[] = {
      {"", 0},
      {"12", 12 * 3600},
      {"1:2", 3600 + 120},
      {"1:2:3", 3723},
      {"123:4:5", 123 * 3600 + 245},
      {"09:05:30xyz", 9 * 3600 + 330},
      {"1a2:3b:4c", 3600 + 180 + 4},  // each field stops at its first non-digit
      {"ab:cd:ef", 0},
      {" 1:2:3", 123},  // a leading blank ends the first field before it starts
      {"::", 0},
      {":5", 300},
      {"1:2:3:4", 3723},  // a fourth field is ignored
      {"-1:00:00", 0},
      {"24:00:00", 86400},    // read as written, not taken modulo a day
      {"1193047:0:0", 1904},  // 1193047 * 3600 wraps past 2^32
      {"4294967296:0:0", 0},  // a field past 32 bits wraps with the rest
      {"0:0:4294967297", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTime(c.text), c.time) << '"' << c.text << '"';
  EXPECT_EQ(ParseTime(std::string_view("10:00\0:07", 9)), 36007);
  ParseTime("99999999999999999999:99999999999999999999:9");  // huge fields are defined too
}

TEST(HostTimes, TodayAndClockReadTheLocalClock) {
  const LONG before = Today();
  const LONG clock = Clock();
  EXPECT_GE(clock, 0);
  EXPECT_LT(clock, 86400);
  const auto utc_days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  EXPECT_LE(std::abs(before - static_cast<LONG>(utc_days.time_since_epoch().count())), 1);
}

}  // namespace
}  // namespace casfax::host
