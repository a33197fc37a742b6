// The command-line tool's pure conversions: control files decoded without trusting their counts,
// cover text laid out in the form the library expects and read back, schedules and status words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "tools/casfax/formats.h"

namespace casfax::tool {
namespace {

// A control file as a manager stores it: header, cover text, then the file records.
std::vector<std::byte> ControlFile(const ControlRecord& header, std::string_view cover,
                                   const std::vector<FileTransferRecord>& files) {
  // Nothing here checks FileCount or FtrOffset against the parts passed in, which lets tests build
  // files whose header disagrees with their content. The records are copied as one block, so
  // FileTransferRecord must be exactly 128 bytes.
  std::vector<std::byte> file(kControlHeaderSize + cover.size() + files.size() * 128);
  std::memcpy(file.data(), &header, kControlHeaderSize);
  std::memcpy(file.data() + kControlHeaderSize, cover.data(), cover.size());
  std::memcpy(file.data() + kControlHeaderSize + cover.size(), files.data(), files.size() * 128);
  return file;
}

FileTransferRecord Ftr(const char* path, ULONG size) {
  FileTransferRecord ftr{};
  // Copies at most one byte less than the field holds; the zeroed record supplies the terminator
  // even for a path that is too long.
  std::strncpy(ftr.QFileName, path, sizeof ftr.QFileName - 1);
  ftr.FileSize = size;
  return ftr;
}

TEST(ToolControlFile, DecodesHeaderCoverAndFiles) {
  ControlRecord header{};
  header.EventStatus = -0x0285;
  header.FileCount = 2;
  std::strcpy(header.Phone, "5550123");
  std::strcpy(header.DestName, "J. Smith");
  header.CoverFlag = 1;
  // A stored cover line is 78 columns, here 5 letters and 73 blanks, with CR LF between lines and
  // two NULs as the end mark: 80 + 78 + 2 = 160 bytes. Decoding drops the padding and joins the
  // lines with a line feed.
  std::string cover = std::string("Hello") + std::string(73, ' ') + "\r\n" + "World" +
                      std::string(73, ' ') + std::string(2, '\0');
  header.FtrOffset = static_cast<SHORT>(kControlHeaderSize + cover.size());
  const EventRecord event =
      DecodeControlFile(ControlFile(header, cover, {Ftr("/a.txt", 10), Ftr("/b.pcx", 20)}));
  EXPECT_EQ(event.problem, "");
  EXPECT_EQ(Packed(event.control.EventStatus), -0x0285);
  EXPECT_EQ(TerminatedText(event.control.Phone), "5550123");
  EXPECT_EQ(TerminatedText(event.control.DestName), "J. Smith");
  EXPECT_EQ(event.cover, "Hello\nWorld");
  ASSERT_EQ(event.files.size(), 2u);
  EXPECT_EQ(TerminatedText(event.files[1].QFileName), "/b.pcx");
  EXPECT_EQ(Packed(event.files[1].FileSize), 20u);
}

TEST(ToolControlFile, CountsAndOffsetsThatLieAreBoundedByTheFile) {
  struct Case {
    const char* name;
    SHORT file_count;
    LONG ftr_offset;     // relative to the header's end; -1 = before it
    std::size_t stored;  // file records actually present
    std::size_t decoded;
    bool problem;
  };
  // The header's claims are limited by the bytes present. In the last case two records take 256
  // bytes and an offset of 64 leaves 192, room for one whole record, so one is decoded and the
  // problem is reported. A negative count decodes as no files and is not reported as a problem.
  const Case cases[] = {
      {"exact", 2, 0, 2, 2, false},
      {"more files listed than present", 7, 0, 2, 2, true},
      {"huge count", 0x7FFF, 0, 1, 1, true},
      {"negative count", -3, 0, 2, 0, false},
      {"offset past the end", 1, 5000, 1, 0, true},
      {"offset inside the header", 1, -1, 1, 0, true},
      {"offset leaving half a record", 2, 64, 2, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ControlRecord header{};
    header.FileCount = c.file_count;
    // Any negative value stands for offset 0x10, which lies inside the header; the others are
    // added to the header's size.
    header.FtrOffset =
        static_cast<SHORT>(c.ftr_offset < 0 ? 0x10 : kControlHeaderSize + c.ftr_offset);
    std::vector<FileTransferRecord> files(c.stored, Ftr("/x", 1));
    const EventRecord event = DecodeControlFile(ControlFile(header, "", files));
    EXPECT_EQ(event.files.size(), c.decoded);
    EXPECT_EQ(!event.problem.empty(), c.problem) << event.problem;
  }
}

TEST(ToolControlFile, ShortFilesKeepWhatTheyHold) {
  // Phone[1] sits at offset 0x0D, so 0x0E is the shortest file that holds it, while 1 stops before
  // it. The longest size is one byte short of a full header and must still be reported.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{0x0E}, kControlHeaderSize - 1}) {
    SCOPED_TRACE(size);
    std::vector<std::byte> file(size, std::byte{'7'});
    const EventRecord event = DecodeControlFile(file);
    EXPECT_FALSE(event.problem.empty());
    EXPECT_TRUE(event.files.empty());
    // Bytes the file holds are kept, and the fields beyond its end read as NUL.
    EXPECT_EQ(event.control.Phone[1], size > 0x0D ? '7' : '\0');
    EXPECT_EQ(event.control.DestName[0], size > offsetof(ControlRecord, DestName) ? '7' : '\0');
  }
}

// The tool's layout goes through the library's own cover call and comes back unchanged.
TEST(ToolCover, LayoutSurvivesTheLibraryCoverForm) {
  // Holds an empty line and a leading tab: the empty line must survive the round trip, and the tab
  // comes back as eight blanks.
  const std::string text = "To: J. Smith\n\n\tThree pages follow.\nRegards";
  const std::string form = LayOutCover(text);
  ASSERT_EQ(FAXSETCVRPGE(1, form), 1);
  const std::string back = ReadCover(std::as_bytes(std::span(G_ECF.CoverText)));
  EXPECT_EQ(back, "To: J. Smith\n\n        Three pages follow.\nRegards");
}

// Lays text out and reads it straight back without the library's cover call, so a failure here
// lies in the tool's two functions.
std::string ReadBack(std::string_view text) {
  const std::string form = LayOutCover(text);
  return ReadCover(std::as_bytes(std::span<const char>(form)));
}

TEST(ToolCover, WrapsLongLinesAtWordsAndRefusesMoreThanAPage) {
  // 70 + 1 + 20 = 91 characters do not fit into 78 columns, so the line breaks at the blank, which
  // is dropped. The next case has no blank to break at, so 100 letters are split into 78 and 22.
  const std::string words = std::string(70, 'a') + " " + std::string(20, 'b');
  EXPECT_EQ(ReadBack(words), std::string(70, 'a') + "\n" + std::string(20, 'b'));
  const std::string word(100, 'c');
  EXPECT_EQ(ReadBack(word), std::string(78, 'c') + "\n" + std::string(22, 'c'));
  std::string page;
  for (int i = 0; i < 36; ++i) page += "line\n";
  // A page holds 36 lines of 80 bytes, 2,880 in all. The line feed after the last line does not
  // open a 37th, but any text after it does and is refused.
  EXPECT_EQ(LayOutCover(page).size(), 36u * 80);
  EXPECT_THROW(LayOutCover(page + "one more"), ToolError);
  // The escape character becomes a blank, so no control sequence reaches the cover. The six
  // characters left are padded with 74 blanks to a full 80-byte line.
  EXPECT_EQ(LayOutCover("a\x1b[2Jb"), "a [2Jb" + std::string(74, ' '));
}

TEST(ToolSchedule, ReadsLocalDateAndTime) {
  const Schedule when = ParseSchedule("2024-02-29 18:30");
  EXPECT_EQ(when.date, host::DateOf(2, 29, 2024));
  // Times are seconds since midnight: 18:30 is 66,600. Seconds in the text are optional, as the
  // next check shows.
  EXPECT_EQ(when.time, 18 * 3600 + 30 * 60);
  EXPECT_EQ(ParseSchedule("1980-01-01 00:00:59").time, 59);
  // Covers days that do not exist, such as 29 February outside a leap year, years before 1980 and
  // after 2107, times past 23:59, and forms with missing digits, a missing time or the wrong
  // separator.
  for (const char* bad :
       {"2023-02-29 10:00", "2024-13-01 10:00", "2024-04-31 10:00", "1979-12-31 23:59",
        "2108-01-01 00:00", "2024-01-01 24:00", "2024-01-01 10:60", "2024-1-01 10:00", "2024-01-01",
        "tomorrow", "2024-01-01 10:00:6x", "2024/01/01 10:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseSchedule(bad), UsageError);
  }
}

TEST(ToolSchedule, ReadsTheFormsPeopleWrite) {
  const LONG today = host::DateOf(3, 15, 2024);
  // A fixed moment, 10:20:30 on 15 March 2024, replaces the clock, so the relative forms have
  // exact results.
  const std::int64_t now = MomentOf({today, 10 * 3600 + 20 * 60 + 30});
  struct Case {
    const char* text;
    Schedule want;
  };
  // Adding 1 or 2 to `today` names the right day because the results stay within March. For "now +
  // 14 hours", 10:20:30 becomes 24:20:30, which is 00:20:30 of the next day, or 20 * 60 + 30
  // seconds. Adding 45 seconds carries into the minutes and gives 10:21:15.
  const Case cases[] = {
      {"2024-03-16 08:00", {today + 1, 8 * 3600}},
      {"14:05", {today, 14 * 3600 + 5 * 60}},
      {" 09:00:10 ", {today, 9 * 3600 + 10}},  // earlier: the caller judges that
      {"tomorrow 07:30", {today + 1, 7 * 3600 + 30 * 60}},
      {"tomorrow  23:59:59", {today + 1, 86399}},
      {"now", {today, 10 * 3600 + 20 * 60 + 30}},
      {"now + 30 minutes", {today, 10 * 3600 + 50 * 60 + 30}},
      {"now+1 minute", {today, 10 * 3600 + 21 * 60 + 30}},
      {"now + 45 seconds", {today, 10 * 3600 + 21 * 60 + 15}},
      {"now + 14 hours", {today + 1, 20 * 60 + 30}},  // past midnight
      {"now + 2 days", {today + 2, 10 * 3600 + 20 * 60 + 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Schedule when = ParseWhen(c.text, now);
    EXPECT_EQ(when.date, c.want.date);
    EXPECT_EQ(when.time, c.want.time);
  }
  // Tomorrow of the last day of a year is in the next one.
  const std::int64_t new_year_eve = MomentOf({host::DateOf(12, 31, 2024), 0});
  EXPECT_EQ(ParseWhen("tomorrow 00:00", new_year_eve).date, host::DateOf(1, 1, 2025));
  // Relative forms are strict: hours need two digits, "tomorrow" needs a time, and "now" takes a
  // plus sign, a plain number and one of the known units.
  for (const char* bad : {"", "25:00", "10:60", "7:30", "1030", "tomorrow", "tomorrow 7:30", "noon",
                          "now - 5 minutes", "now + 3 weeks", "now + x minutes", "now + -1 hours",
                          "now 5 minutes", "yesterday 10:00", "2024-02-30 10:00"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseWhen(bad, now), UsageError);
  }
  // Beyond what a packed date holds.
  EXPECT_THROW(ParseWhen("tomorrow 10:00", MomentOf(LastMoment())), UsageError);
  // 100 days after 1 December 2107 falls in 2108, the year ParseSchedule refuses as well.
  EXPECT_THROW(ParseWhen("now + 100 days", MomentOf({host::DateOf(12, 1, 2107), 0})), UsageError);
}

TEST(ToolDisplayWidth, CountsTerminalColumnsNotBytes) {
  struct Case {
    const char* text;
    std::size_t columns;
  };
  // "Müller" is seven bytes but six columns, and the combining accent adds none to its letter.
  // Bytes that do not form valid UTF-8 count one column each, so a damaged name still gets a
  // width. The literal after \xff is split because the b would otherwise be read as another hex
  // digit of the escape.
  const Case cases[] = {
      {"", 0},
      {"Bob", 3},
      {"M\xc3\xbcller", 6},             // Müller: a two-byte letter is one column
      {"\xe6\x9d\xb1\xe4\xba\xac", 4},  // 東京: wide, two columns each
      {"\xed\x95\x9c\xea\xb5\xad", 4},  // 한국
      {"\xef\xbc\xa1", 2},              // fullwidth A
      {"e\xcc\x81", 1},                 // e and a combining acute accent
      {"\xf0\x9f\x93\xa0", 2},          // a fax machine emoji
      {"a\xff"
       "b",
       3},              // a byte that is not UTF-8 shows as one
      {"\xe6\x9d", 2},  // a sequence cut short: its bytes, one each
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DisplayWidth(c.text), c.columns);
  }
}

TEST(ToolCoverTemplate, FillsKnownFieldsOnly) {
  // The value of FROM looks like a field itself, which shows that inserted text is not expanded a
  // second time.
  const std::vector<CoverField> fields = {{"TO", "Bob"}, {"PAGES", "3"}, {"FROM", "@TO@"}};
  EXPECT_EQ(FillCoverTemplate("To: @TO@, @PAGES@ pages", fields), "To: Bob, 3 pages");
  // A value is not read again for fields, and unknown fields and lone @ stay as written.
  EXPECT_EQ(FillCoverTemplate("@FROM@", fields), "@TO@");
  // In "@TO@@" the first two signs enclose the field and the third is left over, so the result is
  // "Bob@".
  EXPECT_EQ(FillCoverTemplate("mail a@b.c, @NAME@, @TO@@", fields), "mail a@b.c, @NAME@, Bob@");
  EXPECT_EQ(FillCoverTemplate("@TO@@TO@", fields), "BobBob");
  EXPECT_EQ(FillCoverTemplate("", fields), "");
  // The default template uses every field and fits a cover page.
  for (const char* name :
       {"@TO@", "@FROM@", "@NUMBER@", "@DATE@", "@PAGES@", "@REGARDING@", "@MESSAGE@"}) {
    EXPECT_NE(kDefaultCoverTemplate.find(name), std::string_view::npos) << name;
  }
}

TEST(ToolStatus, WordsAndFilters) {
  EXPECT_EQ(StatusWords(0), "completed");
  EXPECT_EQ(StatusWords(5), "aborted");
  // Negative statuses are failures, shown by the hex digits of their absolute value; a positive
  // one without a known word, such as 0x0080, is shown as a plain number.
  EXPECT_EQ(StatusWords(-0x0285), "failed: too many dialling retries (CAS error 0285h)");
  EXPECT_EQ(StatusWords(0x0080), "status 0080h");
  EXPECT_EQ(ParseStatusFilter("waiting").manager, 1);
  EXPECT_EQ(ParseStatusFilter("3").manager, 3);
  // A trailing h marks a hex error code, typed without a sign and stored negated, as the manager
  // reports it: 0463h becomes -0x0463.
  EXPECT_EQ(ParseStatusFilter("0463h").manager, -0x0463);
  EXPECT_TRUE(ParseStatusFilter("failed").failed_only);
  for (const char* bad : {"", "7", "h", "-5h", "8000h", "xyzh", "finished"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseStatusFilter(bad), UsageError);
  }
  // The escape and the bell each turn into a question mark while the text between them stays, so a
  // received name cannot send control sequences to the terminal.
  EXPECT_EQ(Printable("CSID\x1b]0;x\a"), "CSID?]0;x?");
}

}  // namespace
}  // namespace casfax::tool
