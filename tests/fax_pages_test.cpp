// Fax pages: page lengths, text cut into pages (counted and rendered alike), the header line, and
// the page files: TIFF Class F written and read back (by libtiff and by the fax engine), PDF and
// PNG.
#include <gtest/gtest.h>
#include <png.h>
#include <spandsp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "casfax_fax.h"
#include "fax/internal.h"
#include "support/temp_dir.h"

namespace casfax::fax {
namespace {

// The span points into the string's own memory, so it is valid only while that string lives. A
// temporary passed in the same call, as in Bytes(Repeat(...)), lasts until the full expression
// ends, which covers the call that reads it.
std::span<const std::byte> Bytes(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

std::string Repeat(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Tests the half-open range from_row up to but not including to_row; a negative to_row stands for
// the end of the page. Whole bytes are compared, eight pixels at a time, and an empty range counts
// as blank. The rows are not clamped, so the caller must keep them within the page.
bool Blank(const Page& page, int from_row = 0, int to_row = -1) {
  if (to_row < 0) to_row = page.rows;
  for (int r = from_row; r < to_row; ++r) {
    for (int b = 0; b < kRowBytes; ++b) {
      if (page.Row(r)[b] != 0) return false;
    }
  }
  return true;
}

// Copies each page the renderer hands to the sink, so the pages outlive the call. A failed
// rendering marks the test as failed but still returns what came before the error, so a caller
// using front() relies on at least one page having been made.
std::vector<Page> Render(const std::string& text, const RenderOptions& options) {
  std::vector<Page> pages;
  const Status status = detail::RenderText(Bytes(text), options, [&](const Page& page) {
    pages.push_back(page);
    return Status::Ok();
  });
  EXPECT_TRUE(status.ok()) << status.message;
  return pages;
}

// A page with text on it and a patch of noise, which the codes find harder than text.
Page SamplePage(Resolution resolution) {
  // The text ends with a form feed, which adds no second page, and front() takes the one page
  // there is. The tab, the empty line and the two-byte character bring several paths of the text
  // layout into the sample.
  RenderOptions options;
  options.resolution = resolution;
  Page page =
      Render("The quick brown fox\tjumps over the lazy dog.\n\n0123456789 caf\xC3\xA9\f", options)
          .front();
  // An xorshift generator with a fixed seed gives the same noise in each run, so a failure can be
  // repeated. The seed must not be zero, since the generator would then yield zeros for ever.
  std::uint32_t state = 2463534242u;
  // The noise covers 100 rows from the middle of the page and bytes 20 to 119, which are pixels
  // 160 to 959. On a fine A4 page of 2287 rows that is rows 1143 to 1242, with white on both
  // sides.
  for (int r = page.rows / 2; r < page.rows / 2 + 100; ++r) {
    for (int b = 20; b < 120; ++b) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      page.Row(r)[b] = static_cast<std::uint8_t>(state);
    }
  }
  // Ink in the very last position shows up a coder or reader that loses the last row or the right
  // edge.
  page.Row(page.rows - 1)[kRowBytes - 1] = 1;  // the last pixel of the last row
  return page;
}

// Every run length of both colours, from the left edge and up to the right one, each row between
// white rows so that it is coded in the horizontal mode; then rows of runs of two pixels, out of
// step with each other. (A row of 1728 one-pixel runs is more than libtiff 4.5 decodes in 1-D.)
Page EveryRunPage(Resolution resolution) {
  // There are 1729 lengths, from 0 to 1728, at four rows each, which makes 6916 rows; four more
  // rows hold the two-pixel runs, 6920 in all.
  Page page(resolution, 4 * (kPageWidth + 1) + 4);
  int row = 0;
  for (int length = 0; length <= kPageWidth; ++length) {
    // The first row of each group has `length` white pixels and then black to the right edge; the
    // row two below has the colours swapped. Length 0 gives a full black row and a white one, and
    // 1728 the reverse. The second and fourth rows of the group stay white.
    for (int x = length; x < kPageWidth; ++x) page.SetBlack(x, row);
    for (int x = 0; x < length; ++x) page.SetBlack(x, row + 2);
    row += 4;
  }
  for (; row < page.rows; ++row) {
    // Each row starts one pixel further right than the one above, so the runs do not line up. In
    // the row that starts at 3 the last run begins at pixel 1727, where only one pixel is left,
    // hence the test before the second SetBlack.
    for (int x = row % 4; x < kPageWidth; x += 4) {
      page.SetBlack(x, row);
      if (x + 1 < kPageWidth) page.SetBlack(x + 1, row);
    }
  }
  return page;
}

TEST(FaxPage, FullPagesHaveTheRowsOfTheirPaper) {
  // The numbers are the paper's length in millimetres times 7.7 lines for fine or 3.85 for
  // standard, rounded. Letter shows that standard is not the fine count cut in half: 279.4 x 3.85
  // is 1075.7, so 1076, while 2151 / 2 would be cut to 1075.
  EXPECT_EQ(PageRows(Resolution::kFine, PaperSize::kA4), 2287);
  EXPECT_EQ(PageRows(Resolution::kStandard, PaperSize::kA4), 1143);
  EXPECT_EQ(PageRows(Resolution::kFine, PaperSize::kLetter), 2151);
  EXPECT_EQ(PageRows(Resolution::kStandard, PaperSize::kLetter), 1076);
  EXPECT_EQ(PageRows(Resolution::kFine, PaperSize::kLegal), 2738);
  EXPECT_EQ(PageRows(Resolution::kStandard, PaperSize::kLegal), 1369);
  // A new page starts out white, and its bits are one block of rows with no gaps between them.
  const Page page(Resolution::kStandard, 10);
  EXPECT_EQ(page.bits.size(), 10u * kRowBytes);
  EXPECT_TRUE(Blank(page));
}

TEST(TextPages, LayoutsForTheTwoTextSizes) {
  // With no page length given the layouts are those of 11-inch paper: 6 lines an inch make 66
  // lines and 8 an inch make 88.
  const TextLayout narrow = TextLayoutFor(0);
  EXPECT_EQ(narrow.columns, 80);
  EXPECT_EQ(narrow.lines_per_inch, 6);
  EXPECT_EQ(narrow.lines_per_page, 66);
  const TextLayout wide = TextLayoutFor(1);
  EXPECT_EQ(wide.columns, 132);
  EXPECT_EQ(wide.lines_per_inch, 8);
  EXPECT_EQ(wide.lines_per_page, 88);
}

TEST(TextPages, CountedAndRenderedPagesAgree) {
  const TextLayout normal = TextLayoutFor(0);
  const TextLayout wide = TextLayoutFor(1);
  // Zero lines per page means that the number of lines cuts no page and only form feeds do.
  const TextLayout feeds_only{80, 6, 0};
  const std::string line80 = Repeat("x", 80);
  const std::string e_acute = "\xC3\xA9";
  // `pages` is the expected result of both the counting and the rendering, so a change to the
  // rules of one that is not made in the other fails here.
  struct Case {
    const char* what;
    std::string text;
    TextLayout layout;
    std::uint64_t pages;
  };
  const Case cases[] = {
      {"empty", "", normal, 1},
      {"form feeds and CRs alone", "\f\r\f\r", normal, 1},
      {"one line", "hello", normal, 1},
      {"form feed between", "a\fb", normal, 2},
      {"form feeds leading, doubled, trailing", "\f\fa\f\f\fb\f\f", normal, 2},
      {"66 lines", Repeat("line\n", 66), normal, 1},
      {"66 lines and a form feed", Repeat("line\n", 66) + "\f", normal, 1},
      {"67 lines", Repeat("line\n", 67), normal, 2},
      {"CR LF line ends", Repeat("line\r\n", 67), normal, 2},
      {"CR alone stays on the line", Repeat("line\r", 200), normal, 1},
      {"80 characters fill a line", Repeat(line80 + "\n", 66), normal, 1},
      {"the 81st character wraps", Repeat(line80 + "x\n", 33) + "y", normal, 2},
      {"wrapping without line ends", Repeat("x", 80 * 66), normal, 1},
      {"one past a page of wrapping", Repeat("x", 80 * 66 + 1), normal, 2},
      {"tabs stop at multiples of 8", Repeat(Repeat("\t", 10) + "\n", 66), normal, 1},
      {"a tab past the end wraps", Repeat(Repeat("\t", 10) + "x\n", 33) + "y", normal, 2},
      {"132 columns, 88 lines", Repeat(Repeat("x", 132) + "\n", 88), wide, 1},
      {"132 columns, 89 lines", Repeat("x\n", 89), wide, 2},
      {"form feeds alone cut pages", Repeat("line\n", 1000), feeds_only, 1},
      {"form feeds alone, two pages", Repeat("line\n", 100) + "\f" + "more", feeds_only, 2},
      {"control bytes take a cell each", Repeat("\x01\x1B\x7F", 80 * 22) + "z", normal, 2},
      {"invalid UTF-8 bytes take a cell each", Repeat("\xFF\xC3", 40 * 66) + "\xC3", normal, 2},
      {"a UTF-8 character is one cell", Repeat(Repeat(e_acute, 80) + "\n", 66), normal, 1},
      {"a truncated sequence at the end", Repeat(line80 + "\n", 65) + "\xE2\x82", normal, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CountTextPages(Bytes(c.text), c.layout), c.pages);
    RenderOptions options;
    options.text = c.layout;
    // Pages are cut by lines and columns, so the resolution must not change their number.
    for (const Resolution resolution : {Resolution::kFine, Resolution::kStandard}) {
      options.resolution = resolution;
      const std::vector<Page> pages = Render(c.text, options);
      EXPECT_EQ(pages.size(), c.pages);
      for (const Page& page : pages) {
        EXPECT_EQ(page.resolution, resolution);
        // A page is at least as long as the paper but may be longer: 1000 lines cut by form feeds
        // alone all go on one page.
        EXPECT_GE(page.rows, PageRows(resolution, PaperSize::kA4));
      }
    }
  }
}

// Transfer records give page lengths in eighths of an inch; each paper has one, and text on it
// has as many lines as the length holds.
TEST(FaxPage, PapersAndPageLengthsNameEachOther) {
  // The last two fields are the lines that fit at 6 and at 8 lines an inch, rounded down. For A4,
  // 94 eighths x 6 / 8 is 70.5, so 70 lines; at 8 an inch the lines equal the eighths.
  struct Case {
    PaperSize paper;
    int eighths;
    int lines_80, lines_132;
  };
  for (const Case& c : {Case{PaperSize::kA4, 94, 70, 94}, Case{PaperSize::kLetter, 88, 66, 88},
                        Case{PaperSize::kLegal, 112, 84, 112}}) {
    SCOPED_TRACE(c.eighths);
    EXPECT_EQ(PaperEighths(c.paper), c.eighths);
    EXPECT_EQ(PaperOfEighths(c.eighths), c.paper);
    EXPECT_EQ(TextLayoutFor(0, c.eighths).lines_per_page, c.lines_80);
    EXPECT_EQ(TextLayoutFor(1, c.eighths).lines_per_page, c.lines_132);
    // The lines fit the paper with room for a margin.
    for (const Resolution resolution : {Resolution::kFine, Resolution::kStandard}) {
      // The 80-column lines are multiplied by the rows one line takes and held against the paper
      // at each resolution, since rounding the row height up could push the last line off the
      // page.
      EXPECT_LE(c.lines_80 * detail::LineRows(resolution, TextLayoutFor(0)),
                PageRows(resolution, c.paper));
    }
  }
  // Only an exact length names a paper: 93 and 95 lie one to either side of A4's 94 and give no
  // paper.
  for (const int other : {0, 1, 80, 93, 95, 113, 1271}) EXPECT_FALSE(PaperOfEighths(other));
  // One eighth at 6 lines an inch rounds down to 0, and 0 would mean that lines cut no page at
  // all. The minimum of one line keeps a very short length from turning into an endless page.
  EXPECT_EQ(TextLayoutFor(0, 1).lines_per_page, 1) << "at least a line";
}

// The header line's fields are filled in; everything else, unknown fields too, stays.
TEST(FaxHeader, FieldsOfTheFormatAreFilledIn) {
  // The time is a count of seconds that already is local time: it is written out as 16:00 without
  // any shift for a time zone. The strings after it fill @ID@, @NAME@, @NUMBER@ and @TO@, in that
  // order.
  const HeaderFields fields{1798214400, "+1 555 0100", "ACME Accounts", "5550177", "5550123"};
  // In "@ID@@ID@" the sign that closes the first field must not be taken as the opening of the
  // second. A lone @ and a field with no closing sign, as in "@DATE", are left as plain text.
  const struct {
    std::string_view format;
    std::string text;
  } cases[] = {
      {kDefaultHeader, "2026-12-25 16:00  +1 555 0100"},
      {"@NAME@ (@NUMBER@) to @TO@", "ACME Accounts (5550177) to 5550123"},
      {"@ID@@ID@", "+1 555 0100+1 555 0100"},
      {"@FOO@ 50% @ @DATE", "@FOO@ 50% @ @DATE"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderText(c.format, fields), c.text) << c.format;
}

TEST(TextPages, CountingStopsPastTheLimit) {
  const std::string text = Repeat("page\f", 10);
  // With a limit of 3 the count stops at 4, one past it, which is enough to tell that there are
  // too many without going through the rest of the text. Ten pages under a limit of 10 are counted
  // in full, and the form feed at the very end adds none.
  EXPECT_EQ(CountTextPages(Bytes(text), TextLayoutFor(0), 3), 4u);
  EXPECT_EQ(CountTextPages(Bytes(text), TextLayoutFor(0), 10), 10u);
}

TEST(TextPages, PagesAreFullLengthOrLongerForMoreLines) {
  RenderOptions options;
  options.paper = PaperSize::kLetter;
  // The expected length is asked for at fine resolution, so the comparisons below rest on the
  // options' default resolution being fine.
  const int letter = PageRows(Resolution::kFine, PaperSize::kLetter);
  EXPECT_EQ(Render(Repeat("line\n", 66), options).front().rows, letter);
  // Without a line limit a short text still gets a page of the paper's full length.
  options.text.lines_per_page = 0;
  EXPECT_EQ(Render("short", options).front().rows, letter);
  const int line_rows = detail::LineRows(Resolution::kFine, options.text);
  // The text has 201 lines, 200 and the unended "last", and nothing in it cuts the page. The page
  // must exceed 201 line heights, as the margin needs rows too.
  const Page tall = Render(Repeat("line\n", 200) + "last", options).front();
  EXPECT_GT(tall.rows, 201 * line_rows);
  EXPECT_FALSE(Blank(tall, tall.rows - 300, tall.rows)) << "the last line is on the page";
  options.text.lines_per_page = 100;  // more than the paper holds: the page grows to take them
  // At 100 lines a page the 150 lines make two pages, and the first is full, so its ink must reach
  // into the last two line heights.
  const std::vector<Page> pages = Render(Repeat("line\n", 150), options);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_GT(pages[0].rows, 100 * line_rows);
  EXPECT_TRUE(Blank(pages[0], 0, line_rows / 2)) << "with a margin above";
  EXPECT_FALSE(Blank(pages[0], pages[0].rows - 2 * line_rows, pages[0].rows));
}

TEST(TextPages, InkLandsInTheCellsOfTheText) {
  RenderOptions options;
  const int line_rows = detail::LineRows(options.resolution, options.text);
  // Spaces, tabs and line ends move the position without drawing, so a text made of them alone
  // gives a white page.
  const Page blank = Render("   \n\t\t \r  \n", options).front();
  EXPECT_TRUE(Blank(blank));
  // Column 40 of line 2: the cell left of it and the line above stay white.
  const Page page = Render("\n\n" + Repeat(" ", 40) + "\x01", options).front();
  // A cell of the 80-column layout is 20 pixels wide, so column 40 starts 800 pixels right of the
  // left margin.
  const int left = detail::TextLeft(options.text) + 40 * 20;
  // The bounds start inside out, so the first black pixel found sets all four of them. If there is
  // no ink, bottom stays at -1, which the assertion after the loop catches before the other bounds
  // are used.
  int top = page.rows, bottom = -1, leftmost = kPageWidth, rightmost = -1;
  for (int y = 0; y < page.rows; ++y) {
    for (int x = 0; x < kPageWidth; ++x) {
      if (!page.Black(x, y)) continue;
      top = std::min(top, y), bottom = std::max(bottom, y);
      leftmost = std::min(leftmost, x), rightmost = std::max(rightmost, x);
    }
  }
  ASSERT_GE(bottom, 0) << "a control byte is shown, not dropped";
  EXPECT_GE(leftmost, left);
  EXPECT_LT(rightmost, left + 20);
  // The two empty lines must have moved the ink down by at least two line heights. The top margin
  // comes on top of that, so the exact row is left open and only the ink's height is limited to
  // one line.
  EXPECT_GE(top, 2 * line_rows);
  EXPECT_LT(bottom - top, line_rows);
  EXPECT_GT(rightmost - leftmost, 10) << "its box spans the cell";
}

TEST(TextPages, RefusesTooManyPagesOrTooLongAPageBeforeRendering) {
  RenderOptions options;
  // The sink counts its calls, and one counter serves both refusals, so the zero at the end shows
  // that neither text had any page delivered.
  options.max_pages = 3;
  int pages = 0;
  const PageSink count = [&](const Page&) {
    ++pages;
    return Status::Ok();
  };
  EXPECT_EQ(detail::RenderText(Bytes(Repeat("page\f", 4)), options, count).error, Error::kTooLarge);
  options.max_pages = 65535;
  options.text.lines_per_page = 0;
  // The first page is short and fine in itself, and the two million line ends after the form feed
  // make the second too long. As the sink is not called even for the first, the lengths must be
  // checked over the whole text before any page is drawn.
  EXPECT_EQ(detail::RenderText(Bytes("first\f" + Repeat("\n", 2000000)), options, count).error,
            Error::kTooLarge);
  EXPECT_EQ(pages, 0);
}

TEST(TextPages, AFailingSinkStopsTheRendering) {
  int pages = 0;
  const Status status =
      detail::RenderText(Bytes(Repeat("page\f", 5)), RenderOptions{}, [&](const Page&) {
        // The second of five pages fails. The counter stopping at 2 shows that no page is
        // delivered after the error, and the sink's own status comes back with its message
        // unchanged.
        return ++pages == 2 ? Status{Error::kIo, "disk full"} : Status::Ok();
      });
  EXPECT_EQ(status.error, Error::kIo);
  EXPECT_EQ(status.message, "disk full");
  EXPECT_EQ(pages, 2);
}

TEST(TextPages, HeaderLineIsDrawnOverTheTopRowsOnWhite) {
  for (const Resolution resolution : {Resolution::kFine, Resolution::kStandard}) {
    Page page(resolution, PageRows(resolution, PaperSize::kA4));
    // Starting from an all-black page makes the white band visible: an empty header must still
    // clear its rows. The band is one line high in the 132-column layout, and the first row below
    // it has to keep its ink.
    std::fill(page.bits.begin(), page.bits.end(), 0xFF);
    StampHeader(page, "");
    const int band = detail::LineRows(resolution, TextLayoutFor(1));
    EXPECT_TRUE(Blank(page, 0, band));
    EXPECT_EQ(page.Row(band)[0], 0xFF) << "rows below the header are kept";
    StampHeader(page, "FROM 555 0100  Page 1");
    EXPECT_FALSE(Blank(page, 0, band));
  }
  // Three rows are fewer than the header band has, so the stamping must stop at the page's last
  // row and not write past its bits. There is no expectation to check; the call has to return
  // normally.
  Page tiny(Resolution::kFine, 3);
  StampHeader(tiny, "a header taller than the page");
}

// --- TIFF -----------------------------------------------------------------------------------

struct TiffCloser {
  // A unique_ptr calls its deleter only for a pointer that is not null, so a failed TIFFOpen does
  // not reach TIFFClose. For a file opened to write, closing also flushes what is pending.
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// Returns null when the file cannot be opened, so callers assert on the result before using it.
std::unique_ptr<TIFF, TiffCloser> OpenTiff(const std::string& path) {
  return std::unique_ptr<TIFF, TiffCloser>(TIFFOpen(path.c_str(), "r"));
}

// Reads with default options, so the default limits on pages and pixels apply. As in Render, the
// pages are copied out of the sink and an error fails the test without stopping it.
std::vector<Page> ReadPages(const std::filesystem::path& path) {
  std::vector<Page> pages;
  const Status status = ReadTiff(path, RenderOptions{}, [&](const Page& page) {
    pages.push_back(page);
    return Status::Ok();
  });
  EXPECT_TRUE(status.ok()) << status.message;
  return pages;
}

// The three codings that the tests below go through, so that each expectation holds whichever way
// the pages are coded.
constexpr Compression kCompressions[] = {Compression::kG3OneD, Compression::kG3TwoD,
                                         Compression::kG4};

TEST(TiffFiles, WritesTheTagsOfTiffClassF) {
  testing::TempDir dir;
  for (const Compression compression : kCompressions) {
    SCOPED_TRACE(static_cast<int>(compression));
    // The same name is used for each coding, so each new writer has to replace the file of the
    // pass before.
    const std::string path = dir.File("fax.tif");
    auto writer = OpenTiffWriter(path, compression);
    ASSERT_TRUE(writer->Add(SamplePage(Resolution::kFine)).ok());
    ASSERT_TRUE(writer->Add(SamplePage(Resolution::kStandard)).ok());
    EXPECT_EQ(writer->pages(), 2u);
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(CountTiffPages(path), 2u);

    const auto tiff = OpenTiff(path);
    ASSERT_TRUE(tiff);
    for (std::uint16_t page = 0; page < 2; ++page) {
      // The start values differ from the expected ones where zero would be a valid answer: the
      // photometric tag and the number of the first page both should be 0, so they start at 9.
      // TIFFGetField takes variable arguments and the compiler cannot check them, so each variable
      // must have exactly the type libtiff stores for its tag.
      std::uint32_t width = 0, rows = 0, subfile = 0;
      std::uint16_t bits = 0, photometric = 9, fill = 0, unit = 0, coding = 0, number = 9,
                    total = 9;
      std::uint32_t t4 = 99;
      float x = 0, y = 0;
      // The string belongs to libtiff and must not be freed; it is used before the next directory
      // is read.
      char* software = nullptr;
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &rows));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_FILLORDER, &fill));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &coding));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_XRESOLUTION, &x));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_YRESOLUTION, &y));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, &unit));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_PAGENUMBER, &number, &total));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_SUBFILETYPE, &subfile));
      ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_SOFTWARE, &software));
      EXPECT_EQ(width, 1728u);
      EXPECT_EQ(rows, static_cast<std::uint32_t>(page == 0 ? 2287 : 1143));
      EXPECT_EQ(bits, 1);
      EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
      EXPECT_EQ(fill, FILLORDER_LSB2MSB);
      // The tags hold the usual rounded fax resolutions, 204 x 196 or 98 dots an inch, while the
      // exact grid used for lengths is 7.7 or 3.85 lines a millimetre.
      EXPECT_FLOAT_EQ(x, 204);
      EXPECT_FLOAT_EQ(y, page == 0 ? 196 : 98);
      EXPECT_EQ(unit, RESUNIT_INCH);
      EXPECT_EQ(number, page);
      EXPECT_EQ(total, 2) << "the total is written once the last page is known";
      EXPECT_EQ(subfile, static_cast<std::uint32_t>(FILETYPE_PAGE));
      EXPECT_STREQ(software, "casfax");
      if (compression == Compression::kG4) {
        EXPECT_EQ(coding, COMPRESSION_CCITTFAX4);
      } else {
        EXPECT_EQ(coding, COMPRESSION_CCITTFAX3);
        // The option bits belong to Group 3 coding, so they are read in this branch only. One of
        // them tells two-dimensional from one-dimensional coding, which share the same compression
        // tag.
        ASSERT_TRUE(TIFFGetField(tiff.get(), TIFFTAG_GROUP3OPTIONS, &t4));
        EXPECT_EQ((t4 & GROUP3OPT_2DENCODING) != 0, compression == Compression::kG3TwoD);
      }
      // This also moves on to the next page for the next pass. It must succeed once and then fail,
      // which shows that the file holds exactly two directories.
      EXPECT_EQ(TIFFReadDirectory(tiff.get()), page == 0 ? 1 : 0);
    }
  }
}

