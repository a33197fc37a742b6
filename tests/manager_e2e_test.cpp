// The embedded manager end to end, through the library's exported functions: sending, the line
// and its outcomes, the queues and their files, schedules and the manager's controls.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_fax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "managers/embedded/redial.h"
#include "support/manager_fixture.h"

namespace casfax {
namespace {

namespace fs = std::filesystem;
using manager::Options;
using manager::OutcomeKind;
using testing::Err;
using testing::ReadControl;
using testing::Walk;

class ManagerTest : public testing::ManagerFixture {
 protected:
  // An even second: a call sent "now" is dialled exactly when its packed time says.
  void SetUp() override {
    clock_.Set(clock_.Now() / 2 * 2);
    ManagerFixture::SetUp();
  }

  Options BaseOptions() override {
    Options options = ManagerFixture::BaseOptions();
    options.station = {"OWN STATION", "5550100"};
    options.line = {10, 30, 5, 1.0};
    return options;
  }

  // Sends one text file at standard resolution, due now on the manager's clock (the library
  // would take "now" from the host's, which runs on); the call is dialled at `dialled_`.
  SHORT SendText(const std::string& phone, const std::string& text = "hello\n") {
    FAXSETRES(1);
    dialled_ = clock_.Now() / 2 * 2;  // DOS times keep even seconds
    FAXSETEVENT(static_cast<LONG>(dialled_ / 86400), static_cast<LONG>(dialled_ % 86400));
    return FAXSENDONEFILE(Write("doc" + std::to_string(++files_) + ".txt", text), phone);
  }

  // The call's session, run by the manager's worker once the call is dialled.
  fax::SessionResult Session(SHORT handle) {
    const auto session = testing::AwaitSession(spool(), handle);
    EXPECT_TRUE(session.has_value());
    return session.value_or(fax::SessionResult{});
  }

  // The clock second at which a moment of call time has passed.
  manager::LocalSeconds At(double call_seconds) const {
    return dialled_ + static_cast<manager::LocalSeconds>(std::ceil(call_seconds));
  }

  int files_ = 0;
  manager::LocalSeconds dialled_ = 0;
};

// The pages of a TIFF or DCX file of this resolution, read back.
std::vector<fax::Page> PagesOf(const fs::path& file,
                               fax::Resolution resolution = fax::Resolution::kStandard) {
  fax::RenderOptions options;
  options.resolution = resolution;
  std::vector<fax::Page> pages;
  const fax::Status status = fax::RenderDocument(file, options, [&](const fax::Page& page) {
    pages.push_back(page);
    return fax::Status::Ok();
  });
  EXPECT_TRUE(status.ok()) << status.message;
  return pages;
}

// Whether two pages are the same below the header line a fax end stamps on what it sends.
bool SameBelowHeader(const fax::Page& sent, const fax::Page& received) {
  if (sent.rows != received.rows || sent.resolution != received.resolution) return false;
  const int header = fax::HeaderRows(sent.resolution);
  return std::equal(sent.bits.begin() + header * fax::kRowBytes, sent.bits.end(),
                    received.bits.begin() + header * fax::kRowBytes);
}

TEST_F(ManagerTest, SendGoesThroughTheLineIntoTheLog) {
  ASSERT_EQ(FAXINSTALLED(), 1);
  const SHORT handle = SendText("555-0199");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Walk(0), std::vector<SHORT>{handle});
  EXPECT_EQ(FAXFINDFIRST(2), handle);  // dialled: its session runs in the manager's worker
  const fax::SessionResult session = Session(handle);
  ASSERT_TRUE(session.ok()) << session.completion_text;
  ASSERT_EQ(session.page_seconds.size(), 1u);
  // The line follows the session's own timeline: dialling until the far end answered, then
  // the page until it ended.
  clock_.Set(At(session.connect_seconds) - 1);
  EXPECT_EQ(FAXFINDFIRST(2), handle);
  clock_.Set(At(session.connect_seconds) + 1);
  EXPECT_EQ(FAXFINDFIRST(3), handle);
  clock_.Set(At(session.duration_seconds) + 1);
  EXPECT_EQ(Walk(0), std::vector<SHORT>{});
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{handle});
  const ControlRecord log = ReadControl(handle, 2);
  EXPECT_EQ(+log.EventStatus, 0);
  EXPECT_EQ(+log.TotalPages, 1u);
  EXPECT_EQ(+log.PagesSent, 1u);
  EXPECT_EQ(+log.FilesSent, 1);
  EXPECT_EQ(log.ConnectMin * 60 + log.ConnectSec, At(session.duration_seconds) - dialled_);
  EXPECT_STREQ(log.RemoteCsid, "5550199");
  // The far end's pages are in sent/ and with the log event; the session's result is kept.
  char name[16];
  std::snprintf(name, sizeof name, "%04X-fax.tif", static_cast<unsigned>(handle));
  EXPECT_EQ(fax::CountTiffPages(spool() / "sent" / "5550199" / name), 1u);
  ASSERT_TRUE(manager_->FaxPages(handle).has_value());
  EXPECT_EQ(fax::CountTiffPages(*manager_->FaxPages(handle)), 1u);
  const auto report = manager_->Report(handle);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->completion, 0);
  EXPECT_GT(report->bit_rate, 0);
  EXPECT_TRUE(report->ecm);
  EXPECT_EQ(report->pages_received, 1u);
}

