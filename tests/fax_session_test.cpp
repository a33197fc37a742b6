// The fax session end to end: real T.30 calls between two fax engines in memory, clean and with
// the line faults the manager relies on, checked against the pages that come out the far end.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fax/casfax_fax.h"
#include "support/temp_dir.h"

namespace casfax::fax {
namespace {

using casfax::testing::TempDir;

// Decoded rows of every page of a TIFF, one vector of bytes per page (empty when unreadable).
using PageRows = std::vector<std::vector<std::uint8_t>>;

// A sparse, text-like page: a few black bars and blocks of marks, different on every page.
std::vector<std::uint8_t> SparsePage(int rows, int page) {
  std::vector<std::uint8_t> bits(static_cast<std::size_t>(rows) * kRowBytes, 0);
  for (int y = rows / 10; y < rows / 10 + 12; ++y) {
    for (int x = 20; x < 200; ++x) bits[static_cast<std::size_t>(y) * kRowBytes + x / 8 + 2] = 0xff;
  }
  for (int line = 0; line < 6 + page; ++line) {
    const int top = rows / 5 + line * (rows / 20);
    for (int y = top; y < top + 8 && y < rows; ++y) {
      for (int glyph = 0; glyph < 30 + 7 * page; ++glyph) {
        bits[static_cast<std::size_t>(y) * kRowBytes + 8 + glyph * 2 % (kRowBytes - 10)] =
            static_cast<std::uint8_t>(0x5a ^ (glyph * 37 + line));
      }
    }
  }
  return bits;
}

// Writes `pages` pages of TIFF Class F at the given vertical resolution.
void WriteFax(const std::string& path, int pages, bool fine, int compression) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  const int rows = fine ? 2200 : 1100;
  for (int page = 0; page < pages; ++page) {
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, kPageWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, 0);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, fine ? 196.0f : 98.0f);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, page, pages);
    std::vector<std::uint8_t> bits = SparsePage(rows, page);
    for (int y = 0; y < rows; ++y) {
      ASSERT_EQ(TIFFWriteScanline(tiff, bits.data() + static_cast<std::size_t>(y) * kRowBytes, y),
                1);
    }
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
  }
  TIFFClose(tiff);
}

PageRows ReadPages(const std::string& path) {
  PageRows pages;
  if (!std::filesystem::exists(path)) return pages;
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return pages;
  do {
    std::uint32_t width = 0;
    std::uint32_t rows = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &rows);
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(rows) * kRowBytes);
    if (width != kPageWidth) bits.clear();
    for (std::uint32_t y = 0; y < rows && !bits.empty(); ++y) {
      if (TIFFReadScanline(tiff, bits.data() + static_cast<std::size_t>(y) * kRowBytes, y) != 1) {
        bits.clear();
      }
    }
    pages.push_back(std::move(bits));
  } while (TIFFReadDirectory(tiff) == 1);
  TIFFClose(tiff);
  return pages;
}

class FaxSession : public ::testing::Test {
 protected:
  SessionOptions Options(int pages, bool fine, bool ecm,
                         int compression = COMPRESSION_CCITTFAX4) {
    WriteFax(dir_.File("send.tif"), pages, fine, compression);
    SessionOptions options;
    options.send_file = dir_.File("send.tif");
    options.receive_file = dir_.File("received.tif");
    options.caller_ident = "+1 555 0100";
    options.answerer_ident = "+1 555 0199";
    options.ecm = ecm;
    return options;
  }
  PageRows Sent() const { return ReadPages(dir_.File("send.tif")); }
  PageRows Received() const { return ReadPages(dir_.File("received.tif")); }

  TempDir dir_;
};

void ExpectTimelineSound(const SessionResult& result) {
  ASSERT_EQ(result.page_seconds.size(), result.pages_sent);
  double last = result.connect_seconds;
  for (const double at : result.page_seconds) {
    EXPECT_GT(at, last);
    last = at;
  }
  EXPECT_GE(result.duration_seconds, last);
}

struct CleanCase {
  bool fine;
  bool ecm;
  int compression;
};

class CleanSession : public FaxSession, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanSession, DeliversEveryPagePixelIdentical) {
  const CleanCase& c = GetParam();
  const SessionResult result = RunSession(Options(2, c.fine, c.ecm, c.compression));
  EXPECT_TRUE(result.ok()) << result.completion << " " << result.completion_text;
  EXPECT_EQ(result.far_completion, 0);
  EXPECT_TRUE(result.answered);
  EXPECT_EQ(result.far_ident, "+1 555 0199");
  EXPECT_EQ(result.pages_sent, 2u);
  EXPECT_EQ(result.pages_received, 2u);
  EXPECT_EQ(result.ecm_used, c.ecm);
  EXPECT_EQ(result.bit_rate, 14400);
  EXPECT_EQ(result.bad_rows, 0);
  EXPECT_GT(result.connect_seconds, 1.0);
  ExpectTimelineSound(result);
  EXPECT_LT(result.duration_seconds, 60.0);
  const PageRows sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Received(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    FineStandardEcm, CleanSession,
    ::testing::Values(CleanCase{true, true, COMPRESSION_CCITTFAX4},
                      CleanCase{true, false, COMPRESSION_CCITTFAX3},
                      CleanCase{false, true, COMPRESSION_CCITTFAX3},
                      CleanCase{false, false, COMPRESSION_CCITTFAX4}));

TEST_F(FaxSession, IsDeterministicToTheSample) {
  const SessionOptions options = Options(2, true, false);
  const SessionResult first = RunSession(options);
  const SessionResult second = RunSession(options);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.connect_seconds, second.connect_seconds);
  EXPECT_EQ(first.page_seconds, second.page_seconds);
  EXPECT_EQ(first.duration_seconds, second.duration_seconds);
  EXPECT_EQ(first.completion, second.completion);
  EXPECT_EQ(first.bit_rate, second.bit_rate);
}

