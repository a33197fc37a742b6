// The simulated line's own logic: how each number ends, how a worked-out call replays on the
// clock, and the line's contract for following calls. The sessions themselves are the fax
// session tests'; the CAS outcomes end to end are the manager's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "lines/simulated/plan.h"
#include "lines/simulated/simulated_line.h"
#include "support/temp_dir.h"
#include "support/work_folder.h"

namespace casfax {
namespace {

using line::Destination;
using line::Ending;
using line::simulated::PlanCall;
using line::simulated::SetUpCall;
using line::simulated::StatusAt;

line::Call CallTo(const std::string& number, std::uint32_t pages = 3) {
  line::Call call;
  call.id = {7, 1000};
  call.number = number;
  call.total_pages = pages;
  return call;
}

// A session that went through (or, `kept` < 3, broke off) with the far end answering at 10 s and
// confirming a page every 30 s.
fax::SessionResult Session(bool answered, std::uint32_t kept, bool ok) {
  fax::SessionResult result;
  result.answered = answered;
  result.far_ident = answered ? "FAR END" : "";
  result.connect_seconds = answered ? 10 : 0;
  for (std::uint32_t page = 1; page <= kept; ++page) result.page_seconds.push_back(10 + 30 * page);
  result.pages_received = kept;
  result.duration_seconds = answered ? 10 + 30 * kept + 5 : 60;
  result.completion = ok ? 0 : 21;
  result.bit_rate = 14400;
  return result;
}

TEST(SimulatedLinePlan, EachNumberEndsAsTheTableAndTheStationSay) {
  const std::vector<manager::Outcome> outcomes = {
      {"555-0101", manager::OutcomeKind::kBusy, 0, 2},
      {"5550102", manager::OutcomeKind::kNoAnswer},
      {"5550103", manager::OutcomeKind::kHangUpAfterPage, 1},
      {"5550104", manager::OutcomeKind::kRemoteIncompatible},
      {"5550105", manager::OutcomeKind::kHangUpAfterPage, 3},  // not before the last page
  };
  const manager::Station station{"OWN STATION", "5550100"};
  manager::LineModel model;
  model.connect_seconds = 15;
  model.retry_seconds = 60;
  struct Case {
    std::string number;
    std::uint8_t rings;
    std::optional<fax::SessionResult> session;
    Ending ending;
    Destination destination;
    std::uint32_t kept;
  };
  const std::vector<Case> cases = {
      {"5550101", 1, std::nullopt, Ending::kBusy, Destination::kFarEnd, 0},
      {"5550102", 1, Session(false, 0, false), Ending::kNoAnswer, Destination::kFarEnd, 0},
      {"5550103", 1, Session(true, 1, false), Ending::kCut, Destination::kFarEnd, 1},
      {"5550104", 1, Session(true, 0, false), Ending::kIncompatible, Destination::kFarEnd, 0},
      {"5550105", 1, Session(true, 3, true), Ending::kDelivered, Destination::kFarEnd, 3},
      {"5550100", 1, Session(true, 3, true), Ending::kDelivered, Destination::kThisStation, 3},
      {"5550100", 0, Session(false, 0, false), Ending::kNoAnswer, Destination::kFarEnd, 0},
      {"5550199", 1, Session(true, 3, true), Ending::kDelivered, Destination::kFarEnd, 3},
      {"5550199", 1, Session(true, 2, false), Ending::kCut, Destination::kFarEnd, 2},
      {"5550199", 1, Session(false, 0, false), Ending::kNoAnswer, Destination::kFarEnd, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number + " rings " + std::to_string(c.rings));
    const line::Call call = CallTo(c.number);
    const auto setup = SetUpCall(call, outcomes, station, c.rings);
    const auto plan = PlanCall(call, model, setup, c.session);
    ASSERT_TRUE(plan.known);
    const line::CallStatus status = StatusAt(plan, 100000);
    ASSERT_TRUE(status.end);
    EXPECT_EQ(status.end->ending, c.ending);
    EXPECT_EQ(status.end->destination, c.destination);
    EXPECT_EQ(status.end->pages_kept, c.kept);
  }
  // A busy number: two attempts of 15 s with a minute between, and no far end.
  const line::Call busy = CallTo("5550101");
  const auto plan = PlanCall(busy, model, SetUpCall(busy, outcomes, station, 1), std::nullopt);
  EXPECT_EQ(StatusAt(plan, 100000).end->length, 2 * 15 + 60);
  EXPECT_FALSE(StatusAt(plan, 100000).answered);
  // The own number answers with the station's id; a session fault is set up for the table's.
  EXPECT_EQ(SetUpCall(CallTo("5550100"), outcomes, station, 1).answerer_ident, "OWN STATION");
  EXPECT_EQ(SetUpCall(CallTo("5550103"), outcomes, station, 1).fault,
            fax::LineFault::kHangUpAfterPage);
  EXPECT_EQ(SetUpCall(CallTo("5550105"), outcomes, station, 1).fault, fax::LineFault::kNone);
  // A file transfer never becomes a session: the far end answers and refuses it.
  line::Call file = CallTo("5550199");
  file.file_transfer = true;
  const auto refused = PlanCall(file, model, SetUpCall(file, outcomes, station, 1), std::nullopt);
  EXPECT_EQ(StatusAt(refused, 100000).end->ending, Ending::kNoFileTransfer);
}

TEST(SimulatedLinePlan, AWorkedOutCallReplaysOnTheClockAtTheLinesSpeed) {
  manager::LineModel model;
  model.speed = 2;  // the call's 10 s to answer, 30 s a page, 5 s to hang up, halved
  const line::Call call = CallTo("5550199");
  const auto setup = SetUpCall(call, {}, {}, 1);
  EXPECT_FALSE(PlanCall(call, model, setup, std::nullopt).known);
  const auto plan = PlanCall(call, model, setup, Session(true, 3, true));
  struct Moment {
    line::Seconds at;
    bool sending;
    std::uint32_t through;
    double fraction;
    bool ended;
  };
  for (const Moment& m : std::vector<Moment>{{0, false, 0, 0, false},
                                             {4, false, 0, 0, false},
                                             {5, true, 0, 0, false},
                                             {8, true, 0, 0.2, false},
                                             {20, true, 1, 0, false},
                                             {50, true, 3, 0, false},
                                             {53, true, 3, 0, true},
                                             {900, true, 3, 0, true}}) {
    SCOPED_TRACE(m.at);
    const line::CallStatus status = StatusAt(plan, m.at);
    EXPECT_EQ(status.sending, m.sending);
    EXPECT_EQ(status.pages_through, m.through);
    EXPECT_DOUBLE_EQ(status.page_fraction, m.fraction);
    EXPECT_EQ(status.end.has_value(), m.ended);
    EXPECT_EQ(status.elapsed, std::min<line::Seconds>(m.at, 53));
    EXPECT_TRUE(status.answered);  // known from the worked-out session, even before it answers
  }
}

// A call that resumes a fax after the page an earlier call got through counts that page as the
// fax's from the moment the far end answers, and a break is counted in the pages it sends.
TEST(SimulatedLinePlan, AResumedCallCountsThePagesEarlierCallsGotThrough) {
  const std::vector<manager::Outcome> outcomes = {
      {"5550103", manager::OutcomeKind::kHangUpAfterPage, 2}};
  line::Call call = CallTo("5550103");
  call.first_page = 1;
  const auto setup = SetUpCall(call, outcomes, {}, 1);
  EXPECT_EQ(setup.fault, fax::LineFault::kNone);  // two pages go, and the break comes after two
  const auto plan = PlanCall(call, {}, setup, Session(true, 2, true));
  EXPECT_EQ(StatusAt(plan, 9).pages_through, 0u);   // dialling
  EXPECT_EQ(StatusAt(plan, 10).pages_through, 1u);  // answered: the page before counts
  EXPECT_EQ(StatusAt(plan, 40).pages_through, 2u);
  const auto end = StatusAt(plan, 100000).end;
  ASSERT_TRUE(end);
  EXPECT_EQ(end->pages_kept, 3u);
  EXPECT_EQ(end->pages_confirmed, 3u);
  call.first_page = 0;  // the same break on the whole fax: one page confirmed, two kept
  const auto whole = SetUpCall(call, outcomes, {}, 1);
  EXPECT_EQ(whole.fault, fax::LineFault::kHangUpAfterPage);
  fax::SessionResult broken = Session(true, 1, false);
  broken.pages_received = 2;
  const auto cut = StatusAt(PlanCall(call, {}, whole, broken), 100000).end;
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->pages_kept, 2u);
  EXPECT_EQ(cut->pages_confirmed, 1u);
}

// calls/ as a plain folder.
using testing::Folder;

TEST(SimulatedLine, FollowsOnlyTheCallItWasGivenAndForgetsItOnRelease) {
  testing::TempDir dir;
  Folder folder(dir.path());
  line::simulated::Config config;
  config.outcomes = {{"5550101", manager::OutcomeKind::kBusy, 0, 1}};
  config.model.connect_seconds = 15;
  line::simulated::SimulatedLine line(config, folder);
  line::Call call = CallTo("5550101");
  EXPECT_FALSE(line.Status(call.id, 1000));  // not dialled here: the caller dials first
  line.Dial(call);
  const auto status = line.Status(call.id, 1000 + 15);
  ASSERT_TRUE(status && status->end);
  EXPECT_EQ(status->end->ending, Ending::kBusy);
  EXPECT_EQ(line.NextChange(1000).at, 1015);
  EXPECT_FALSE(line.NextChange(1000).pending);
  // The same handle dialled again later is another call, not the one followed.
  EXPECT_FALSE(line.Status({call.id.handle, 2000}, 2000));
  // What a stopped process left for other calls goes; the followed call's files stay until it
  // is released.
  for (const char* name : {"0007.call", "0009.call", "0009.lock", "state-of-mind"}) {
    std::ofstream(dir.path() / name) << "x";
  }
  line.ReleaseAllBut(7);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "0007.call"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "0009.call"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "0009.lock"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "state-of-mind"));  // not a call's
  line.Release(7);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "0007.call"));
  EXPECT_FALSE(line.Status(call.id, 1015));
  // A fax the far end played in is handed over once.
  line.Ring({"FAR", "5550199", "a.tif", "a.dcx", 2});
  const auto incoming = line.TakeIncoming();
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->far_ident, "FAR");
  EXPECT_FALSE(line.TakeIncoming());
}

