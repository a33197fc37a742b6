// The SIP line behind the line interface: a fax between two stations' lines over SIP and T.38 on
// loopback, the far end's refusals as the manager's endings, and a call whose owner is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lines/sip/sip_line.h"
#include "managers/embedded/session_record.h"
#include "support/sip_call.h"
#include "support/t38_fax.h"
#include "support/temp_dir.h"
#include "support/work_folder.h"

namespace casfax::line::sip {
namespace {

using namespace std::chrono_literals;
using testing::Folder;
using testing::TempDir;

// Waits (checking every few milliseconds) until `done` holds; a give-up time only bounds a test
// that would otherwise hang.
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds give_up = 120s) {
  // The steady clock is not moved by changes to the system time, which could otherwise end the
  // wait early or stretch it.
  const auto until = std::chrono::steady_clock::now() + give_up;
  // The condition is tested before the time, so it is checked at least once, and a result that
  // arrives with the last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Settings for one station on loopback. An owner runs the call itself, while a station opened
// without ownership only follows a call through the work folder.
SipLineConfig Station(const std::string& number, bool owner = true) {
  SipLineConfig config;
  // Port 0 lets the system pick a free one, so several stations can run side by side; tests read
  // the choice back from port().
  config.agent.port = 0;
  config.agent.user = number;
  config.agent.dial_timeout = 30s;
  // Takes the last four digits: 5550199 gives +1 555 0199. A number shorter than four digits would
  // wrap the subtraction and make substr throw.
  config.ident = "+1 555 " + number.substr(number.size() - 4);
  config.owner = owner;
  config.unpaced = true;
  config.ring = 0ms;
  config.flush = false;
  return config;
}

// A failed open is reported here with its error but still returns null, so each test asserts the
// pointer before using it. The line works on the caller's folder, which therefore has to outlive
// it.
std::unique_ptr<SipLine> OpenLine(const SipLineConfig& config, WorkFolder& folder) {
  std::string error;
  auto line = SipLine::Open(config, folder, error);
  EXPECT_TRUE(line) << error;
  return line;
}

Call FaxTo(const std::string& number, const TempDir& dir, int pages, std::uint16_t handle = 1) {
  Call call;
  // The second value is the dialling time from which status times count: asking at 1005 gives 5
  // seconds elapsed.
  call.id = {handle, 1000};
  call.number = number;
  // Every call from one test writes the same file again, which works because the tests finish one
  // call before they prepare the next.
  const std::string document = dir.File("document.tif");
  testing::WriteTextFax(document, pages);
  call.pages = {document};
  call.total_pages = static_cast<std::uint32_t>(pages);
  call.header = "2026-12-25 10:00  +1 555 0100";
  call.caller_ident = "+1 555 0100";
  return call;
}

// Before a double colon the compiler looks only for namespaces and types, so line::CallId still
// means the namespace although a parameter is called line.
std::optional<CallStatus> WaitForEnd(Line& line, const line::CallId& id) {
  std::optional<CallStatus> status;
  EXPECT_TRUE(WaitUntil([&] {
    // Each poll passes the same time, one second after dialling, however long the fax takes, so
    // the ending has to come from the call itself.
    status = line.Status(id, id.dialled_at + 1);
    return status && status->end;
  }));
  return status;
}

TEST(SipLine, TwoStationsFaxEachOtherAndTheFaxArrivesWithTheCallersIdAndNumber) {
  TempDir caller_dir, answerer_dir, documents;
  Folder caller_folder(caller_dir.path()), answerer_folder(answerer_dir.path());
  // The answering station opens first because the caller's domain needs the port it was given.
  auto answerer = OpenLine(Station("5550199"), answerer_folder);
  SipLineConfig caller_config = Station("5550100");
  caller_config.agent.domain = "127.0.0.1:" + std::to_string(answerer->port());
  auto caller = OpenLine(caller_config, caller_folder);
  ASSERT_TRUE(caller && answerer);

  const Call call = FaxTo("5550199", documents, 2);
  caller->Dial(call);
  const auto ended = WaitForEnd(*caller, call.id);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->end->ending, Ending::kDelivered);
  EXPECT_EQ(ended->end->pages_kept, 2u);
  EXPECT_TRUE(ended->answered && ended->sending);
  EXPECT_EQ(ended->far_ident, "+1 555 0199");
  EXPECT_FALSE(ended->files.record.empty());

  std::optional<Incoming> fax;
  // The answering side may finish a little after the caller, so its fax is waited for too. The
  // assignment keeps the fax that ended the wait, since taking it removes it from the line.
  ASSERT_TRUE(WaitUntil([&] { return (fax = answerer->TakeIncoming()).has_value(); }));
  EXPECT_EQ(fax->far_ident, "+1 555 0100");
  // The number comes from the caller's SIP user, while the identification above is the one sent as
  // a fax station.
  EXPECT_EQ(fax->far_number, "5550100");
  EXPECT_EQ(fax->page_count, 2u);
  EXPECT_TRUE(std::filesystem::exists(fax->dcx));
  // What arrived is what went out: the pages with their header line.
  const auto sent = testing::ReadFaxPages((caller_dir.path() / "0001.send.tif").string());
  // The file read is the one the caller prepared for handle 1, with the header line already on its
  // pages, so it can be compared directly with what arrived.
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_TRUE(testing::ReadFaxPages(fax->pages.string()) == sent);
  // A fax is handed over once; a second request finds nothing.
  EXPECT_FALSE(answerer->TakeIncoming());
}

// Towards a far end that does not announce unpaced T.38 the fax goes at the pace of the modems it
// stands for, as a provider's gateway sees it: the call takes at least its own call time on the
// wall clock (one page: tens of seconds).
TEST(SipLine, APacedCallKeepsToTheLinesPace) {
  TempDir caller_dir, answerer_dir, documents;
  Folder caller_folder(caller_dir.path()), answerer_folder(answerer_dir.path());
  SipLineConfig answering = Station("5550199");
  // Only the answering station turns this off. The caller still has it on, so the test shows that
  // one side alone is enough to hold the call to the pace.
  answering.unpaced = false;
  auto answerer = OpenLine(answering, answerer_folder);
  ASSERT_TRUE(answerer);
  SipLineConfig calling = Station("5550100");
  calling.agent.domain = "127.0.0.1:" + std::to_string(answerer->port());
  auto caller = OpenLine(calling, caller_folder);
  ASSERT_TRUE(caller);
  const Call call = FaxTo("5550199", documents, 1);
  const auto start = std::chrono::steady_clock::now();
  caller->Dial(call);
  const auto ended = WaitForEnd(*caller, call.id);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->end->ending, Ending::kDelivered);
  // The session record holds the length in call time, which is compared below with the time that
  // really passed.
  const auto record = caller_folder.Read(ended->files.record);
  ASSERT_TRUE(record);
  const auto session = manager::detail::DecodeSession(*record);
  ASSERT_TRUE(session);
  EXPECT_GT(session->duration_seconds, 5.0);  // a dense fine page at 14400 bit/s and its set-up
  // Leaves 5 percent for rounding and timers: a call of 40 seconds has to take at least 38 on the
  // clock.
  EXPECT_GE(wall, session->duration_seconds * 0.95);
}

