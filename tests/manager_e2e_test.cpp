// The embedded manager end to end, through the library's exported functions: sending, the line
// and its outcomes, the queues and their files, schedules and the manager's controls.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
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
  Options BaseOptions() override {
    Options options = ManagerFixture::BaseOptions();
    options.station = {"OWN STATION", "5550100"};
    options.line = {10, 20, 10, 30, 5};
    return options;
  }

  // Sends one text file now at normal resolution (10 s a page after 10 s connect).
  SHORT SendText(const std::string& phone, const std::string& text = "hello\n") {
    FAXSETRES(1);
    FAXSETEVENT();
    return FAXSENDONEFILE(Write("doc" + std::to_string(++files_) + ".txt", text), phone);
  }

  int files_ = 0;
};

TEST_F(ManagerTest, SendGoesThroughTheLineIntoTheLog) {
  ASSERT_EQ(FAXINSTALLED(), 1);
  const SHORT handle = SendText("555-0199");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Walk(0), std::vector<SHORT>{handle});
  clock_.Advance(5);
  EXPECT_EQ(FAXFINDFIRST(2), handle);  // dialled
  clock_.Advance(10);
  EXPECT_EQ(FAXFINDFIRST(3), handle);  // sending its page
  clock_.Advance(10);
  EXPECT_EQ(Walk(0), std::vector<SHORT>{});
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{handle});
  const ControlRecord log = ReadControl(handle, 2);
  EXPECT_EQ(+log.EventStatus, 0);
  EXPECT_EQ(+log.TotalPages, 1u);
  EXPECT_EQ(+log.PagesSent, 1u);
  EXPECT_EQ(+log.FilesSent, 1);
  EXPECT_EQ(+log.ConnectSec, 20);
  EXPECT_STREQ(log.RemoteCsid, "5550199");
  EXPECT_TRUE(fs::exists(dir_.path() / "spool" / "sent" / "5550199"));
}


// A minimal valid PCX header (one 8 x 1 monochrome page) and a two-page DCX around it.
std::string Pcx() {
  std::string pcx(128, '\0');
  pcx[0] = 0x0A;
  pcx[1] = 5;
  pcx[2] = 1;
  pcx[3] = 1;
  pcx[8] = 7;
  return pcx + "\xC1\x00";
}