TEST(TiffFiles, PagesComeBackPixelForPixel) {
  testing::TempDir dir;
  for (const Compression compression : kCompressions) {
    for (const Resolution resolution : {Resolution::kFine, Resolution::kStandard}) {
      SCOPED_TRACE(::testing::Message()
                   << static_cast<int>(compression) << " " << static_cast<int>(resolution));
      const std::string path = dir.File("round.tif");
      // The smallest page there is: one row, white but for its last pixel.
      Page short_page(resolution, 1);
      short_page.SetBlack(kPageWidth - 1, 0);
      // The three pages differ greatly in length, so a row count carried over from one page to the
      // next would show. Each is added to the same file and compared by its place in it.
      const Page written[] = {SamplePage(resolution), EveryRunPage(resolution), short_page};
      auto writer = OpenTiffWriter(path, compression);
      for (const Page& page : written) ASSERT_TRUE(writer->Add(page).ok());
      ASSERT_TRUE(writer->Finish().ok());
      const std::vector<Page> pages = ReadPages(path);
      ASSERT_EQ(pages.size(), std::size(written));
      for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(pages[i] == written[i]) << i;
    }
  }
}

// The fax engine reads the pages as it reads them to send: its coder codes each page (G4) and its
// decoder writes what it decodes to a TIFF of its own, which comes back pixel for pixel.
TEST(TiffFiles, TheFaxEngineSendsThePagesAsWritten) {
  testing::TempDir dir;
  const Page written[] = {SamplePage(Resolution::kFine), SamplePage(Resolution::kStandard)};
  for (const Compression compression : kCompressions) {
    SCOPED_TRACE(static_cast<int>(compression));
    const std::string path = dir.File("send.tif");
    const std::string received = dir.File("received.tif");
    auto writer = OpenTiffWriter(path, compression);
    for (const Page& page : written) ASSERT_TRUE(writer->Add(page).ok());
    ASSERT_TRUE(writer->Finish().ok());

    // A null state makes the engine allocate one, which t4_tx_free releases below. The two -1
    // arguments set no first or last page, so the whole file is sent.
    t4_tx_state_t* tx = t4_tx_init(nullptr, path.c_str(), -1, -1);
    ASSERT_NE(tx, nullptr);
    t4_rx_state_t* rx = t4_rx_init(nullptr, received.c_str(), T4_COMPRESSION_ITU_T6);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(t4_tx_get_pages_in_file(tx), 2);
    // Sender and receiver must be set to the same coding, as the chunks are passed on as bare
    // coded data with nothing in them to name it. This holds whatever coding the file itself uses.
    t4_tx_set_tx_encoding(tx, T4_COMPRESSION_ITU_T6);
    t4_rx_set_rx_encoding(rx, T4_COMPRESSION_ITU_T6);
    t4_rx_set_image_width(rx, t4_tx_get_image_width(tx));
    for (std::size_t page = 0; page < std::size(written); ++page) {
      ASSERT_EQ(t4_tx_start_page(tx), 0);
      // The resolution differs between the two pages, so it is copied after the sender has opened
      // a page and before the receiver starts its own, which takes it into the page's tags.
      t4_rx_set_x_resolution(rx, t4_tx_get_x_resolution(tx));
      t4_rx_set_y_resolution(rx, t4_tx_get_y_resolution(tx));
      ASSERT_EQ(t4_rx_start_page(rx), 0);
      std::uint8_t chunk[4096];
      // The sender gives no more bytes once the page is coded, and the receiver returns a nonzero
      // value once it has seen the page's end; either one ends the loop.
      for (int n; (n = t4_tx_get_chunk(tx, chunk, sizeof chunk)) > 0;) {
        if (t4_rx_put_chunk(rx, chunk, n)) break;
      }
      t4_rx_end_page(rx);
      t4_tx_end_page(tx);
    }
    // Freeing the receiver closes the file it writes, so this has to come before the pages are
    // read back.
    t4_rx_free(rx);
    t4_tx_free(tx);
    const std::vector<Page> pages = ReadPages(received);
    ASSERT_EQ(pages.size(), std::size(written));
    for (std::size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(pages[i].resolution, written[i].resolution);
      EXPECT_TRUE(pages[i].bits == written[i].bits) << i;
    }
  }
}