// A call whose files cannot be written (here a file-size limit lets none grow, as a full disk
// would: not even its result) ends once as a call with no room here, rather than being worked
// out again at every look.
TEST(SimulatedLine, ACallWithNoRoomForItsFilesEndsSoOnce) {
  testing::TempDir dir;
  line::Call call = CallTo("5550199", 1);
  call.pages = {dir.path() / "page.tif"};
  {
    auto writer = fax::OpenTiffWriter(call.pages.front());
    ASSERT_TRUE(writer);
    fax::Page page(fax::Resolution::kStandard, 100);
    page.SetBlack(10, 10);
    ASSERT_TRUE(writer->Add(page).ok() && writer->Finish().ok());
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, SIG_IGN);
    Folder folder(dir.path());
    line::simulated::SimulatedLine line({}, folder);
    line.Dial(call);
    std::optional<line::CallStatus> status;
    for (int look = 0; look < 30'000 && !(status && status->end); ++look) {
      status = line.Status(call.id, call.id.dialled_at + 1);
      if (!(status && status->end)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool ended = status && status->end && status->end->ending == Ending::kNoRoom &&
                       !line.NextChange(call.id.dialled_at + 1).pending &&
                       line.Status(call.id, call.id.dialled_at + 2)->end->ending == Ending::kNoRoom;
    std::_Exit(ended ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "0007.call"));  // nothing was published
}

}  // namespace
}  // namespace casfax