std::string Dcx(int pages) {
  std::string dcx = {'\xB1', '\x68', '\xDE', '\x3A'};
  const std::size_t first = 4 + 4 * (pages + 1);
  for (int i = 0; i < pages; ++i) {
    const std::size_t at = first + i * Pcx().size();
    for (int b = 0; b < 4; ++b) dcx.push_back(static_cast<char>(at >> (8 * b)));
  }
  dcx.append(4, '\0');
  for (int i = 0; i < pages; ++i) dcx += Pcx();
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
  FAXQFILE(Write("b.dcx", Dcx(2)), 2);
  const SHORT handle = FAXQSUBMIT(dir_.File("task.ctl"), "5550100");
  ASSERT_GT(handle, 0);
  EXPECT_EQ(FAXGETEVENTD(handle), static_cast<LONG>(at / 86400));
  EXPECT_EQ(FAXGETEVENTT(handle), static_cast<LONG>(at % 86400) / 2 * 2);

  clock_.Advance(300);  // not yet due
  EXPECT_EQ(FAXFINDFIRST(1), handle);
  std::array<std::byte, 512> area{};
  EXPECT_EQ(FAXCURRENTEVENT(area), 0);
  EXPECT_EQ(REGISTERS.BX, 0xFDFE);

  // 1 cover + 3 text + 2 DCX pages at 10 s after 10 s connect. At +45 s: the cover and two text
  // pages are through, the third text page is on the line.
  clock_.Set(at + 45);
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
  EXPECT_EQ(+live.ConnectSec, 45);
  EXPECT_EQ(+current.PageCount, 3);
  EXPECT_EQ(+current.PagesSent, 2);
  EXPECT_GT(+current.BytesSent, 0u);
  EXPECT_LT(+current.BytesSent, text.size());

  clock_.Set(at + 70);
  const ControlRecord log = ReadControl(handle, 2);
  EXPECT_EQ(+log.EventStatus, 0);
  EXPECT_EQ(+log.PagesSent, 6u);
  EXPECT_EQ(+log.FilesSent, 2);
  EXPECT_EQ(+log.ConnectSec, 10);
  EXPECT_EQ(+log.ConnectMin, 1);
  EXPECT_STREQ(log.RemoteCsid, "OWN STATION");

  // The receive queue holds the cover page and both files.
  const std::vector<SHORT> received = Walk(1);
  ASSERT_EQ(received.size(), 1u);
  const SHORT in = received[0];
  EXPECT_NE(in, handle);
  EXPECT_EQ(FAXQSTATUS(1, 2), 1);
  EXPECT_EQ(FAXQSTATUS(1, 3), 3);
  const ControlRecord rec = ReadControl(in, 1);
  EXPECT_EQ(+rec.EventType, 1);
  EXPECT_EQ(+rec.FileCount, 3);
  EXPECT_EQ(+rec.TotalPages, 6u);
  EXPECT_STREQ(rec.RemoteCsid, "OWN STATION");
  EXPECT_STREQ(rec.SenderName, "Sender");

  const LONG file = FAXOPEN(in, 1, 2);
  ASSERT_GT(file, 0);
  std::array<char, 8> buffer{};
  EXPECT_EQ(FAXREAD(file, buffer), 1);
  EXPECT_EQ(std::string(buffer.data(), 8), "page one");
  EXPECT_EQ(FAXCLOSE(file), 0);
  EXPECT_EQ(FAXOPEN(in, 1, 4), Err(CasError::FileNotFound));

  // Move file 2 out, then file 3 onto it: never overwritten.
  const std::string target = dir_.File("moved.txt");
  EXPECT_EQ(FAXMOVEFILE(in, target, 2), 0);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(FAXMOVEFILE(in, target, 3), Err(CasError::FileExists));
  EXPECT_EQ(FAXMOVEFILE(in, target, 2), Err(CasError::FileNotFound));
  EXPECT_EQ(FAXOPEN(in, 1, 2), Err(CasError::FileNotFound));
  EXPECT_EQ(FAXDELETEONE(in, 1, 3), 0);
  EXPECT_EQ(FAXQSTATUS(1, 3), 1);  // only the cover page is left in the spool
  FileTransferRecord records[3];
  const LONG control = FAXOPEN(in, 1, 0);
  std::vector<char> bytes(0x17F + sizeof records);
  USHORT read = 0;
  host::ReadFile(static_cast<USHORT>(control), bytes.data(), static_cast<USHORT>(bytes.size()), read);
  FAXCLOSE(control);
  std::memcpy(records, bytes.data() + 0x17F, sizeof records);
  EXPECT_EQ(+records[0].FileStatus, 0);
  EXPECT_EQ(+records[1].FileStatus, 2);
  EXPECT_EQ(+records[2].FileStatus, 3);
  EXPECT_EQ(std::string(records[1].QFileName), target);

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
    manager::LocalSeconds duration;
  };
  const std::vector<Case> cases = {
      {OutcomeKind::kBusy, 0, Err(CasError::TooManyDialRetries), 0, 3 * 10 + 2 * 30},
      {OutcomeKind::kNoAnswer, 0, Err(CasError::CannotGetThrough), 0, 10},
      {OutcomeKind::kHangUpAfterPage, 1, Err(CasError::UnexpectedDisconnect), 1, 20},
      {OutcomeKind::kHangUpAfterPage, 5, 0, 3, 40},  // hangs up only after the last page
      {OutcomeKind::kRemoteIncompatible, 0, Err(CasError::RemoteIncompatible), 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Options options = BaseOptions();
    options.outcomes = {{"555 0142", c.kind, c.page, 3}};
    Start(options);
    const SHORT handle = SendText("(555) 0142", "1\f2\f3");
    ASSERT_GT(handle, 0);
    clock_.Advance(c.duration - 1);
    EXPECT_EQ(Walk(0), std::vector<SHORT>{handle});
    clock_.Advance(2);  // the event may be due a second late (DOS times round to even seconds)
    ASSERT_EQ(Walk(2, c.status), std::vector<SHORT>{handle});
    const ControlRecord log = ReadControl(handle, 2);
    EXPECT_EQ(+log.PagesSent, c.pages_sent);
    EXPECT_EQ(+log.TotalPages, 3u);
    FAXDELETEALL(2);
  }
}

