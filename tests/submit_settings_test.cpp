// The submission records' initial contents, the settings calls and the cover page layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "casfax.h"
#include "casfax_host.h"

namespace casfax {
namespace {

// The layout under test is 36 lines of 80 bytes, 36 * 80 = 2880.
constexpr std::size_t kCover = 2880;

// The parameter is a reference to an array of exactly kCover characters, so a record whose
// CoverText has another size fails to compile here. The view aliases the record and shows later
// writes to it.
std::string_view Cover(const char (&text)[kCover]) { return {text, kCover}; }
std::string_view Line(const char (&text)[kCover], std::size_t i) {
  return Cover(text).substr(i * 80, 80);
}

// Checks the raw bytes from the start of the record up to CoverText, padding included, so a new
// field placed before CoverText is covered without a change here. Bytes after CoverText are not
// looked at.
template <typename Record>
bool ZeroExceptCover(const Record& record) {
  const auto* bytes = reinterpret_cast<const char*>(&record);
  const std::size_t cover = offsetof(Record, CoverText);
  return std::all_of(bytes, bytes + cover, [](char c) { return c == 0; }) &&
         Cover(record.CoverText) == std::string(kCover, ' ');
}

// Reads the global records as the process starts with them, so it holds only while nothing earlier
// in the same process has written to them; the other tests here do.
TEST(SubmissionRecords, StartZeroWithBlankCoverText) {
  EXPECT_TRUE(ZeroExceptCover(G_SENDONE));
  EXPECT_TRUE(ZeroExceptCover(G_ECF));
  EXPECT_EQ(TAG_TEXT.size(), 24u);
}

TEST(Settings, ResolutionAndTextSizeAcceptOnlyZeroOrOne) {
  struct Case {
    BYTE value;
    BYTE result;
    BYTE stored;
  };
  // An accepted value returns 1 and is stored. A rejected one returns 0 and still writes, storing
  // 0 instead of keeping the old setting: 2 gives result 0 and stored 0.
  for (const Case c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{2, 0, 0}, Case{255, 0, 0}}) {
    SCOPED_TRACE(int{c.value});
    // Presetting 1 makes a stored 0 visible as a write, both for value 0 and for the rejected
    // values.
    G_ECF.TransferType = G_SENDONE.TransferType = G_SENDONE.TextSize = 1;
    EXPECT_EQ(FAXSETRES(c.value), c.result);
    EXPECT_EQ(G_ECF.TransferType, c.stored);
    EXPECT_EQ(G_SENDONE.TransferType, c.stored);
    EXPECT_EQ(G_SENDONE.TextSize, 1) << "resolution leaves the text size";

    EXPECT_EQ(FAXSETSIZE(c.value), c.result);
    EXPECT_EQ(G_SENDONE.TextSize, c.stored);
  }
}

// The date packs as (year - 1980) * 512 + month * 32 + day: 44 * 512 + 3 * 32 + 15 = 22639. The
// time packs as hour * 2048 + minute * 32 + second / 2: 20480 + 640 + 15 = 21135.
TEST(Settings, EventStoresPackedWordsIntoBothRecordsAndZeroForOmitted) {
  const LONG date = host::DateOf(3, 15, 2024);
  const LONG time = 10 * 3600 + 20 * 60 + 30;
  struct Case {
    std::optional<LONG> date, time;
    USHORT packed_date, packed_time;
  };
  const Case cases[] = {
      {date, time, 22639, 21135},
      {date, std::nullopt, 22639, 0},
      {std::nullopt, time, 0, 21135},
      {std::nullopt, std::nullopt, 0, 0},
      {host::DateOf(1, 1, 2108), 16 * 3600, 0x0021, 0x8000},  // only the low 16 bits are kept
  };
  for (const Case& c : cases) {
    // 0x5555 matches no expected word, so an omitted argument has to overwrite the field with 0 to
    // pass.
    G_SENDONE.SendDate = G_SENDONE.SendTime = G_ECF.SendDate = G_ECF.SendTime = 0x5555;
    EXPECT_EQ(FAXSETEVENT(c.date, c.time), 1);
    EXPECT_EQ(G_SENDONE.SendDate, c.packed_date);
    EXPECT_EQ(G_ECF.SendDate, c.packed_date);
    EXPECT_EQ(G_SENDONE.SendTime, c.packed_time);
    EXPECT_EQ(G_ECF.SendTime, c.packed_time);
  }
}

// Flag 2 is stored as given and the call still returns 1. Only flag 1 lays out text, so the
// earlier "kept" has to survive in both records.
TEST(CoverPage, FlagOtherThanOneSetsOnlyTheFlags) {
  FAXSETCVRPGE(1, "kept");
  for (const BYTE flag : {BYTE{0}, BYTE{2}}) {
    EXPECT_EQ(FAXSETCVRPGE(flag, "ignored text"), 1);
    EXPECT_EQ(G_SENDONE.CoverFlag, flag);
    EXPECT_EQ(G_ECF.CoverFlag, flag);
    EXPECT_EQ(Line(G_ECF.CoverText, 0).substr(0, 4), "kept");
    EXPECT_EQ(Line(G_SENDONE.CoverText, 0).substr(0, 4), "kept");
  }
}

// An omitted text differs from an empty one: omitted returns 0 and clears the flag, while an empty
// text is laid out as one line in the table test below.
TEST(CoverPage, FlagOneWithoutTextSwitchesTheCoverOff) {
  FAXSETCVRPGE(1, "kept");
  EXPECT_EQ(FAXSETCVRPGE(1), 0);
  EXPECT_EQ(G_SENDONE.CoverFlag, 0);
  EXPECT_EQ(G_ECF.CoverFlag, 0);
  EXPECT_EQ(Line(G_ECF.CoverText, 0).substr(0, 4), "kept");
  EXPECT_EQ(Line(G_SENDONE.CoverText, 0).substr(0, 4), "kept");
}

TEST(CoverPage, HundredCharactersMakeTwoLines) {
  std::string text;
  // The characters run from '!' to 'z' and hold no blank, so clipping trailing blanks cannot
  // shorten the text.
  for (int i = 0; i < 100; ++i) text += static_cast<char>('!' + i % 90);
  ASSERT_EQ(FAXSETCVRPGE(1, text), 1);
  EXPECT_EQ(G_ECF.CoverFlag, 1);
  EXPECT_EQ(G_SENDONE.CoverFlag, 1);
  EXPECT_EQ(Line(G_ECF.CoverText, 0), text.substr(0, 78) + "\r\n")
      << "characters 79 and 80 are dropped";
  // The last line holds the 20 characters from offset 80, then 58 blanks and two NULs, which makes
  // 80.
  EXPECT_EQ(Line(G_ECF.CoverText, 1),
            text.substr(80) + std::string(58, ' ') + std::string(2, '\0'));
  EXPECT_EQ(Cover(G_ECF.CoverText).substr(160), std::string(kCover - 160, ' '));
  EXPECT_EQ(Cover(G_SENDONE.CoverText), Cover(G_ECF.CoverText));
}

// The line count is min(36, clipped / 80 + 1). 85 characters with 5 trailing blanks clip to 80 and
// give 2 lines, the second blank up to its NULs; 2880 would give 37 and is held at 36.
TEST(CoverPage, LaysOutOneLinePerEightyClippedCharactersPlusOne) {
  // Every line before the last keeps its 78 characters and ends in CR LF, the last ends in
  // NUL NUL, and every line after it is blank. A text of 2880 or more is cut to 36 lines.
  struct Case {
    std::size_t length;  // of the text before clipping
    std::size_t blanks;  // trailing blanks among them
    std::size_t lines;
  };
  const Case cases[] = {{0, 0, 1},     {5, 5, 1},     {1, 0, 1},      {79, 0, 1},
                        {80, 0, 2},    {85, 5, 2},    {159, 0, 2},    {160, 0, 3},
                        {2799, 0, 35}, {2800, 0, 36}, {2879, 0, 36},  {2880, 0, 36},
                        {2960, 0, 36}, {5000, 0, 36}, {3000, 200, 36}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " characters, " << c.blanks << " blanks");
    std::string text(c.length, ' ');
    for (std::size_t i = 0; i < c.length - c.blanks; ++i) text[i] = static_cast<char>('A' + i % 26);
    // Fills the area with 'z' first, so any byte the next call fails to rewrite shows up as a
    // mismatch.
    FAXSETCVRPGE(1, std::string(5000, 'z'));  // something to overwrite
    ASSERT_EQ(FAXSETCVRPGE(1, text), 1);
    std::string padded = text.substr(0, c.length - c.blanks);
    // Pads a short text with blanks and cuts a long one to 2880, giving the area as it would be
    // before line endings are put in.
    padded.resize(kCover, ' ');
    for (std::size_t i = 0; i < 36; ++i) {
      SCOPED_TRACE(::testing::Message() << "line " << i);
      std::string expected = padded.substr(i * 80, 80);
      if (i + 1 < c.lines) expected.replace(78, 2, "\r\n");
      // The NULs replace columns 78 and 79 even where text stands there: a 79-character text loses
      // its last character.
      if (i + 1 == c.lines) expected.replace(78, 2, std::string(2, '\0'));
      if (i >= c.lines) expected = std::string(80, ' ');
      ASSERT_EQ(Line(G_ECF.CoverText, i), expected);
    }
    EXPECT_EQ(Cover(G_SENDONE.CoverText), Cover(G_ECF.CoverText));
  }
}