// A 1-bit PCX image `width` pixels across with a black bar in every other band of rows.
std::string Pcx(int width, int height) {
  std::string pcx(128, '\0');
  const int line = (width + 15) / 16 * 2;
  pcx[0] = 0x0A;
  pcx[1] = 5;
  pcx[2] = 1;
  pcx[3] = 1;
  pcx[8] = static_cast<char>((width - 1) & 0xFF);
  pcx[9] = static_cast<char>((width - 1) >> 8);
  pcx[10] = static_cast<char>((height - 1) & 0xFF);
  pcx[11] = static_cast<char>((height - 1) >> 8);
  pcx[12] = static_cast<char>(204);
  pcx[14] = static_cast<char>(196);
  pcx[65] = 1;
  pcx[66] = static_cast<char>(line & 0xFF);
  pcx[67] = static_cast<char>(line >> 8);
  for (int y = 0; y < height; ++y) {
    const char fill = (y / 8) % 2 == 0 ? '\x00' : '\xFF';  // 0 bits are black in a 1-bit PCX
    for (int x = 0; x < line; ++x) {
      pcx += '\xC1';
      pcx += fill;
    }
  }
  return pcx;
}

// A DCX of `pages` copies of one PCX.
std::string Dcx(const std::string& page, int pages) {
  std::string dcx = {'\xB1', '\x68', '\xDE', '\x3A'};
  const std::size_t first = 4 + 4 * (pages + 1);
  for (int i = 0; i < pages; ++i) {
    const std::size_t at = first + i * page.size();
    for (int b = 0; b < 4; ++b) dcx.push_back(static_cast<char>(at >> (8 * b)));
  }
  dcx.append(4, '\0');
  for (int i = 0; i < pages; ++i) dcx += page;
  return dcx;
}