// A far end that answers every INVITE with one final status.
TEST(SipLine, TheFarEndsRefusalsBecomeTheManagersEndings) {
  struct Case {
    int status;
    Ending ending;
  };
  // The user agent reports 503 as a plain failure, but the line turns it into no answer.
  const std::vector<Case> cases = {
      {486, Ending::kBusy},         {600, Ending::kBusy},        {408, Ending::kNoAnswer},
      {480, Ending::kNoAnswer},     {503, Ending::kNoAnswer},    {488, Ending::kIncompatible},
      {415, Ending::kIncompatible}, {404, Ending::kWrongNumber}, {484, Ending::kWrongNumber},
      {604, Ending::kWrongNumber},
  };
  // The far end is a bare agent without a thread of its own in this test, so the waiting loop
  // below has to step it.
  auto far = testing::OpenAgent();
  ASSERT_TRUE(far);
  TempDir dir, documents;
  Folder folder(dir.path());
  SipLineConfig config = Station("5550100");
  config.agent.domain = "127.0.0.1:" + std::to_string(far->port());
  auto line = OpenLine(config, folder);
  ASSERT_TRUE(line);
  std::uint16_t handle = 0;
  for (const Case& test : cases) {
    // Each call gets a fresh handle, from 1 up to 10, so a status left from one case cannot be
    // read as the next.
    const Call call = FaxTo("5550123", documents, 1, ++handle);
    line->Dial(call);
    std::optional<CallStatus> status;
    ASSERT_TRUE(WaitUntil([&] {
      // Without this step the INVITE would stay unanswered and the wait would run into its limit.
      far->Step(2ms);
      while (auto event = far->NextEvent()) {
        if (event->kind == CallEvent::Kind::kIncoming) far->Reject(event->call, test.status);
      }
      status = line->Status(call.id, call.id.dialled_at);
      return status && status->end;
    })) << test.status;
    EXPECT_EQ(status->end->ending, test.ending) << test.status;
    EXPECT_EQ(status->end->pages_kept, 0u);
    EXPECT_FALSE(status->answered);
    // Lets go of the finished call before the next one is dialled.
    line->Release(handle);
  }
}