TEST_F(ManagerTest, OwnNumberIsNotAnsweredWhileAnsweringIsOff) {
  EXPECT_EQ(FAXRECSTATE(0), 1);
  EXPECT_EQ(FAXRECSTATE(1, 0), 0);
  EXPECT_EQ(FAXRECSTATE(0), 0);
  const SHORT handle = SendText("5550100");
  clock_.Advance(30);
  EXPECT_EQ(Walk(2, Err(CasError::CannotGetThrough)), std::vector<SHORT>{handle});
  EXPECT_EQ(Walk(1), std::vector<SHORT>{});
  const std::array<fs::path, 1> files = {Write("in.txt", "x")};
  EXPECT_EQ(manager_->Receive("FAR END", files), Err(CasError::CannotGetThrough));

  // The setting lives in the spool: a new manager keeps it, whatever its options say.
  Start();
  EXPECT_EQ(FAXRECSTATE(0), 0);
  // A change while a call is on the line waits for its end.
  const SHORT second = SendText("5550199");
  clock_.Advance(12);
  EXPECT_EQ(FAXRECSTATE(1, 3), 3);
  EXPECT_EQ(FAXRECSTATE(0), 3);
  std::array<std::byte, 128> hw{};
  EXPECT_EQ(FAXGETHWSTAT(hw), 0);
  EXPECT_EQ(hw[2], std::byte{0});  // still off on the board
  clock_.Advance(20);
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{second});
  EXPECT_EQ(FAXGETHWSTAT(hw), 0);
  EXPECT_EQ(hw[2], std::byte{3});
  EXPECT_GT(manager_->Receive("FAR END", files), 0);
}

TEST_F(ManagerTest, AbortEndsTheCallInProgressWithItsPagesSoFar) {
  EXPECT_EQ(FAXABORTCEVENT(), Err(CasError::BadEventHandle));
  const SHORT handle = SendText("5550199", "1\f2\f3\f4");
  const SHORT next = SendText("5550199");
  clock_.Advance(31);  // connect + 2 pages
  EXPECT_EQ(FAXDELETEONE(handle), Err(CasError::BoardBusy));
  EXPECT_EQ(FAXSETEVENTT(handle, 0), Err(CasError::BoardBusy));
  EXPECT_EQ(FAXABORTCEVENT(), handle);
  EXPECT_EQ(Walk(2, 5), std::vector<SHORT>{handle});
  const ControlRecord log = ReadControl(handle, 2);
  EXPECT_EQ(+log.PagesSent, 2u);
  EXPECT_EQ(+log.TotalPages, 4u);
  // The line is free at once for the next task.
  clock_.Advance(21);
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
  clock_.Advance(31);  // connect and one fine page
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
  clock_.Advance(30);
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
  clock_.Advance(60);
  EXPECT_EQ(Walk(2, 0), std::vector<SHORT>{handle});
  const std::vector<SHORT> received = Walk(1);
  ASSERT_EQ(received.size(), 1u);
  const std::string target = dir_.File("moved.txt");
  EXPECT_EQ(FAXMOVEFILE(received[0], target, 1), 0);
  EXPECT_EQ(testing::ReadText(target), "hello\n");
  EXPECT_EQ(FAXDELETEONE(received[0], 1, 0), 0);
  EXPECT_EQ(Walk(1), std::vector<SHORT>{});
}
}  // namespace
}  // namespace casfax