// Fax pages as other programs write them: bits filled from the top, 0 for black, strips of 64
// rows, resolution per centimetre or not given at all.
TEST(TiffFiles, ReadsFaxPagesOtherProgramsWrite) {
  testing::TempDir dir;
  const std::string path = dir.File("other.tif");
  // One entry is one page of the same file, and `expected` is the resolution the reader should
  // settle on for it.
  struct Written {
    std::uint16_t photometric;
    std::uint16_t unit;  // 0: no resolution
    float y;
    Resolution expected;
  };
  // 38.5 lines a centimetre x 2.54 is 97.8 an inch, which is standard. A page without a resolution
  // is taken as fine. 195.58 an inch is exactly 7.7 a millimetre, so the reader has to accept
  // values near 196 and not just that number.
  const Written written[] = {
      {PHOTOMETRIC_MINISBLACK, RESUNIT_CENTIMETER, 38.5f, Resolution::kStandard},
      {PHOTOMETRIC_MINISWHITE, 0, 0, Resolution::kFine},
      {PHOTOMETRIC_MINISWHITE, RESUNIT_INCH, 195.58f, Resolution::kFine},
  };
  const Page page = SamplePage(Resolution::kFine);
  {
    // The inner scope closes the file, and so completes it, before ReadPages opens it.
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "w"));
    ASSERT_TRUE(tiff);
    for (const Written& w : written) {
      TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, 1728);
      TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, page.rows);
      TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 1);
      TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
      TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, w.photometric);
      TIFFSetField(tiff.get(), TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
      // The 2287 rows make 35 strips of 64 and a last one of 47, so the reader meets both a page
      // in several strips and a short final strip.
      TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, 64);
      if (w.unit != 0) {
        TIFFSetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, w.unit);
        TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, 80.0f);
        TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, w.y);
      }
      std::vector<std::uint8_t> row(kRowBytes);
      for (int r = 0; r < page.rows; ++r) {
        for (int b = 0; b < kRowBytes; ++b) {
          // When 0 stands for black each byte is inverted, so the picture is the same on each page
          // and one comparison serves them all.
          row[b] = w.photometric == PHOTOMETRIC_MINISBLACK ? ~page.Row(r)[b] : page.Row(r)[b];
        }
        ASSERT_EQ(TIFFWriteScanline(tiff.get(), row.data(), static_cast<std::uint32_t>(r), 0), 1);
      }
      // Ends the page and starts an empty directory. No tag carries over to the next page, which
      // is why the loop sets them all again.
      ASSERT_TRUE(TIFFWriteDirectory(tiff.get()));
    }
  }
  const std::vector<Page> pages = ReadPages(path);
  ASSERT_EQ(pages.size(), std::size(written));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].resolution, written[i].expected);
    EXPECT_TRUE(pages[i].bits == page.bits);
  }
}