TEST(SipLine, NoFinalAnswerWithinTheDialTimeoutIsNoAnswer) {
  UserAgentOptions ringing;
  // Must stay well above the caller's dial timeout; otherwise the far end could end the call first
  // and the test would measure the wrong side.
  ringing.answer_timeout = 600s;  // rings on, never answers
  auto far = testing::OpenAgent(ringing);
  ASSERT_TRUE(far);
  TempDir dir, documents;
  Folder folder(dir.path());
  SipLineConfig config = Station("5550100");
  config.agent.domain = "127.0.0.1:" + std::to_string(far->port());
  // Replaces the 30 seconds from Station, so the timeout comes quickly.
  config.agent.dial_timeout = 1s;
  auto line = OpenLine(config, folder);
  ASSERT_TRUE(line);
  const Call call = FaxTo("5550123", documents, 1);
  line->Dial(call);
  std::optional<CallStatus> status;
  ASSERT_TRUE(WaitUntil([&] {
    far->Step(2ms);
    // Events are taken and dropped, so the call keeps ringing without an answer or a refusal.
    while (far->NextEvent()) {
    }
    status = line->Status(call.id, call.id.dialled_at);
    return status && status->end;
  }));
  EXPECT_EQ(status->end->ending, Ending::kNoAnswer);
}

// Another process follows the call through the work folder; once the owner is gone without
// ending it, the call reads as cut.
TEST(SipLine, ACallWhoseOwnerIsGoneIsCut) {
  UserAgentOptions ringing;
  ringing.answer_timeout = 600s;
  auto far = testing::OpenAgent(ringing);
  ASSERT_TRUE(far);
  TempDir dir, documents;
  Folder folder(dir.path());
  SipLineConfig config = Station("5550100");
  config.agent.domain = "127.0.0.1:" + std::to_string(far->port());
  auto owner = OpenLine(config, folder);
  // Opened on the same folder as the owner, since that is the only link between the two lines.
  auto follower = OpenLine(Station("5550100", false), folder);
  ASSERT_TRUE(owner && follower);
  const Call call = FaxTo("5550123", documents, 1);
  owner->Dial(call);
  follower->Dial(call);
  bool ringing_there = false;
  // Waits until the call rings at the far end, so the owner disappears from a call that is really
  // under way.
  ASSERT_TRUE(WaitUntil([&] {
    far->Step(2ms);
    while (auto event = far->NextEvent()) {
      ringing_there = ringing_there || event->kind == CallEvent::Kind::kIncoming;
    }
    return ringing_there;
  }));
  const auto following = follower->Status(call.id, call.id.dialled_at + 5);
  ASSERT_TRUE(following);
  EXPECT_FALSE(following->end);
  EXPECT_EQ(following->elapsed, 5);

  // Destroys the owning line without a Release, as when its process stops in the middle of a call.
  owner.reset();
  const auto cut = follower->Status(call.id, call.id.dialled_at + 7);
  ASSERT_TRUE(cut && cut->end);
  EXPECT_EQ(cut->end->ending, Ending::kCut);
  EXPECT_EQ(cut->end->pages_kept, 0u);
  // The length runs up to the moment the cut is noticed: 1007 less the dialling time 1000.
  EXPECT_EQ(cut->end->length, 7);
  follower->Release(call.id.handle);
  // The follower also has to clear what the owner left behind. The document does not disturb this
  // check because it lies in a directory of its own.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace casfax::line::sip
