// The fax session end to end: real T.30 calls between two fax engines in memory, clean and with
// the line faults the manager relies on, checked against the pages that come out the far end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "casfax_fax.h"
#include "support/temp_dir.h"

namespace casfax::fax {
namespace {

using casfax::testing::TempDir;

// A sparse, text-like page: a black bar and a few lines of marks, different on every page.
Page SparsePage(Resolution resolution, PaperSize paper, int number) {
  // Everything is computed from the arguments, so the same number gives the same pixels, and a
  // later number adds lines and marks. That makes a lost, repeated or swapped page show up when
  // page lists are compared.
  Page page(resolution, PageRows(resolution, paper));
  for (int y = page.rows / 10; y < page.rows / 10 + 12; ++y) {
    for (int x = 20; x < 220; ++x) page.SetBlack(x, y);
  }
  for (int line = 0; line < 6 + number; ++line) {
    // Lines start a fifth of the way down and step by a twentieth. The highest number used here is
    // 2, whose last line (index 7) starts at 4/20 + 7/20 = 11/20 of the page. Number 11 would put
    // its last line at about the bottom edge.
    const int top = page.rows / 5 + line * (page.rows / 20);
    for (int glyph = 0; glyph < 30 + 7 * number; ++glyph) {
      // The remainder binds before the addition, so left stays between 64 and kPageWidth - 65 and
      // the eight columns drawn from it never leave the row, however many glyphs there are.
      const int left = 64 + glyph * 16 % (kPageWidth - 128);
      for (int y = top; y < top + 8; ++y) {
        for (int x = left; x < left + 8; ++x) {
          // Stepping x by one moves the sum by 7, which is 2 modulo 5, so five neighbouring pixels
          // meet all five remainders and exactly two are black. Adding glyph and line shifts the
          // pattern between marks.
          if ((x * 7 + y * 3 + glyph + line) % 5 < 2) page.SetBlack(x, y);
        }
      }
    }
  }
  return page;
}

void WriteFax(const std::string& path, int pages, Resolution resolution, PaperSize paper,
              Compression compression) {
  const std::unique_ptr<PageWriter> writer = OpenTiffWriter(path, compression);
  for (int number = 0; number < pages; ++number) {
    // A failed ASSERT returns from this helper alone, not from the test that called it. The test
    // carries on with an incomplete document, though it is already marked as failed.
    ASSERT_TRUE(writer->Add(SparsePage(resolution, paper, number)).ok());
  }
  ASSERT_TRUE(writer->Finish().ok());
}

// The decoded pages of a TIFF; none when there is no file.
std::vector<Page> ReadPages(const std::string& path) {
  std::vector<Page> pages;
  if (!std::filesystem::exists(path)) return pages;
  const Status read = ReadTiff(path, RenderOptions{}, [&](const Page& page) {
    pages.push_back(page);
    return Status::Ok();
  });
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After a read error, the pages decoded so far are still returned.
  EXPECT_TRUE(read.ok()) << read.message;
  return pages;
}

// Shared ground for the session tests. GoogleTest builds a new fixture for each test, so dir_ is
// not carried over from one to the next. Options writes the document and names both files, the
// test runs the session, and Sent and Received decode the two files for comparison.
class FaxSession : public ::testing::Test {
 protected:
  // Writes send.tif as well as filling in the options, so a second call in one test replaces the
  // document. Tests change the returned options afterwards to add a fault, a stop flag or other
  // paths.
  SessionOptions Options(int pages, bool fine, bool ecm, Compression compression = Compression::kG4,
                         PaperSize paper = PaperSize::kA4) {
    WriteFax(dir_.File("send.tif"), pages, fine ? Resolution::kFine : Resolution::kStandard, paper,
             compression);
    SessionOptions options;
    options.send_file = dir_.File("send.tif");
    options.receive_file = dir_.File("received.tif");
    options.caller_ident = "+1 555 0100";
    options.answerer_ident = "+1 555 0199";
    options.ecm = ecm;
    return options;
  }
  // Reads the document back from disk instead of drawing it again, so both sides of a comparison
  // have been through the same TIFF reader.
  std::vector<Page> Sent() const { return ReadPages(dir_.File("send.tif")); }
  std::vector<Page> Received() const { return ReadPages(dir_.File("received.tif")); }