// Writes one image through libtiff: `fill` gives each pixel's samples.
template <typename Fill>
void WriteImage(const std::string& path, std::uint32_t width, std::uint32_t height,
                std::uint16_t bits, std::uint16_t samples, std::uint16_t photometric, float dpi,
                Fill fill) {
  // The assertions here leave only this function: the test is marked as failed, but its caller
  // goes on.
  const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(tiff);
  TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, photometric);
  // The samples of one pixel lie next to each other, which is the order the callback relies on
  // when it writes at x * samples + s.
  TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, 16);
  // A resolution of 0 writes no resolution tags at all, which is a case of its own for the reader.
  if (dpi > 0) {
    TIFFSetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, dpi);
    TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, dpi);
  }
  // The size of a row follows from the width, bits, samples and planar layout, so it can be asked
  // for only after those tags are set.
  std::vector<std::uint8_t> row(TIFFScanlineSize(tiff.get()));
  for (std::uint32_t y = 0; y < height; ++y) {
    // The row is cleared each time because the bilevel callback only sets bits; without this, ink
    // from the row above would remain.
    std::fill(row.begin(), row.end(), 0);
    for (std::uint32_t x = 0; x < width; ++x) fill(row.data(), x, y);
    ASSERT_EQ(TIFFWriteScanline(tiff.get(), row.data(), y, 0), 1);
  }
}

