// Packed DOS dates and times, and hexadecimal text, over the host's date and time services.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "casfax.h"
#include "casfax_fax.h"
#include "casfax_host.h"
#include "support/temp_dir.h"

namespace casfax {
namespace {

std::string Text(const std::array<char, 16>& text) { return {text.begin(), text.end()}; }

TEST(PackedDate, PacksYearMonthDayAndWrapsOutsideTheFormat) {
  struct Case {
    LONG year, month, day;
    LONG packed;
  };
  const Case cases[] = {
      {1980, 1, 1, 33},
      {2000, 2, 29, 10333},
      {2024, 3, 15, 22639},
      {2107, 12, 31, 0xFF9F},
      {2044, 1, 1, 32801},  // bit 15 set, still positive
      {1979, 12, 31, -97},  // FFFFFF9Fh: the low word reads as 31 December 2107
      {2108, 1, 1, 65569},  // 10021h: the low word reads as 1 January 1980
      {1852, 1, 1, static_cast<LONG>(0xFFFF0021u)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.year << "-" << c.month << "-" << c.day);
    EXPECT_EQ(LONG2DOSD(host::DateOf(c.month, c.day, c.year)), c.packed);
  }
}

TEST(PackedTime, PacksHoursMinutesAndHalvedSeconds) {
  struct Case {
    LONG h, m, s;
    LONG packed;
  };
  const Case cases[] = {
      {0, 0, 0, 0},      {0, 0, 1, 0},        {0, 0, 3, 2},
      {0, 0, 5, 2},      {0, 0, 7, 4},        {10, 20, 30, 21135},
      {16, 0, 0, 32768}, {23, 59, 58, 49021}, {23, 59, 59, 49022},  // 30 in the seconds field
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.h << ":" << c.m << ":" << c.s);
    EXPECT_EQ(LONG2DOST(c.h * 3600 + c.m * 60 + c.s), c.packed);
  }
  EXPECT_EQ(LONG2DOST(-1), 49022) << "a time before midnight is the day's last second";
  EXPECT_EQ(LONG2DOST(86400 + 3), 2) << "a time past one day wraps";
}

TEST(PackedTime, HalvesEverySecondToNearestWithTiesToEven) {
  for (LONG s = 0; s < 60; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(LONG2DOST(s), static_cast<LONG>(std::nearbyint(s / 2.0)));
  }
}

TEST(HexToNumber, ReadsTheLeadingDigitsOfAtMostSixteenCharacters) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    LONG value;
  };
  const Case cases[] = {
      {"FF", 255},
      {"ff", 255},
      {"fF", 255},
      {"1f2E", 7982},
      {"1G", 16},  // one more multiplication, then the letter stops the scan
      {"10h", 256},
      {"0x10", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1F", 0},  // a leading blank is a non-digit
      {"1 2", 16},
      {"1F\0\0"sv, 496},  // NULs are not clipped: the first stops the scan
      {"1F  ", 31},       // trailing blanks are clipped
      {"", 0},
      {"    ", 0},
      {"7fffffff", 2147483647},
      {"80000000", INT32_MIN},
      {"FFFFFFFF", -1},
      {"100000000", 0},
      {"123456789", 591751049},
      {"123456789ABCDEF01", -1698898192},  // only the first 16 characters are read
      {"1               F", 1},            // the 17th character is never looked at
      {"@`/:GgZz", 0},                     // the neighbours of every digit range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << std::string(c.text) << '"');
    EXPECT_EQ(CVTHEX2NUM(c.text), c.value);
  }
}

TEST(NumberToHex, WritesUppercaseDigitsLeftAlignedInSixteenCharacters) {
  struct Case {
    LONG value;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "                "},   {1, "1               "},         {16, "10              "},
      {255, "FF              "}, {0xABCDEF, "ABCDEF          "},  {2147483647, "7FFFFFFF        "},
      {-1, "FFFFFFFF        "},  {INT32_MIN, "80000000        "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Text(CVTNUM2HEX(c.value)), c.text);
  }
}

TEST(NumberToHex, EveryTextReadsBackToItsValue) {
  // A stride through the whole 32-bit range, then a pseudo-random walk.
  auto check = [](std::uint32_t bits) {
    const auto value = static_cast<LONG>(bits);
    const std::array<char, 16> text = CVTNUM2HEX(value);
    ASSERT_EQ(CVTHEX2NUM({text.data(), text.size()}), value) << Text(text);
  };
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 0x10003) {
    check(static_cast<std::uint32_t>(bits));
  }
  std::uint32_t state = 12345;
  for (int i = 0; i < 100000; ++i) {
    state = state * 1664525u + 1013904223u;
    check(state);
    check(state >> (i % 32));
  }
  for (const std::uint32_t edge : {0u, 1u, 0xFu, 0x10u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    check(edge);
  }
}

// Ghostscript's work folder is bounded as a whole: a document that writes file after file there
// (each within the file-size limit) is ended and refused as too large, its folder gone.
TEST(GhostscriptDisk, ADocumentFillingItsWorkFolderIsEndedAndRefused) {
  if (::access("/usr/bin/gs", X_OK) != 0) GTEST_SKIP() << "ghostscript is not installed";
  testing::TempDir dir;
  const std::string filler =
      "%!PS\n/s 65536 string def\n"
      "0 1 63 { pop null (w) .tempfile exch pop /f exch def\n"
      "  0 1 15 { pop f s writestring } for f closefile } for\nshowpage\n";
  fax::RenderOptions options;
  options.work_folder = dir.path();
  options.max_document_pixels = 8u << 20;  // 1 MiB of raw pages: the folder's bound
  std::uint32_t pages = 0;
  const fax::Status status =
      fax::RenderDocument(std::as_bytes(std::span(filler)), options, [&](const fax::Page&) {
        ++pages;
        return fax::Status::Ok();
      });
  EXPECT_EQ(status.error, fax::Error::kTooLarge) << status.message;
  EXPECT_NE(status.message.find("work folder"), std::string::npos) << status.message;
  EXPECT_EQ(pages, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace casfax