// Each fault as the line shows it: the codes both ends give and the pages each counts. The far
// end's file holds exactly the pages it kept, pixel-identical to the first pages sent.
struct FaultCase {
  const char* name;
  LineFault fault;
  std::uint32_t fault_page;
  int pages;
  bool fine;
  bool ecm;
  int completion;
  int far_completion;
  bool answered;
  std::uint32_t pages_sent;
  std::uint32_t pages_received;
};

class LineFaults : public FaxSession, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(LineFaults, EndWithTheCodesAndPagesTheLineAllows) {
  const FaultCase& c = GetParam();
  SessionOptions options = Options(c.pages, c.fine, c.ecm);
  options.fault = c.fault;
  options.fault_page = c.fault_page;
  const SessionResult result = RunSession(options);
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.completion, c.completion) << result.completion_text;
  EXPECT_EQ(result.far_completion, c.far_completion);
  EXPECT_EQ(result.answered, c.answered);
  EXPECT_EQ(result.pages_sent, c.pages_sent);
  EXPECT_EQ(result.pages_received, c.pages_received);
  ExpectTimelineSound(result);
  if (!c.answered) {
    EXPECT_NEAR(result.duration_seconds, 60.0, 1.0);
    EXPECT_TRUE(result.far_ident.empty());
    EXPECT_EQ(result.bit_rate, 0);
    return;
  }
  PageRows sent = Sent();
  sent.resize(c.pages_received);
  EXPECT_EQ(Received(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineFaults,
    ::testing::Values(
        FaultCase{"NoAnswer", LineFault::kNoAnswer, 0, 1, true, true, 2, 0, false, 0, 0},
        FaultCase{"CutWhileTraining", LineFault::kHangUpAfterPage, 0, 2, true, false, 20, 48,
                  true, 0, 0},
        FaultCase{"CutAfterPage1Of3", LineFault::kHangUpAfterPage, 1, 3, true, false, 21, 48,
                  true, 0, 1},
        FaultCase{"CutAfterPage1Of3Ecm", LineFault::kHangUpAfterPage, 1, 3, true, true, 21, 48,
                  true, 0, 1},
        FaultCase{"CutAfterPage2Of3", LineFault::kHangUpAfterPage, 2, 3, false, false, 21, 48,
                  true, 1, 2},
        FaultCase{"CutAfterLastPageEcm", LineFault::kHangUpAfterPage, 2, 2, true, true, 21, 0,
                  true, 1, 2},
        FaultCase{"CutPastTheEnd", LineFault::kHangUpAfterPage, 3, 2, true, true, 0, 0, true, 2,
                  2},
        FaultCase{"RefuseFine", LineFault::kRefuseResolution, 0, 1, true, true, 11, 35, true, 0,
                  0},
        FaultCase{"RefuseFineNoEcm", LineFault::kRefuseResolution, 0, 1, true, false, 11, 35,
                  true, 0, 0},
        FaultCase{"StandardCannotBeRefused", LineFault::kRefuseResolution, 0, 1, false, true, 0,
                  0, true, 1, 1}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(FaxSession, RefusesAMissingDocumentBeforeDialling) {
  SessionOptions options = Options(1, true, true);
  options.send_file = dir_.File("missing.tif");
  const SessionResult result = RunSession(options);
  EXPECT_EQ(result.completion, 41) << result.completion_text;
  EXPECT_FALSE(result.completion_text.empty());
  EXPECT_FALSE(result.answered);
  EXPECT_EQ(result.duration_seconds, 0.0);
  EXPECT_FALSE(std::filesystem::exists(options.receive_file));
}

TEST_F(FaxSession, NeverWritesOverTheDocumentItSends) {
  SessionOptions options = Options(1, true, true);
  options.receive_file = options.send_file;
  const PageRows before = Sent();
  EXPECT_EQ(RunSession(options).completion, 41);
  EXPECT_EQ(Sent(), before);
}

TEST_F(FaxSession, LeavesNoStalePagesFromAnEarlierCall) {
  SessionOptions options = Options(1, true, true);
  ASSERT_TRUE(RunSession(options).ok());
  options.fault = LineFault::kRefuseResolution;
  const SessionResult refused = RunSession(options);
  EXPECT_EQ(refused.pages_received, 0u);
  EXPECT_TRUE(Received().empty());
}

TEST_F(FaxSession, StopsAtOnceWhenAsked) {
  SessionOptions options = Options(2, true, true);
  const std::atomic<bool> stop{true};
  options.stop = &stop;
  const SessionResult result = RunSession(options);
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.duration_seconds, 0.0);
  EXPECT_EQ(result.pages_received, 0u);
}

}  // namespace
}  // namespace casfax::fax
