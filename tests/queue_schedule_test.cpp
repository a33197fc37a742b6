// Event dates and times: the register fields the set calls send, and the date and time numbers
// the get calls build from a reply, also from an error reply that left the fields untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "support/scripted_manager.h"

namespace casfax {
namespace {

using testing::ScriptedManager;
using testing::Step;

constexpr LONG DayNumber(std::chrono::year_month_day day) {
  return static_cast<LONG>(std::chrono::sys_days{day}.time_since_epoch().count());
}

constexpr LONG kLeapDay1996 = DayNumber(std::chrono::year{1996} / 2 / 29);
constexpr LONG Seconds(LONG h, LONG m, LONG s) { return h * 3600 + m * 60 + s; }

TEST(QueueSchedule, SetEventDateSendsYearMonthDay) {
  struct Case {
    std::optional<LONG> date;
    USHORT cx, dx;
  };
  for (const Case c : {Case{kLeapDay1996, 1996, 0x021D}, Case{std::nullopt, 0, 0},
                       Case{DayNumber(std::chrono::year{2107} / 12 / 31), 2107, 0x0C1F}}) {
    SCOPED_TRACE(c.cx);
    ScriptedManager manager({Step(0x0B).Bx(5).Cx(c.cx).Dx(c.dx).ReplyAx(0)});
    EXPECT_EQ(FAXSETEVENTD(65541, c.date), 0);
  }
}

TEST(QueueSchedule, SetEventTimeSendsHoursMinutesSeconds) {
  struct Case {
    std::optional<LONG> time;
    USHORT cx, dx;
  };
  for (const Case c :
       {Case{Seconds(9, 5, 30), 0x0905, 0x1E00}, Case{std::nullopt, 0, 0},
        Case{Seconds(23, 59, 59), 0x173B, 0x3B00}, Case{86400 + Seconds(0, 0, 30), 0, 0x1E00}}) {
    SCOPED_TRACE(c.cx);
    ScriptedManager manager({Step(0x0D).Bx(0xFFFF).Cx(c.cx).Dx(c.dx).ReplyAx(0xFFFE)});
    EXPECT_EQ(FAXSETEVENTT(-1, c.time), -2);
  }
}

TEST(QueueSchedule, GetEventDateBuildsTheReplyDate) {
  ScriptedManager manager({Step(0x0A).Bx(5).ReplyAx(0).ReplyCx(1996).ReplyDx(0x021D),
                           Step(0x0A).Bx(5).Dx(2).ReplyAx(0).ReplyCx(1996).ReplyDx(0x021D)});
  EXPECT_EQ(FAXGETEVENTD(65541), kLeapDay1996);
  EXPECT_EQ(FAXGETEVENTD(5, 2), kLeapDay1996);
}

TEST(QueueSchedule, GetEventTimeBuildsTheReplyTime) {
  struct Case {
    USHORT cx, dx;
    LONG time;
  };
  for (const Case c : {Case{0x0905, 0x1E00, Seconds(9, 5, 30)},
                       Case{0x0905, 0x1E55, Seconds(9, 5, 30)},  // DL is not part of the time
                       Case{0x0000, 0x0700, 7},
                       Case{0xC800, 0x0000, Seconds(200, 0, 0)}}) {  // a byte above 99 unchanged
    SCOPED_TRACE(c.cx);
    ScriptedManager manager({Step(0x0C).Bx(12).Dx(1).ReplyAx(0).ReplyCx(c.cx).ReplyDx(c.dx)});
    EXPECT_EQ(FAXGETEVENTT(12, 1), c.time);
  }
}

// An error reply that changed only AX leaves the cleared fields and the queue in DL: the result
// is built from them, and only AX in REGISTERS tells it from a real one.
TEST(QueueSchedule, GetCallsBuildFromAnUntouchedErrorReply) {
  struct Case {
    std::optional<BYTE> queue;
    USHORT dx;
  };
  for (const Case c : {Case{std::nullopt, 0}, Case{0, 0}, Case{1, 1}}) {
    SCOPED_TRACE(c.dx);
    ScriptedManager manager(
        {Step(0x0A).Bx(9).Dx(c.dx).ReplyAx(0xFFFE), Step(0x0C).Bx(9).Dx(c.dx).ReplyAx(0xFFFE)});
    EXPECT_EQ(FAXGETEVENTD(9, c.queue), host::DateOf(0, c.dx, 0));
    EXPECT_EQ(REGISTERS.AX, 0xFFFE);
    EXPECT_EQ(FAXGETEVENTT(9, c.queue), 0);
    EXPECT_EQ(REGISTERS.AX, 0xFFFE);
  }
}

}  // namespace
}  // namespace casfax