// Images that are no fax pages -- grey, colour, other widths, other resolutions -- are reduced
// to black and white and placed on pages; the top half of each is black, the rest white.
TEST(TiffFiles, PlacesOtherImagesOnPages) {
  testing::TempDir dir;
  const std::string path = dir.File("image.tif");
  // The top half solid black `width` pixels across, centred; nothing below.
  const auto top_half_black = [](const Page& page, int image_rows, int width) {
    int black_bottom = 0;
    for (int y = 0; y < page.rows; ++y) {
      for (int x = 0; x < kPageWidth; ++x) {
        if (y >= image_rows / 2) {
          black_bottom += page.Black(x, y);
        } else if (y == image_rows / 4) {
          const int left = (kPageWidth - width) / 2;
          ASSERT_EQ(page.Black(x, y), x >= left && x < left + width) << x;
        }
      }
    }
    EXPECT_EQ(black_bottom, 0);
  };
  struct Case {
    const char* what;
    std::uint32_t width, height;
    std::uint16_t bits, samples, photometric;
    float dpi;
    int placed_rows;  // the image's rows on a fine page
    int placed_width;
  };
  // Rows scale by 196 over the image's resolution and columns by 204. The RGB image has 100 rows x
  // 196 / 102 = 192 and 300 x 2 = 600 columns. The grey one is stretched from 400 to 1728 pixels,
  // so its rows become 200 x 4.32 x 196 / 204 = 830. A zero in placed_rows marks the last case,
  // whose two resolutions differ and are set after writing.
  const Case cases[] = {
      {"8-bit grey without a resolution: as wide as the page", 400, 200, 8, 1,
       PHOTOMETRIC_MINISBLACK, 0, 830, kPageWidth},
      {"RGB at half the fax's resolution: twice its pixels", 300, 100, 8, 3, PHOTOMETRIC_RGB, 102,
       192, 600},
      {"bilevel, wider than a page", 3456, 400, 1, 1, PHOTOMETRIC_MINISWHITE, 408, 192, kPageWidth},
      {"a fax page at 392 lines an inch", 1728, 400, 1, 1, PHOTOMETRIC_MINISWHITE, 0, 0,
       kPageWidth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool white_is_zero = c.photometric == PHOTOMETRIC_MINISWHITE;
    WriteImage(path, c.width, c.height, c.bits, c.samples, c.photometric, c.dpi,
               [&](std::uint8_t* row, std::uint32_t x, std::uint32_t y) {
                 // The callback sees the image's own coordinates, so the black half is measured in
                 // its unscaled height.
                 const bool black = y < c.height / 2;
                 if (c.bits == 1) {
                   // A bit is set for black when white is zero, and for white when black is zero;
                   // comparing the two flags covers both.
                   if (black == white_is_zero)
                     row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
                 } else {
                   for (int s = 0; s < c.samples; ++s) row[x * c.samples + s] = black ? 0 : 255;
                 }
               });
    if (c.placed_rows == 0) {  // superfine: 1728 wide at 204 x 392
      // Opened for update, so the tags can be changed without writing the image again. The handle
      // lives only in this block and is closed before the file is read.
      const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r+"));
      TIFFSetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
      TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, 204.0f);
      TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, 392.0f);
      TIFFRewriteDirectory(tiff.get());
    }
    const std::vector<Page> pages = ReadPages(path);
    ASSERT_EQ(pages.size(), 1u);
    // In the superfine case 400 rows at 392 an inch become half as many at 196.
    const int rows = c.placed_rows == 0 ? 200 : c.placed_rows;
    EXPECT_NEAR(pages[0].rows, rows, 2);
    top_half_black(pages[0], rows, c.placed_width);
  }
}

TEST(TiffFiles, RefusesTooManyPagesOrPixels) {
  testing::TempDir dir;
  const std::string path = dir.File("three.tif");
  auto writer = OpenTiffWriter(path);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->Add(SamplePage(Resolution::kStandard)).ok());
  ASSERT_TRUE(writer->Finish().ok());
  RenderOptions options;
  options.max_pages = 2;
  int pages = 0;
  const PageSink count = [&](const Page&) {
    ++pages;
    return Status::Ok();
  };
  EXPECT_EQ(ReadTiff(path, options, count).error, Error::kTooLarge);
  options.max_pages = 3;
  // A standard A4 page has 1728 x 1143 = 1,975,104 pixels, which is over this limit of 1,728,000,
  // while the page limit of 3 is now met. So this refusal comes from the pixels alone.
  options.max_image_pixels = 1728ull * 1000;
  EXPECT_EQ(ReadTiff(path, options, count).error, Error::kTooLarge);
  EXPECT_EQ(pages, 0) << "both are refused before any page";
  // Puts back the default limit, so that only the page count is at its edge; the three pages
  // counted at the end all come from this last read.
  options.max_image_pixels = RenderOptions{}.max_image_pixels;
  EXPECT_TRUE(ReadTiff(path, options, count).ok()) << "exactly the page limit";
  EXPECT_EQ(pages, 3);
}