// Only trailing blanks are clipped. The text is 11 characters, of which 9 remain; the two blanks
// expected after them come from the padding.
TEST(CoverPage, KeepsLeadingBlanksAndControlCharacters) {
  const std::string text = "  \r\n\x1b\t  x  ";
  ASSERT_EQ(FAXSETCVRPGE(1, text), 1);
  EXPECT_EQ(Line(G_ECF.CoverText, 0).substr(0, 11), text.substr(0, 9) + "  ");
  EXPECT_EQ(Line(G_ECF.CoverText, 0).substr(78), std::string(2, '\0'));
}

TEST(CoverPage, NeverWritesOutsideTheCoverAreas) {
  // Nonzero markers make an accidental clearing of the neighbouring fields visible, which all-zero
  // fields would hide.
  G_SENDONE.Phone[0] = 'p';
  G_ECF.LogoPath[79] = 'l';
  const SendOneRecord send_before = G_SENDONE;
  const ControlRecord control_before = G_ECF;
  ASSERT_EQ(FAXSETCVRPGE(1, std::string(10000, 'x')), 1);
  // The comparisons leave out CoverFlag and CoverText, the fields the call is meant to change.
  EXPECT_EQ(std::memcmp(&G_SENDONE, &send_before, offsetof(SendOneRecord, CoverFlag)), 0);
  EXPECT_EQ(std::memcmp(&G_SENDONE.ReservedE7, &send_before.ReservedE7, 23), 0);
  EXPECT_EQ(std::memcmp(&G_ECF, &control_before, offsetof(ControlRecord, CoverFlag)), 0);
  EXPECT_EQ(std::memcmp(&G_ECF.ErrorCount, &control_before.ErrorCount,
                        offsetof(ControlRecord, CoverText) - offsetof(ControlRecord, ErrorCount)),
            0);
}

}  // namespace
}  // namespace casfax