TEST_F(ManagerTest, ScheduledMultiFileFaxWithCoverReachesTheOwnReceiveQueue) {
  const manager::LocalSeconds at = (clock_.Now() + 600) / 2 * 2;  // DOS times keep even seconds
  FAXQCREATE("Sender", "Receiver");
  FAXSETRES(1);
  FAXSETCVRPGE(1, "Cover line");
  FAXSETEVENT(static_cast<LONG>(at / 86400), static_cast<LONG>(at % 86400));
  const std::string text = "page one\fpage two\n\f\fpage three\f";
  FAXQFILE(Write("a.txt", text), 0);
  FAXQFILE(Write("b.dcx", Dcx(Pcx(1728, 64), 2)), 2);
  const SHORT handle = FAXQSUBMIT(dir_.File("task.ctl"), "5550100");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(FAXGETEVENTD(handle), static_cast<LONG>(at / 86400));
  EXPECT_EQ(FAXGETEVENTT(handle), static_cast<LONG>(at % 86400) / 2 * 2);

  clock_.Advance(300);  // not yet due
  EXPECT_EQ(FAXFINDFIRST(1), handle);
  std::array<std::byte, 512> area{};
  EXPECT_EQ(FAXCURRENTEVENT(area), 0);
  EXPECT_EQ(REGISTERS.BX, 0xFDFE);

  // 1 cover + 3 text + 2 DCX pages. Just after the third page ended, the cover and two text
  // pages are through and the third text page is on the line.
  clock_.Set(at);
  dialled_ = at;
  const fax::SessionResult session = Session(handle);
  ASSERT_TRUE(session.ok()) << session.completion_text;
  ASSERT_EQ(session.page_seconds.size(), 6u);
  clock_.Set(At(session.page_seconds[2]));
  ASSERT_EQ(FAXCURRENTEVENT(area), 0);
  EXPECT_EQ(REGISTERS.BX, handle);
  ControlRecord live{};
  std::memcpy(&live, area.data(), 0x17F);
  FileTransferRecord current{};
  std::memcpy(&current, area.data() + 0x17F, sizeof current);
  EXPECT_EQ(+live.EventStatus, 3);
  EXPECT_EQ(+live.TotalPages, 6u);
  EXPECT_EQ(+live.PagesSent, 3u);
  EXPECT_EQ(+live.FilesSent, 0);
  EXPECT_EQ(+current.PageCount, 3);
  EXPECT_EQ(+current.PagesSent, 2);
  EXPECT_GT(+current.BytesSent, 0u);
  EXPECT_LT(+current.BytesSent, text.size());

  clock_.Set(At(session.duration_seconds) + 1);
  const ControlRecord log = ReadControl(handle, 2);
  EXPECT_EQ(+log.EventStatus, 0);
  EXPECT_EQ(+log.PagesSent, 6u);
  EXPECT_EQ(+log.FilesSent, 2);
  EXPECT_STREQ(log.RemoteCsid, "OWN STATION");

  // The receive queue holds what the far end decoded: one DCX of all six pages, with the TIFF
  // Class F beside it, and the cover text that came with it.
  const std::vector<SHORT> received = Walk(1);
  ASSERT_EQ(received.size(), 1u);
  const SHORT in = received[0];
  EXPECT_NE(in, handle);
  EXPECT_EQ(FAXQSTATUS(1, 2), 1);
  EXPECT_EQ(FAXQSTATUS(1, 3), 1);
  const ControlRecord rec = ReadControl(in, 1);
  EXPECT_EQ(+rec.EventType, 1);
  EXPECT_EQ(+rec.FileCount, 1);
  EXPECT_EQ(+rec.TotalPages, 6u);
  EXPECT_EQ(+rec.CoverFlag, 1);
  EXPECT_STREQ(rec.RemoteCsid, "OWN STATION");
  EXPECT_STREQ(rec.SenderName, "Sender");

  // Its pixels are the pages that were rendered at submission, below the header line.
  char name[16];
  std::vector<fax::Page> rendered;
  for (unsigned number = 0; number <= 2; ++number) {
    std::snprintf(name, sizeof name, "%04X-%02u.tif", static_cast<unsigned>(handle), number);
    for (fax::Page& page : PagesOf(spool() / "data" / name)) rendered.push_back(std::move(page));
  }
  std::snprintf(name, sizeof name, "%04X-01.dcx", static_cast<unsigned>(in));
  const std::vector<fax::Page> decoded = PagesOf(spool() / "data" / name);
  ASSERT_EQ(rendered.size(), 6u);
  ASSERT_EQ(decoded.size(), 6u);
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_TRUE(SameBelowHeader(rendered[i], decoded[i]))
        << "page " << i + 1 << ": " << rendered[i].rows << " rows sent, " << decoded[i].rows
        << " received";
  }
  std::snprintf(name, sizeof name, "%04X-01.tif", static_cast<unsigned>(in));
  EXPECT_EQ(fax::CountTiffPages(spool() / "data" / name), 6u);

  const LONG file = FAXOPEN(in, 1, 1);
  ASSERT_GT(file, 0);
  std::array<char, 4> magic{};
  USHORT read = 0;
  host::ReadFile(static_cast<USHORT>(file), magic.data(), 4, read);
  EXPECT_EQ(std::string(magic.data(), 4), std::string("\xB1\x68\xDE\x3A"));
  EXPECT_EQ(FAXCLOSE(file), 0);
  EXPECT_EQ(FAXOPEN(in, 1, 2), Err(CasError::FileNotFound));

  // Move the fax out, then again: never overwritten, and gone from the spool.
  const std::string target = dir_.File("moved.dcx");
  EXPECT_EQ(FAXMOVEFILE(in, target, 1), 0);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(FAXMOVEFILE(in, target, 1), Err(CasError::FileNotFound));
  EXPECT_EQ(FAXOPEN(in, 1, 1), Err(CasError::FileNotFound));
  EXPECT_EQ(FAXQSTATUS(1, 3), 0);
  EXPECT_EQ(FAXDELETEONE(in, 1, 0), 0);
  EXPECT_EQ(Walk(1), std::vector<SHORT>{});
  EXPECT_EQ(FAXDELETEONE(in, 1, 0), Err(CasError::BadEventHandle));
  EXPECT_TRUE(fs::exists(target));  // a moved file is the caller's now
}