TEST(TiffFiles, AnUnfinishedWriterLeavesNoFile) {
  testing::TempDir dir;
  const std::string path = dir.File("gone.tif");
  {
    // The writer goes out of scope without Finish, and its destructor has to remove the file it
    // had begun.
    auto writer = OpenTiffWriter(path);
    ASSERT_TRUE(writer->Add(SamplePage(Resolution::kFine)).ok());
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // A writer with no pages cannot be finished, and a page with no rows is refused as well.
  auto empty = OpenTiffWriter(path);
  EXPECT_FALSE(empty->Finish().ok()) << "a page file needs a page";
  EXPECT_FALSE(empty->Add(Page(Resolution::kFine, 0)).ok());
}

TEST(TiffFiles, ErrorsAreReportedNotPrinted) {
  testing::TempDir dir;
  // The junk begins with the marks of a little-endian TIFF, so it passes a look at its first bytes
  // and fails on what follows. The string is built with an explicit length because it has a zero
  // byte in the middle.
  const std::filesystem::path junk = dir.path() / "junk.tif";
  { std::ofstream(junk) << std::string("II*\0 this is no TIFF at all", 28); }
  ::testing::internal::CaptureStderr();
  // libtiff by default prints its errors to stderr, so the three failing calls must all happen
  // between starting the capture and reading it. An empty capture shows that the errors come back
  // only as results.
  const Status status = ReadTiff(junk, RenderOptions{}, [](const Page&) { return Status::Ok(); });
  const auto missing = CountTiffPages(dir.path() / "missing.tif");
  // Opening a writer in a folder that does not exist still gives a writer; the error is reported
  // by the first Add.
  auto writer = OpenTiffWriter(dir.path() / "no" / "such" / "folder.tif");
  const Status add = writer->Add(SamplePage(Resolution::kFine));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(status.error, Error::kBadDocument);
  EXPECT_FALSE(status.message.empty());
  EXPECT_FALSE(missing.has_value());
  EXPECT_EQ(add.error, Error::kIo);
}

// --- PDF and PNG ----------------------------------------------------------------------------

std::string ReadFile(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as they are, which the offsets looked up in PDF and PNG files
  // depend on. A file that cannot be opened reads as an empty string.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::size_t BlackPixels(const Page& page) {
  std::size_t black = 0;
  // Counts set bits over whole bytes, which is exact because a row of 1728 pixels fills its bytes
  // with no padding.
  for (const std::uint8_t byte : page.bits)
    black += static_cast<std::size_t>(__builtin_popcount(byte));
  return black;
}

// Runs a program found on PATH with these arguments, no shell, for at most 30 s; its exit
// status, or -1 when it cannot be started.
int RunProgram(const std::vector<std::string>& arguments) {
  // The array must end in a null pointer and points into the caller's strings, which stay alive
  // throughout the call.
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // waitpid returns 0 as long as the child still runs, so the loop polls every 10 ms until it ends
  // or the deadline passes. The steady clock keeps the limit right when the system time is
  // changed.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The child is killed and then waited for, so that it does not remain as a zombie process.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A program that was ended by a signal gives -1 too, as does one that ran out of time, so -1
  // means more than a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a viewer drew into a PBM (P4) file: its size and its ink; width 0 when it is none.
struct Drawn {
  int width = 0, rows = 0;
  std::size_t black = 0;
  // -1 means that no ink was found.
  int top = -1, left = -1, right = -1;  // where the ink is: its first row, its columns
};
Drawn ReadPbm(const std::filesystem::path& path) {
  const std::string bytes = ReadFile(path);
  std::size_t at = 0;
  std::vector<int> numbers;
  // Collects the width and the height from the header. The test for at > 1 skips the digit of the
  // "P4" mark, which would otherwise be read as the width. A comment is skipped up to its line
  // end, and one without an end stops the loop.
  while (numbers.size() < 2 && at < bytes.size()) {
    if (bytes[at] == '#') {
      at = bytes.find('\n', at);
    } else if (std::isdigit(static_cast<unsigned char>(bytes[at])) && at > 1) {
      std::size_t end = at;
      // stoi reports how many characters it used, counted from the start of the substring, so `at`
      // advances by that number.
      numbers.push_back(std::stoi(bytes.substr(at), &end));
      at += end;
    } else {
      ++at;
    }
  }
  Drawn drawn;
  if (numbers.size() != 2) return drawn;
  // Each row is padded to whole bytes: 595 pixels take 75 bytes.
  const std::size_t stride = (static_cast<std::size_t>(numbers[0]) + 7) / 8;
  const std::size_t size = stride * static_cast<std::size_t>(numbers[1]);
  if (bytes.size() < size) return drawn;
  drawn.width = numbers[0];
  drawn.rows = numbers[1];
  // The pixels are taken from the end of the file, which saves finding where the header stops.
  // This holds for a file with one image and nothing after it.
  const char* data = bytes.data() + bytes.size() - size;
  for (int y = 0; y < drawn.rows; ++y) {
    for (int x = 0; x < drawn.width; ++x) {
      // The leftmost pixel is the highest bit of its byte, and a set bit is black.
      if (!((static_cast<unsigned char>(data[y * stride + x / 8]) >> (7 - x % 8)) & 1)) continue;
      ++drawn.black;
      if (drawn.top < 0) drawn.top = y;
      if (drawn.left < 0 || x < drawn.left) drawn.left = x;
      drawn.right = std::max(drawn.right, x);
    }
  }
  return drawn;
}

// Draws the pages of a PDF as PBM files "drawn-1.pbm", ... in `folder`, at these resolutions:
// with poppler's pdftoppm where it is installed, else ghostscript. False when neither runs.
bool DrawPdf(const std::filesystem::path& pdf, const std::filesystem::path& folder, double x_dpi,
             double y_dpi) {
  const std::string x = std::to_string(x_dpi), y = std::to_string(y_dpi);
  // The program appends the page number and ".pbm" to the last argument. It pads the number with
  // zeros once a document has ten pages, so a test that looks for "drawn-1.pbm" must stay below
  // that.
  int status = RunProgram(
      {"pdftoppm", "-rx", x, "-ry", y, "-mono", pdf.string(), (folder / "drawn").string()});
  // Ghostscript is tried only when the first program gave -1. One that ran and returned an error
  // code is not replaced; the check below fails on it.
  if (status == -1) {
    status = RunProgram({"gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-sDEVICE=pbmraw",
                         "-r" + x + "x" + y, "-sOutputFile=" + (folder / "drawn-%d.pbm").string(),
                         "-f", pdf.string()});
  }
  EXPECT_NE(status, -1) << "neither pdftoppm nor gs can be run here";
  EXPECT_EQ(status, 0);
  return status == 0;
}

TEST(PdfFiles, EveryObjectIsWhereTheCrossReferenceSays) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "fax.pdf";
  auto writer = OpenPdfWriter(path);
  ASSERT_TRUE(writer->Add(SamplePage(Resolution::kFine)).ok());
  ASSERT_TRUE(writer->Add(SamplePage(Resolution::kStandard)).ok());
  ASSERT_TRUE(writer->Finish().ok());
  const std::string pdf = ReadFile(path);
  // Searching backwards from position 0 can match only there, so this tests how the file starts.
  ASSERT_EQ(pdf.rfind("%PDF-1.", 0), 0u);
  const std::size_t startxref = pdf.rfind("startxref\n");
  ASSERT_NE(startxref, std::string::npos);
  // "startxref\n" is 10 characters long, and the decimal offset of the cross-reference table comes
  // right after it.
  const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
  ASSERT_EQ(pdf.compare(xref, 7, "xref\n0 "), 0);
  const int objects = std::stoi(pdf.substr(xref + 7));
  // The count includes the free entry 0, three objects for the whole file and three for each of
  // the two pages, 10 in all.
  EXPECT_EQ(objects, 1 + 3 + 3 * 2);
  // Skips "xref\n" and then the line with the object range, which leads to the first entry.
  const std::size_t entries = pdf.find('\n', xref + 5) + 1;
  for (int object = 1; object < objects; ++object) {
    // An entry is exactly 20 bytes long and starts with a ten-digit offset, so the entry of object
    // n lies 20 x n bytes in. At that offset the file must read "n 0 obj".
    const std::size_t offset = std::stoul(pdf.substr(entries + 20 * object, 10));
    EXPECT_EQ(
        pdf.compare(offset, std::to_string(object).size() + 6, std::to_string(object) + " 0 obj"),
        0)
        << "object " << object;
  }
  EXPECT_NE(pdf.find("/MediaBox [0 0 595.28 841.89]"), std::string::npos)
      << "2287 fine rows are 297 mm: A4";
  // /K -1 stands for Group 4 coding, and the 1143 rows are those of the second, standard page.
  EXPECT_NE(pdf.find("/Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns 1728 /Rows 1143 >>"),
            std::string::npos);
  EXPECT_EQ(pdf.substr(pdf.size() - 6), "%%EOF\n");
}

// The fax page is drawn on the paper its length names, scaled to the paper's width, at its top.
TEST(PdfFiles, AViewerDrawsThePages) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "fax.pdf";
  const Page page = SamplePage(Resolution::kFine);
  auto writer = OpenPdfWriter(path);
  ASSERT_TRUE(writer->Add(page).ok());
  ASSERT_TRUE(writer->Add(page).ok());
  ASSERT_TRUE(writer->Finish().ok());
  // The fax's own grid: 8 pixels a millimetre across, 7.7 down.
  ASSERT_TRUE(DrawPdf(path, dir.path(), 203.2, 195.58));
  // The drawing shrinks by this factor, about 0.977, both across and down, so the expected ink is
  // the page's black pixels times its square, about 0.954, give or take 3 percent.
  const double scale = 210 / 215.0;  // the fax's 215 mm on A4's 210
  for (const char* drawn : {"drawn-1.pbm", "drawn-2.pbm"}) {
    SCOPED_TRACE(drawn);
    const Drawn shown = ReadPbm(dir.path() / drawn);
    EXPECT_NEAR(shown.width, 1680, 1) << "210 mm";
    EXPECT_NEAR(shown.rows, page.rows, 1);
    // The viewer may shift by part of a pixel, so it draws about the same ink, not the same bits.
    EXPECT_NEAR(static_cast<double>(shown.black),
                static_cast<double>(BlackPixels(page)) * scale * scale, BlackPixels(page) * 0.03);
  }
  // Two pages were added, so a third drawing would mean an extra page in the file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "drawn-3.pbm"));
}