  TempDir dir_;
};

// Checks that page times rise strictly from the moment of connection and that the call ends no
// earlier than the last of them. With no pages, last stays at connect_seconds and only the end of
// the call is compared.
void ExpectTimelineSound(const SessionResult& result) {
  // There is one time for each page the sender counts, which may be fewer than the far end kept.
  // The sizes must match before the times mean anything, so this check is fatal.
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
  Compression compression;
  PaperSize paper;
};

class CleanSession : public FaxSession, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanSession, DeliversEveryPagePixelIdentical) {
  const CleanCase& c = GetParam();
  const SessionResult result = RunSession(Options(2, c.fine, c.ecm, c.compression, c.paper));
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
  const std::vector<Page> sent = Sent();
  // Two empty lists would compare equal, so the count is pinned down before the pixels are
  // compared.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Received(), sent);
}

// The four cases cover each pairing of resolution and error correction once, while the document's
// compression and paper size vary alongside.
INSTANTIATE_TEST_SUITE_P(
    FineStandardEcm, CleanSession,
    ::testing::Values(CleanCase{true, true, Compression::kG4, PaperSize::kA4},
                      CleanCase{true, false, Compression::kG3OneD, PaperSize::kLetter},
                      CleanCase{false, true, Compression::kG3TwoD, PaperSize::kLetter},
                      CleanCase{false, false, Compression::kG4, PaperSize::kA4}));

TEST_F(FaxSession, IsDeterministicToTheSample) {
  SessionOptions options = Options(2, true, false);
  const SessionResult clean = RunSession(options);
  ASSERT_TRUE(clean.ok());
  // The second run uses the same receive path, so it also shows that a file left by the first run
  // does not change the result.
  EXPECT_TRUE(RunSession(options) == clean);
  options.fault = LineFault::kHangUpAfterPage;
  options.fault_page = 1;
  const SessionResult cut = RunSession(options);
  EXPECT_FALSE(cut.ok());
  EXPECT_TRUE(RunSession(options) == cut);
}

// Sessions share nothing: two at once on two threads each come out as they do alone.
TEST_F(FaxSession, RunsSessionsSideBySide) {
  SessionOptions fine = Options(2, true, true);
  const SessionResult alone = RunSession(fine);
  ASSERT_TRUE(alone.ok());
  WriteFax(dir_.File("standard.tif"), 3, Resolution::kStandard, PaperSize::kLetter,
           Compression::kG3TwoD);
  SessionOptions standard = fine;
  // The copied options still name the fine session's files. Both paths must be changed, or the two
  // threads would write to one received file.
  standard.send_file = dir_.File("standard.tif");
  standard.receive_file = dir_.File("standard-received.tif");
  standard.ecm = false;
  const SessionResult standard_alone = RunSession(standard);
  SessionResult fine_beside;
  std::thread other([&] { fine_beside = RunSession(fine); });
  const SessionResult standard_beside = RunSession(standard);
  // The thread writes fine_beside through a captured reference, so it must be joined before that
  // result is read.
  other.join();
  EXPECT_TRUE(fine_beside == alone);
  EXPECT_TRUE(standard_beside == standard_alone);
  EXPECT_EQ(ReadPages(standard.receive_file.string()), ReadPages(standard.send_file.string()));
}

// Each fault as the line shows it: the codes both ends give and the pages each counts. The far
// end's file holds exactly the pages it kept, pixel-identical to the first pages sent.
struct FaultCase {
  // GoogleTest uses this as part of the test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  LineFault fault;
  // For kHangUpAfterPage, 0 cuts the call before any page is through, and a number beyond the
  // document's pages never takes effect, as in CutPastTheEnd. The other faults in the table leave
  // it at 0.
  std::uint32_t fault_page;
  int pages;
  bool fine;
  bool ecm;
  int completion;
  int far_completion;
  bool answered;
  // The two ends count separately. When the cut follows page 2 of 3, the far end has kept 2 pages
  // but the sender counts only 1.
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
  // An unanswered call lasts about a minute and learns neither an identity nor a rate. There are
  // no pages to compare, so the test ends here.
  if (!c.answered) {
    EXPECT_NEAR(result.duration_seconds, 60.0, 1.0);
    EXPECT_TRUE(result.far_ident.empty());
    EXPECT_EQ(result.bit_rate, 0);
    return;
  }
  std::vector<Page> sent = Sent();
  // Keeps only the leading pages the far end counted: for CutAfterPage1Of3, three pages shrink to
  // one. With a count of 0 the list is empty, which also matches a received file that does not
  // exist.
  sent.resize(c.pages_received);
  EXPECT_EQ(Received(), sent);
}

// The columns follow the field order of FaultCase. In CutAfterLastPageEcm the ends disagree: the
// far end has both pages and reports 0, while the sender reports 21 and counts one page.
INSTANTIATE_TEST_SUITE_P(
    Table, LineFaults,
    ::testing::Values(
        FaultCase{"NoAnswer", LineFault::kNoAnswer, 0, 1, true, true, 2, 0, false, 0, 0},
        FaultCase{"CutWhileTraining", LineFault::kHangUpAfterPage, 0, 2, true, false, 20, 48, true,
                  0, 0},
        FaultCase{"CutAfterPage1Of3", LineFault::kHangUpAfterPage, 1, 3, true, false, 21, 48, true,
                  0, 1},
        FaultCase{"CutAfterPage1Of3Ecm", LineFault::kHangUpAfterPage, 1, 3, true, true, 21, 48,
                  true, 0, 1},
        FaultCase{"CutAfterPage2Of3", LineFault::kHangUpAfterPage, 2, 3, false, false, 21, 48, true,
                  1, 2},
        FaultCase{"CutAfterLastPageEcm", LineFault::kHangUpAfterPage, 2, 2, true, true, 21, 0, true,
                  1, 2},
        FaultCase{"CutPastTheEnd", LineFault::kHangUpAfterPage, 3, 2, true, true, 0, 0, true, 2, 2},
        FaultCase{"RefuseFine", LineFault::kRefuseResolution, 0, 1, true, true, 11, 35, true, 0, 0},
        FaultCase{"RefuseFineNoEcm", LineFault::kRefuseResolution, 0, 1, true, false, 11, 35, true,
                  0, 0},
        FaultCase{"RefuseStandardByNotReceiving", LineFault::kRefuseResolution, 0, 1, false, true,
                  9, 35, true, 0, 0}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(FaxSession, RefusesAMissingDocumentBeforeDialling) {
  SessionOptions options = Options(1, true, true);
  // Options has already written a valid send.tif, so the missing path is the only thing wrong with
  // this call.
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
  // Decoded before the run, because afterwards the same path would show any damage on both sides
  // of the comparison.
  const std::vector<Page> before = Sent();
  EXPECT_EQ(RunSession(options).completion, 41);
  EXPECT_EQ(Sent(), before);
}

TEST_F(FaxSession, LeavesNoStalePagesFromAnEarlierCall) {
  SessionOptions options = Options(1, true, true);
  // The successful call leaves a page in received.tif. The refused call uses the same path, so
  // that page must be gone afterwards, not just left out of the count.
  ASSERT_TRUE(RunSession(options).ok());
  options.fault = LineFault::kRefuseResolution;
  const SessionResult refused = RunSession(options);
  EXPECT_EQ(refused.pages_received, 0u);
  EXPECT_TRUE(Received().empty());
}

TEST_F(FaxSession, StopsBeforeDiallingWhenAskedBefore) {
  SessionOptions options = Options(2, true, true);
  const std::atomic<bool> stop{true};
  // The session holds a pointer to the caller's flag, so the flag must outlive the call. It can be
  // const here because the session only reads it.
  options.stop = &stop;
  const SessionResult result = RunSession(options);
  EXPECT_TRUE(result.stopped);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.duration_seconds, 0.0);
  EXPECT_EQ(result.pages_received, 0u);
}

// A page whose top third is noise takes minutes of call time to send, so a stop asked for once
// the far end starts receiving lands well inside it; both ends then hang up as dropped calls.
TEST_F(FaxSession, StopsMidCallWhenAsked) {
  Page noisy(Resolution::kFine, PageRows(Resolution::kFine, PaperSize::kA4));
  // The xorshift steps below turn a state of zero into zero again, so the seed must not be zero. A
  // fixed seed gives the same noise on every run.
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < noisy.bits.size() / 3; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    noisy.bits[i] = static_cast<std::uint8_t>(state);
  }
  const std::unique_ptr<PageWriter> writer = OpenTiffWriter(dir_.File("noisy.tif"));
  ASSERT_TRUE(writer->Add(noisy).ok());
  ASSERT_TRUE(writer->Finish().ok());
  SessionOptions options = Options(1, true, false);
  options.send_file = dir_.File("noisy.tif");
  std::atomic<bool> stop{false};
  options.stop = &stop;
  std::thread stopper([&] {
    // The received file appearing is the signal that receiving has begun, so it must not exist
    // before the call. The short sleep keeps the delay between that moment and the stop small.
    while (!std::filesystem::exists(options.receive_file)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    stop = true;
  });
  const SessionResult result = RunSession(options);
  // The thread uses stop and options by reference, so it has to finish before they go out of
  // scope.
  stopper.join();
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(result.answered);
  EXPECT_LT(result.duration_seconds, 120.0);
  EXPECT_EQ(result.completion, 49) << result.completion_text;
  EXPECT_EQ(result.far_completion, 49);
  EXPECT_EQ(result.pages_received, 0u);
}

}  // namespace
}  // namespace casfax::fax