TEST_F(ManagerTest, EveryOutcomeOfTheTableEndsAsItSays) {
  struct Case {
    OutcomeKind kind;
    int page;
    SHORT status;
    ULONG pages_sent;
  };
  const std::vector<Case> cases = {
      {OutcomeKind::kBusy, 0, Err(CasError::TooManyDialRetries), 0},
      {OutcomeKind::kNoAnswer, 0, Err(CasError::CannotGetThrough), 0},
      {OutcomeKind::kHangUpAfterPage, 1, Err(CasError::UnexpectedDisconnect), 1},
      {OutcomeKind::kHangUpAfterPage, 3, 0, 3},  // hangs up after the last page: delivered
      {OutcomeKind::kHangUpAfterPage, 5, 0, 3},  // hangs up only after the last page
      {OutcomeKind::kRemoteIncompatible, 0, Err(CasError::RemoteIncompatible), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Options options = BaseOptions();
    options.outcomes = {{"555 0142", c.kind, c.page, 3}};
    options.redials.max_dials = 1;  // one call: its outcome is final
    Start(options);
    const SHORT handle = SendText("(555) 0142", "1\f2\f3");
    ASSERT_GT(handle, 0);
    if (c.kind == OutcomeKind::kBusy) {  // three attempts with a wait between: no session
      clock_.Set(dialled_ + 3 * 10 + 2 * 30 - 1);
      EXPECT_EQ(Walk(0), std::vector<SHORT>{handle});
    }
    clock_.Advance(3600);
    ASSERT_TRUE(testing::RunLineUntilIdle());
    ASSERT_EQ(Walk(2, c.status), std::vector<SHORT>{handle});
    const ControlRecord log = ReadControl(handle, 2);
    EXPECT_EQ(+log.PagesSent, c.pages_sent);
    EXPECT_EQ(+log.TotalPages, 3u);
    EXPECT_EQ(manager_->Report(handle).has_value(), c.kind != OutcomeKind::kBusy);
    FAXDELETEALL(2);
  }
}

// A failed call is made again as the task's limits say, which stay with it across processes: a
// busy number or no answer for each dial, a break after pages for each try, never past the
// give-up time, and a refusal by the far end never.
TEST_F(ManagerTest, FailedCallsAreDialledAgainAsTheirLimitsSay) {
  struct Case {
    const char* name;
    OutcomeKind kind;
    int page;
    manager::Redials limits;
    unsigned calls;
    unsigned tries;
    SHORT status;
  };
  const std::vector<Case> cases = {
      {"busy", OutcomeKind::kBusy, 0, {3, 600, 3, 0}, 3, 0, Err(CasError::TooManyDialRetries)},
      {"no answer until the give-up time",
       OutcomeKind::kNoAnswer,
       0,
       {12, 600, 3, 1000},
       2,
       0,
       Err(CasError::CannotGetThrough)},
      {"broken after a page",
       OutcomeKind::kHangUpAfterPage,
       1,
       {12, 60, 2, 0},
       2,
       2,
       Err(CasError::UnexpectedDisconnect)},
      {"incompatible",
       OutcomeKind::kRemoteIncompatible,
       0,
       {12, 60, 3, 0},
       1,
       0,
       Err(CasError::RemoteIncompatible)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = BaseOptions();
    options.outcomes = {{"5550142", c.kind, c.page, 2}};
    Start(options);
    manager_->SetRedials(c.limits);
    const SHORT handle = SendText("5550142", "1\f2\f3");
    ASSERT_GT(handle, 0);
    ASSERT_TRUE(manager_->Dials(handle).has_value());
    EXPECT_EQ(manager_->Dials(handle)->dials, 0u);
    Start(options);  // another process runs the line, with the default limits
    if (c.kind == OutcomeKind::kBusy) {
      // Two attempts with a wait between make one call; the next is due 600 s after it ended.
      clock_.Set(dialled_ + 2 * 10 + 30);
      EXPECT_EQ(Walk(0), std::vector<SHORT>{handle});
      EXPECT_EQ(FAXFINDFIRST(1), handle);  // waiting again
      EXPECT_EQ(FAXGETEVENTT(handle), (dialled_ + 50 + 600) % 86400);
      EXPECT_EQ(manager_->Dials(handle)->dials, 1u);
      EXPECT_EQ(manager_->Dials(handle)->first_dial, dialled_);
      EXPECT_EQ(manager_->Dials(handle)->last_failure, Err(CasError::TooManyDialRetries));
    }
    for (int step = 0; step < 20 && !Walk(0).empty(); ++step) {
      clock_.Advance(3600);
      ASSERT_TRUE(testing::RunLineUntilIdle());
    }
    ASSERT_EQ(Walk(2, c.status), std::vector<SHORT>{handle});
    const auto dials = manager_->Dials(handle);
    ASSERT_TRUE(dials.has_value());
    EXPECT_EQ(dials->dials, c.calls);
    EXPECT_EQ(dials->tries, c.tries);
    EXPECT_EQ(dials->limits.max_dials, c.limits.max_dials);
    EXPECT_EQ(FAXDELETEALL(2), 0);
    EXPECT_FALSE(manager_->Dials(handle).has_value());  // it goes with its event
  }
}

// A fax whose call broke off goes on at its next call from the first page the far end did not
// confirm (it confirms each page but the one on the line when the call broke), so the far end
// ends with every page of the fax once and the log counts each once. A break that leaves no page
// confirmed sends the fax again whole.
TEST_F(ManagerTest, ABrokenOffFaxResumesFromThePageTheFarEndDidNotConfirm) {
  struct Case {
    const char* name;
    std::string text;
    int cut_after;  // pages the far end keeps in each call before the line breaks
    unsigned calls;
    SHORT status;
    ULONG pages_sent;
    std::uint32_t far_pages;  // in the far end's copy with the log event
  };
  const std::vector<Case> cases = {
      {"three pages, cut after two", "1\f2\f3", 2, 2, 0, 3, 3},
      {"four pages, cut after two each call", "1\f2\f3\f4", 2, 3, 0, 4, 4},
      {"cut after the first page: none confirmed", "1\f2\f3", 1, 3,
       Err(CasError::UnexpectedDisconnect), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options = BaseOptions();
    options.outcomes = {{"5550142", OutcomeKind::kHangUpAfterPage, c.cut_after, 3}};
    options.redials = {12, 60, 3, 0};
    Start(options);
    const SHORT handle = SendText("5550142", c.text);
    ASSERT_GT(handle, 0);
    for (int step = 0; step < 20 && !Walk(0).empty(); ++step) {
      clock_.Advance(3600);
      ASSERT_TRUE(testing::RunLineUntilIdle());
    }
    ASSERT_EQ(Walk(2, c.status), std::vector<SHORT>{handle});
    ASSERT_TRUE(manager_->Dials(handle).has_value());
    EXPECT_EQ(manager_->Dials(handle)->dials, c.status == 0 ? c.calls - 1 : c.calls);  // failed
    const ControlRecord log = ReadControl(handle, 2);
    EXPECT_EQ(+log.PagesSent, c.pages_sent);
    EXPECT_EQ(+log.TotalPages,
              static_cast<ULONG>(std::count(c.text.begin(), c.text.end(), '\f') + 1));
    ASSERT_TRUE(manager_->FaxPages(handle).has_value());
    const auto far = PagesOf(*manager_->FaxPages(handle));
    ASSERT_EQ(far.size(), c.far_pages);
    char name[16];
    std::snprintf(name, sizeof name, "%04X-01.tif", static_cast<unsigned>(handle));
    const auto sent = PagesOf(spool() / "data" / name);
    for (std::size_t page = 0; page < far.size(); ++page) {
      EXPECT_TRUE(SameBelowHeader(sent[page], far[page])) << "page " << page + 1;
    }
    if (c.status == 0) {
      std::snprintf(name, sizeof name, "%04X-fax.tif", static_cast<unsigned>(handle));
      EXPECT_EQ(fax::CountTiffPages(spool() / "sent" / "5550142" / name), c.far_pages);
    }
    FAXDELETEALL(2);
    std::snprintf(name, sizeof name, "%04X-kept.tif", static_cast<unsigned>(handle));
    EXPECT_FALSE(fs::exists(spool() / "data" / name));
  }
}

// A call whose pages cannot be written here (a file-size limit, as on a full disk) fails as a
// try that says so and is dialled again at the redial wait, not run over and over; once there is
// room, the fax goes.
TEST_F(ManagerTest, ACallWithNoRoomForItsPagesIsATryDialledAgainLater) {
  Options options = BaseOptions();
  options.redials = {12, 600, 3, 0};
  Start(options);
  std::string dense;  // a page whose fax pages are larger than any of the spool's own files
  for (int row = 0; row < 60; ++row) {
    for (int column = 0; column < 80; ++column)
      dense += static_cast<char>('!' + (row * 7 + column * 13) % 90);
    dense += '\n';
  }
  const SHORT handle = SendText("5550199", dense);
  ASSERT_GT(handle, 0);
  char name[16];
  std::snprintf(name, sizeof name, "%04X-01.tif", static_cast<unsigned>(handle));
  const auto pages_size = fs::file_size(spool() / "data" / name);
  ASSERT_GT(pages_size, 16u << 10);
  manager_.reset();
  // Another process with a file-size limit runs the line.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{8u << 10, 8u << 10};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);
    Start(options);
    clock_.Advance(60);
    const bool idle = testing::RunLineUntilIdle(std::chrono::seconds(30));
    for (int look = 0; look < 100; ++look) FAXFINDFIRST(0);  // looks that must not dial again
    const bool waiting = Walk(0, 1) == std::vector<SHORT>{handle};
    manager_.reset();
    std::_Exit(idle && waiting ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Start(options);
  const auto dials = manager_->Dials(handle);
  ASSERT_TRUE(dials.has_value());
  EXPECT_EQ(dials->dials, 1u);
  EXPECT_EQ(dials->last_failure, static_cast<SHORT>(-(0x0300 | host::kDosDiskFull)));
  EXPECT_EQ(Walk(0, 1), std::vector<SHORT>{handle});  // waiting again, not dialling
  clock_.Advance(3600);
  ASSERT_TRUE(testing::RunLineUntilIdle());
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{handle});
}

// A dials record lacking any of its lines is refused whole: read with that line's value zero, a
// missing limit would make a fax that is never dialled again.
TEST(ManagerDials, ARecordLackingALineIsRefused) {
  manager::detail::DialState state;
  state.limits = {3, 600, 2, 86400};
  state.dials = 1;
  state.first_dial = state.last_dial = 1000;
  state.last_failure = Err(CasError::CannotGetThrough);
  const std::string text = manager::detail::EncodeDials(state);
  const auto decoded = manager::detail::DecodeDials(std::as_bytes(std::span(text)));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->limits.max_dials, 3u);
  for (std::size_t start = text.find('\n') + 1; start < text.size();) {
    const std::size_t end = text.find('\n', start) + 1;
    const std::string lacking = text.substr(0, start) + text.substr(end);
    EXPECT_FALSE(manager::detail::DecodeDials(std::as_bytes(std::span(lacking))).has_value())
        << "without " << text.substr(start, end - start);
    start = end;
  }
}

// A call's session runs once: a process that finds the result another published in calls/ takes
// it as it is, and runs the session again only when that result cannot be read.
TEST_F(ManagerTest, APublishedSessionResultIsTakenAndNeverComputedAgain) {
  const struct {
    const char* name;
    bool damaged;
    std::string far_end;  // on the log event
  } cases[] = {{"published", false, "EARLIER PROCESS"}, {"damaged", true, "5550142"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    const SHORT handle = SendText("5550142");
    ASSERT_GT(handle, 0);
    fax::SessionResult session = Session(handle);  // dialled, and the result is in calls/
    ASSERT_TRUE(session.ok()) << session.completion_text;
    manager_.reset();  // the call stays on the line with its result not yet taken
    char name[16];
    std::snprintf(name, sizeof name, "%04X.call", static_cast<unsigned>(handle));
    session.far_ident = "EARLIER PROCESS";  // what no session of this call says
    std::string text = manager::detail::EncodeSession(session);
    if (c.damaged) text.resize(text.size() / 2);
    std::ofstream(spool() / "calls" / name, std::ios::binary | std::ios::trunc) << text;
    Start();
    clock_.Advance(3600);
    ASSERT_TRUE(testing::RunLineUntilIdle(std::chrono::seconds(30)));
    ASSERT_EQ(Walk(2, 0), std::vector<SHORT>{handle});
    EXPECT_STREQ(ReadControl(handle, 2).RemoteCsid, c.far_end.c_str());
    FAXDELETEALL(2);
  }
}

TEST_F(ManagerTest, OwnNumberIsNotAnsweredWhileAnsweringIsOff) {
  Options one_call = BaseOptions();
  one_call.redials.max_dials = 1;  // the unanswered call is final
  Start(one_call);
  EXPECT_EQ(FAXRECSTATE(0), 1);
  EXPECT_EQ(FAXRECSTATE(1, 0), 0);
  EXPECT_EQ(FAXRECSTATE(0), 0);
  const SHORT handle = SendText("5550100");
  clock_.Advance(3600);
  ASSERT_TRUE(testing::RunLineUntilIdle());
  EXPECT_EQ(Walk(2, Err(CasError::CannotGetThrough)), std::vector<SHORT>{handle});
  EXPECT_EQ(Walk(1), std::vector<SHORT>{});
  const std::array<fs::path, 1> files = {Write("in.txt", "x")};
  EXPECT_EQ(manager_->Receive("FAR END", files), Err(CasError::CannotGetThrough));

  // The setting lives in the spool: a new manager keeps it, whatever its options say.
  Start(one_call);
  EXPECT_EQ(FAXRECSTATE(0), 0);
  // A change while a call is on the line waits for its end.
  const SHORT second = SendText("5550199");
  const fax::SessionResult session = Session(second);
  clock_.Set(At(session.connect_seconds) + 1);
  EXPECT_EQ(FAXRECSTATE(1, 3), 3);
  EXPECT_EQ(FAXRECSTATE(0), 3);
  std::array<std::byte, 128> hw{};
  EXPECT_EQ(FAXGETHWSTAT(hw), 0);
  EXPECT_EQ(hw[2], std::byte{0});  // still off on the board
  clock_.Set(At(session.duration_seconds) + 1);
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{second});
  EXPECT_EQ(FAXGETHWSTAT(hw), 0);
  EXPECT_EQ(hw[2], std::byte{3});
  EXPECT_GT(manager_->Receive("FAR END", files), 0);
}

TEST_F(ManagerTest, AbortEndsTheCallInProgressWithItsPagesSoFar) {
  EXPECT_EQ(FAXABORTCEVENT(), Err(CasError::BadEventHandle));
  const SHORT handle = SendText("5550199", "1\f2\f3\f4");
  const manager::LocalSeconds dialled = dialled_;
  const SHORT next = SendText("5550199");
  const fax::SessionResult session = Session(handle);
  ASSERT_EQ(session.page_seconds.size(), 4u);
  dialled_ = dialled;
  clock_.Set(At(session.page_seconds[1]));
  EXPECT_EQ(FAXDELETEONE(handle), Err(CasError::BoardBusy));
  EXPECT_EQ(FAXSETEVENTT(handle, 0), Err(CasError::BoardBusy));
  EXPECT_EQ(FAXABORTCEVENT(), handle);
  EXPECT_EQ(Walk(2, 5), std::vector<SHORT>{handle});
  const ControlRecord log = ReadControl(handle, 2);
  EXPECT_EQ(+log.PagesSent, 2u);
  EXPECT_EQ(+log.TotalPages, 4u);
  // The line is free at once for the next task.
  clock_.Advance(3600);
  ASSERT_TRUE(testing::RunLineUntilIdle());
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{next});
  EXPECT_EQ(FAXQSTATUS(3, 1), 2);  // successful or cancelled sends
  EXPECT_EQ(FAXQSTATUS(3, 2), 0);
}

TEST_F(ManagerTest, RescheduleAppliesToWaitingTasksOnly) {
  const manager::LocalSeconds later = clock_.Now() + 86400 * 3;
  FAXSETEVENT(static_cast<LONG>(later / 86400), static_cast<LONG>(later % 86400));
  const SHORT a = FAXSENDONEFILE(Write("a.txt", "a"), "5550199");
  const SHORT b = FAXSENDONEFILE(Write("b.txt", "b"), "5550199");
  EXPECT_EQ(Walk(0), (std::vector<SHORT>{a, b}));
  const LONG day = static_cast<LONG>(later / 86400) - 1;
  EXPECT_EQ(FAXSETEVENTD(b, day), 0);
  EXPECT_EQ(FAXGETEVENTD(b), day);
  EXPECT_EQ(Walk(0), (std::vector<SHORT>{b, a}));
  EXPECT_EQ(FAXSETEVENTT(a, 3600 * 13 + 60 * 7 + 9), 0);
  EXPECT_EQ(FAXGETEVENTT(a), 3600 * 13 + 60 * 7 + 8);  // DOS times keep even seconds
  // A date in the past sends at once.
  EXPECT_EQ(FAXSETEVENTD(a, host::DateOf(1, 1, 1999)), 0);
  clock_.Advance(600);
  ASSERT_TRUE(testing::RunLineUntilIdle());
  EXPECT_EQ(Walk(2), std::vector<SHORT>{a});
  EXPECT_EQ(FAXSETEVENTD(a, day), Err(CasError::BadEventHandle));  // in the log now
  EXPECT_EQ(FAXSETEVENTD(b, host::DateOf(2, 30, 2100)), 0);  // carried over by the host: Mar 2
  EXPECT_EQ(FAXGETEVENTD(b), host::DateOf(3, 2, 2100));
  REGISTERS = {};
  struct Bad {
    BYTE function;
    USHORT cx;
    USHORT dx;
  };
  for (const Bad& bad : {Bad{0x0B, 2024, 0x021E}, Bad{0x0B, 1979, 0x0101}, Bad{0x0B, 2024, 0x0D01},
                         Bad{0x0D, 0x1800, 0}, Bad{0x0D, 0x0C3C, 0}, Bad{0x0D, 0x0C00, 0x3C00}}) {
    Registers r{};
    r.AX = static_cast<USHORT>(0xCB00 | bad.function);
    r.BX = static_cast<USHORT>(b);
    r.CX = bad.cx;
    r.DX = bad.dx;
    host::CallInterrupt(FAXINT, r);
    EXPECT_EQ(static_cast<SHORT>(r.AX), Err(CasError::InvalidParameter)) << bad.cx << " " << bad.dx;
  }
}

TEST_F(ManagerTest, QueuesAndCountersSurviveARestart) {
  const SHORT a = SendText("5550199");
  clock_.Advance(600);
  ASSERT_TRUE(testing::RunLineUntilIdle());
  FAXSETEVENT(static_cast<LONG>(clock_.Now() / 86400 + 5), 0);
  const SHORT b = FAXSENDONEFILE(Write("b.txt", "b"), "5550199");
  const LONG changes = FAXQSTATUS(0);
  Start();
  EXPECT_EQ(Walk(0), std::vector<SHORT>{b});
  EXPECT_EQ(Walk(2), std::vector<SHORT>{a});
  EXPECT_EQ(FAXQSTATUS(0), changes);
  const SHORT c = SendText("5550199");
  EXPECT_GT(c, b);  // handles are never handed out again
}

// With every change synced to disk before the reply, a fax to the own number goes through, is
// received, moved out and deleted as without.
TEST_F(ManagerTest, AFlushingSpoolServesEveryChange) {
  Options options = BaseOptions();
  options.flush = true;
  Start(options);
  const SHORT handle = SendText("5550100");
  ASSERT_GT(handle, 0);
  clock_.Advance(600);
  ASSERT_TRUE(testing::RunLineUntilIdle());
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{handle});
  const std::vector<SHORT> received = Walk(1);
  ASSERT_EQ(received.size(), 1u);
  const std::string target = dir_.File("moved.dcx");
  EXPECT_EQ(FAXMOVEFILE(received[0], target, 1), 0);
  EXPECT_EQ(PagesOf(target).size(), 1u);
  EXPECT_EQ(FAXDELETEONE(received[0], 1, 0), 0);
  EXPECT_EQ(Walk(1), std::vector<SHORT>{});
}
}  // namespace
}  // namespace casfax