// Each page is on paper of exactly A4, Letter or Legal size, and the file says what it is, who
// sent it and when.
TEST(PdfFiles, PagesAreOnPaperOfTheirLengthWithTitleSenderAndDate) {
  struct Case {
    const char* name;
    Resolution resolution;
    int rows;
    int width, length;  // points, as a viewer draws them at 72 dpi
  };
  // The last three lengths match no paper. 900 rows at 7.7 a millimetre are 117 mm and go on
  // Letter; 2500 are 325 mm, more than A4's 297 and less than Legal's 355.6; 4000 are 519 mm,
  // longer than the longest paper.
  const Case cases[] = {
      {"A4, fine", Resolution::kFine, PageRows(Resolution::kFine, PaperSize::kA4), 595, 842},
      {"A4, standard", Resolution::kStandard, PageRows(Resolution::kStandard, PaperSize::kA4), 595,
       842},
      {"Letter", Resolution::kFine, PageRows(Resolution::kFine, PaperSize::kLetter), 612, 792},
      {"Legal", Resolution::kStandard, PageRows(Resolution::kStandard, PaperSize::kLegal), 612,
       1008},
      {"a short page: Letter", Resolution::kFine, 900, 612, 792},
      {"between A4 and Legal: Legal", Resolution::kFine, 2500, 612, 1008},
      {"longer than Legal: scaled onto it", Resolution::kFine, 4000, 612, 1008},
  };
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "fax.pdf";
  PageFileInfo info;
  // The title has an accented letter, parentheses and a backslash, which would need escaping in a
  // plain PDF string.
  info.title = "Fax from +1 555 0199 (Caf\xC3\xA9 (Ltd)\\)";
  info.sender = "+1 555 0199";
  info.time = 1798214400;  // 2026-12-25 16:00:00 as local seconds
  auto writer = OpenPdfWriter(path, info);
  for (const Case& c : cases) {
    Page page(c.resolution, c.rows);
    // With every pixel black, the edges of the ink in the drawing are the edges of the placed
    // page.
    for (int y = 0; y < page.rows; ++y) std::fill_n(page.Row(y), kRowBytes, 0xFF);  // all ink
    ASSERT_TRUE(writer->Add(page).ok());
  }
  ASSERT_TRUE(writer->Finish().ok());
  const std::string pdf = ReadFile(path);
  // UTF-16 in hexadecimal: the parentheses and the backslash reach no PDF syntax.
  EXPECT_NE(pdf.find("/Title <FEFF004600610078"), std::string::npos);
  EXPECT_NE(pdf.find("00430061006600E900200028004C"), std::string::npos);
  EXPECT_NE(pdf.find("/Author <FEFF002B"), std::string::npos);
  EXPECT_NE(pdf.find("/CreationDate (D:20261225160000)"), std::string::npos);
  EXPECT_NE(pdf.find("/Info 3 0 R"), std::string::npos);
  // At 72 dots an inch one pixel is one point, so the drawn size can be compared with the paper
  // size directly.
  ASSERT_TRUE(DrawPdf(path, dir.path(), 72, 72));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The drawings are numbered from 1, in the order in which the pages were added.
    const Drawn drawn = ReadPbm(dir.path() / ("drawn-" + std::to_string(i + 1) + ".pbm"));
    EXPECT_EQ(drawn.width, c.width);
    EXPECT_EQ(drawn.rows, c.length);
    EXPECT_LE(drawn.top, 1) << "at the top";
    // The white to the left of the ink must equal the white to its right, within 2 pixels.
    EXPECT_NEAR(drawn.left, c.width - 1 - drawn.right, 2) << "centred";
    const double length_mm = c.rows / (c.resolution == Resolution::kFine ? 7.7 : 3.85);
    const double paper_mm = c.length / 72.0 * 25.4;
    // The 2 percent of slack keeps pages whose rows or points were rounded among those that fit at
    // full width.
    if (length_mm <= paper_mm * 1.02) {
      EXPECT_GE(drawn.right - drawn.left + 1, c.width - 2) << "the paper's full width";
    } else {
      // The longest page is shrunk until its length fits, and its width shrinks with it. From
      // 519.5 mm to 355.6 mm is a factor of 0.685, so about 420,500 of the 612 x 1008 = 616,896
      // pixels should be black.
      EXPECT_NEAR(drawn.black,
                  static_cast<double>(c.width) * c.length * 215 / 215.9 * paper_mm / length_mm,
                  c.width * c.length * 0.02)
          << "the paper's full length";
    }
  }
}

// Every page carries the sender's identity, the title and the date in the tags fax software
// reads (as libtiff reads them back).
TEST(TiffFiles, PagesCarryTheSenderTitleAndDate) {
  testing::TempDir dir;
  const std::string path = dir.File("fax.tif");
  PageFileInfo info;
  info.title = "Fax 12";
  info.sender = "+1 555 0199";
  info.time = 1798214400;
  auto writer = OpenTiffWriter(path, Compression::kG4, info);
  ASSERT_TRUE(writer->Add(SamplePage(Resolution::kFine)).ok());
  ASSERT_TRUE(writer->Add(SamplePage(Resolution::kStandard)).ok());
  ASSERT_TRUE(writer->Finish().ok());
  const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
  ASSERT_TRUE(tiff);
  int pages = 0;
  // Opening the file has already read the first directory, so the body runs before the first step
  // to the next one.
  do {
    SCOPED_TRACE(pages);
    // Copies the value into a string of its own, because libtiff's pointer does not outlast the
    // move to the next page. A missing tag gives an empty string, which fails the comparison.
    const auto tag = [&](ttag_t which) -> std::string {
      const char* value = nullptr;
      return TIFFGetField(tiff.get(), which, &value) && value ? value : "";
    };
    EXPECT_EQ(tag(TIFFTAG_IMAGEDESCRIPTION), "+1 555 0199");
    EXPECT_EQ(tag(TIFFTAG_DOCUMENTNAME), "Fax 12");
    EXPECT_EQ(tag(TIFFTAG_DATETIME), "2026:12:25 16:00:00");
    ++pages;
  } while (TIFFReadDirectory(tiff.get()));
  EXPECT_EQ(pages, 2);
}

// Pixels are square unless the fax's own grid is asked for: rows repeated to 8 a millimetre,
// each the page row it falls in.
TEST(PngFiles, OneFilePerPageWithItsPixelsAndResolution) {
  for (const bool fax_grid : {false, true}) {
    SCOPED_TRACE(fax_grid ? "fax grid" : "square pixels");
    // A new folder for each mode, so files left by the first pass cannot satisfy the second.
    testing::TempDir dir;
    const Page pages[] = {SamplePage(Resolution::kFine), SamplePage(Resolution::kStandard)};
    PageFileInfo info;
    info.title = "Fax 3";
    auto writer = OpenPngWriter(dir.path() / "out.png", info, fax_grid);
    for (const Page& page : pages) ASSERT_TRUE(writer->Add(page).ok());
    ASSERT_TRUE(writer->Finish().ok());
    // The given name itself is not used; each page gets a number before the extension, starting at
    // 1, and no file beyond the last page may exist.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out.png"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out-3.png"));
    for (int n = 0; n < 2; ++n) {
      SCOPED_TRACE(n);
      const Page& page = pages[n];
      const double lines_per_mm = n == 0 ? 7.7 : 3.85;
      const std::filesystem::path path = dir.path() / ("out-" + std::to_string(n + 1) + ".png");
      // The simplified libpng interface needs a zeroed structure with the version set before
      // reading starts. The format must be chosen before PNG_IMAGE_SIZE, which depends on it.
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
      image.format = PNG_FORMAT_GRAY;
      std::vector<std::uint8_t> grey(PNG_IMAGE_SIZE(image));
      ASSERT_TRUE(png_image_finish_read(&image, nullptr, grey.data(), 0, nullptr));
      ASSERT_EQ(image.width, 1728u);
      // With square pixels the rows are stretched to 8 a millimetre: 2287 x 8 / 7.7 gives 2376 and
      // 1143 x 8 / 3.85 gives 2375.
      const auto rows = static_cast<std::uint32_t>(
          fax_grid ? page.rows : std::lround(page.rows * 8 / lines_per_mm));
      ASSERT_EQ(image.height, rows);
      for (std::uint32_t y = 0; y < rows; ++y) {
        // The middle of each output row decides which page row it shows. On the fine page rows 12
        // and 13 map to 12.03 and 12.99, so both repeat page row 12, and row 14 maps to 13.96,
        // page row 13. The minimum keeps the result on the page when rounding reaches its end.
        const int source =
            fax_grid ? static_cast<int>(y)
                     : std::min(page.rows - 1, static_cast<int>((y + 0.5) * lines_per_mm / 8));
        for (int x = 0; x < kPageWidth; ++x) {
          ASSERT_EQ(grey[static_cast<std::size_t>(y) * kPageWidth + x] < 128, page.Black(x, source))
              << x << "," << y;
        }
      }
      const std::string png = ReadFile(path);
      // The chunk's name is followed by the pixels per metre across and then down, four bytes
      // each, hence the offsets 4 and 8 below.
      const std::size_t phys = png.find("pHYs");
      ASSERT_NE(phys, std::string::npos);
      // PNG stores numbers with the highest byte first. The casts to unsigned char keep bytes
      // above 127 from being extended with their sign.
      const auto be32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at]) << 24 |
                                          static_cast<unsigned char>(png[at + 1]) << 16 |
                                          static_cast<unsigned char>(png[at + 2]) << 8 |
                                          static_cast<unsigned char>(png[at + 3]));
      };
      EXPECT_EQ(be32(phys + 4), 8000u);
      // 7700 or 3850 rows a metre tell a viewer that the fax grid's pixels are not square;
      // stretched pages have 8000 both ways.
      EXPECT_EQ(be32(phys + 8), fax_grid ? (n == 0 ? 7700u : 3850u) : 8000u);
      // The explicit length of 10 includes the zero byte that ends the keyword, so a longer
      // keyword starting with "Title" would not match.
      EXPECT_NE(png.find(std::string("iTXtTitle\0", 10)), std::string::npos);
    }
  }
}

TEST(PageFiles, TheExtensionChoosesTheWriter) {
  testing::TempDir dir;
  const Page page = SamplePage(Resolution::kStandard);
  // The mixed cases show that upper and lower case make no difference to the choice.
  for (const char* name : {"a.tif", "b.TIFF", "c.dcx", "d.pdf", "e.Png"}) {
    SCOPED_TRACE(name);
    auto writer = OpenWriterFor(dir.path() / name);
    ASSERT_NE(writer, nullptr);
    ASSERT_TRUE(writer->Add(page).ok());
    ASSERT_TRUE(writer->Finish().ok());
  }
  EXPECT_EQ(CountTiffPages(dir.path() / "a.tif"), 1u);
  EXPECT_EQ(CountTiffPages(dir.path() / "b.TIFF"), 1u);
  std::vector<Page> pages;
  RenderOptions standard;
  // The DCX page is read back at the resolution it was written with, so it can be compared with
  // the original as a whole.
  standard.resolution = Resolution::kStandard;
  ASSERT_TRUE(RenderDocument(dir.path() / "c.dcx", standard, [&](const Page& p) {
                pages.push_back(p);
                return Status::Ok();
              }).ok());
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(pages[0] == page);
  EXPECT_EQ(ReadFile(dir.path() / "d.pdf").rfind("%PDF-", 0), 0u);
  // The page number goes before the extension, which keeps its spelling.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "e-1.Png"));
  EXPECT_EQ(OpenWriterFor(dir.path() / "f.txt"), nullptr);
  // A file merely called "tif" has no extension, so like an unknown extension it gives no writer.
  EXPECT_EQ(OpenWriterFor(dir.path() / "tif"), nullptr);
}

TEST(PageFiles, UnfinishedWritersLeaveNoFiles) {
  testing::TempDir dir;
  {
    auto pdf = OpenPdfWriter(dir.path() / "a.pdf");
    auto png = OpenPngWriter(dir.path() / "a.png");
    ASSERT_TRUE(pdf->Add(SamplePage(Resolution::kFine)).ok());
    ASSERT_TRUE(png->Add(SamplePage(Resolution::kFine)).ok());
    // The PNG writer has made two files by now, and both must be gone after the block, not just
    // the last.
    ASSERT_TRUE(png->Add(SamplePage(Resolution::kFine)).ok());
    EXPECT_EQ(png->pages(), 2u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(
      OpenPdfWriter(dir.path() / "missing" / "a.pdf")->Add(SamplePage(Resolution::kFine)).error,
      Error::kIo);
  // A writer that could not create its file removes nothing of what is there.
  std::filesystem::create_directory(dir.path() / "taken.pdf");
  // A folder already holds each of these names, so the file cannot be created there. An empty
  // folder could be deleted by a plain remove call, which is what the checks below watch for.
  std::filesystem::create_directory(dir.path() / "taken.tif");
  // The writer is a temporary, so it is destroyed at the end of this statement and its cleanup has
  // run before the folders are checked.
  EXPECT_FALSE(OpenPdfWriter(dir.path() / "taken.pdf")->Add(SamplePage(Resolution::kFine)).ok());
  EXPECT_FALSE(OpenTiffWriter(dir.path() / "taken.tif")->Add(SamplePage(Resolution::kFine)).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken.pdf"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "taken.tif"));
}

}  // namespace
}  // namespace casfax::fax
