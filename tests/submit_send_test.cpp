// Single-file submission: what manager function 15h receives, and the date and time fill-in.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "casfax.h"
#include "casfax_host.h"
#include "support/scripted_manager.h"

namespace casfax {
namespace {

using testing::ScriptedManager;
using testing::Step;

// A schedule that is set: neither packed word is 0.
const LONG kDate = host::DateOf(3, 15, 2024);     // packs to 22639
constexpr LONG kTime = 10 * 3600 + 20 * 60 + 30;  // packs to 21135

// A NUL-terminated field as the manager reads it, checking that it is NUL-padded to its end.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
  const std::string text(field, strnlen(field, N));
  EXPECT_LT(text.size(), N) << "no NUL in the field";
  for (std::size_t i = text.size(); i < N; ++i) EXPECT_EQ(field[i], '\0') << "byte " << i;
  return text;
}

// The moment the host's clock shows as this local date and time.
std::time_t LocalMoment(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

TEST(SendOneFile, HandsTheCompletedRecordToFunction15AtDsDx) {
  FAXSETEVENT(kDate, kTime);
  bool checked = false;
  ScriptedManager manager(
      {Step(0x15).Area(&G_SENDONE, sizeof G_SENDONE).ReplyAx(7).During([&](Registers&) {
        EXPECT_EQ(Field(G_SENDONE.FilePath), "C:\\FAX\\LETTER.TXT");
        EXPECT_EQ(Field(G_SENDONE.Phone), "555-0100");
        EXPECT_EQ(Field(G_SENDONE.AppTag), TAG_TEXT);
        EXPECT_EQ(Field(G_SENDONE.DestName), "Accounts");
        EXPECT_EQ(G_SENDONE.SendDate, 22639);
        EXPECT_EQ(G_SENDONE.SendTime, 21135);
        checked = true;
      })});
  EXPECT_EQ(FAXSENDONEFILE("C:\\FAX\\LETTER.TXT   ", "555-0100", "Accounts"), 7);
  EXPECT_TRUE(checked);
  EXPECT_EQ(host::ResolveFar(REGISTERS.DS, REGISTERS.DX).data(),
            reinterpret_cast<std::byte*>(&G_SENDONE))
      << "the library's own record stays reachable at the DS:DX it leaves behind";
}

TEST(SendOneFile, ReturnsARefusalAsANegativeShort) {
  FAXSETEVENT(kDate, kTime);
  ScriptedManager manager({Step(0x15).Area(&G_SENDONE).ReplyAx(0xFD7F).Result(0x1234)});
  EXPECT_EQ(FAXSENDONEFILE("a.pcx", "1"), -0x0281);
  EXPECT_EQ(INTRESULT, 0x1234);
}

TEST(SendOneFile, CutsEachTextToItsField) {
  FAXSETEVENT(kDate, kTime);
  const std::string path(100, 'p');
  const std::string phone(60, '9');
  const std::string dest(40, 'd');
  ScriptedManager manager({Step(0x15).Area(&G_SENDONE)});
  FAXSENDONEFILE(path, phone, dest);
  EXPECT_EQ(Field(G_SENDONE.FilePath), path.substr(0, 79));
  EXPECT_EQ(Field(G_SENDONE.Phone), phone.substr(0, 46));
  EXPECT_EQ(Field(G_SENDONE.DestName), dest.substr(0, 31));
}

TEST(SendOneFile, AnOmittedDestinationKeepsTheLastOne) {
  FAXSETEVENT(kDate, kTime);
  ScriptedManager manager({Step(0x15).Area(&G_SENDONE), Step(0x15).Area(&G_SENDONE)});
  FAXSENDONEFILE("one.txt", "1", "First Office");
  FAXSENDONEFILE("two.txt", "2");
  EXPECT_EQ(Field(G_SENDONE.DestName), "First Office");
  EXPECT_EQ(Field(G_SENDONE.FilePath), "two.txt");
}

TEST(SendOneFile, TextsTakenFromTheRecordItselfAreStoredAsTheyStand) {
  // A host resending with the record's own fields, or a tail of one, as the texts.
  FAXSETEVENT(kDate, kTime);
  ScriptedManager manager({Step(0x15).Area(&G_SENDONE), Step(0x15).Area(&G_SENDONE)});
  FAXSENDONEFILE("/spool/out/letter.txt", "5550123", "Accounts");
  FAXSENDONEFILE(G_SENDONE.FilePath + 7, G_SENDONE.Phone, G_SENDONE.DestName);
  EXPECT_EQ(Field(G_SENDONE.FilePath), "out/letter.txt");
  EXPECT_EQ(Field(G_SENDONE.Phone), "5550123");
  EXPECT_EQ(Field(G_SENDONE.DestName), "Accounts");
}

TEST(SendOneFile, FillsInTheCurrentDateAndTimeWhenEitherIsUnset) {
  const std::time_t now = LocalMoment(2024, 3, 15, 10, 20, 30);
  const host::ScopedClockSource clock([now] { return now; });
  struct Case {
    std::optional<LONG> date, time;
  };
  for (const Case c : {Case{host::DateOf(1, 2, 2020), std::nullopt}, Case{std::nullopt, 5 * 3600},
                       Case{std::nullopt, std::nullopt}}) {
    FAXSETEVENT(c.date, c.time);
    ScriptedManager manager({Step(0x15).Area(&G_SENDONE)});
    FAXSENDONEFILE("a.txt", "1");
    EXPECT_EQ(G_SENDONE.SendDate, 22639) << "15 March 2024 replaces the date";
    EXPECT_EQ(G_SENDONE.SendTime, 21135) << "10:20:30 replaces the time";
    EXPECT_EQ(G_ECF.SendDate, G_SENDONE.SendDate) << "the task record is filled in too";
    EXPECT_EQ(G_ECF.SendTime, G_SENDONE.SendTime);
  }
}

TEST(SendOneFile, FillsInTheDateAndTimeOfOneMoment) {
  // The clock passes midnight right after its first reading. The record must carry the last
  // second of the one day or the first second of the next, never one day's date with the other
  // day's time, which would put the fax a day early or a day late.
  const std::time_t before = LocalMoment(2024, 7, 15, 23, 59, 59);
  int reads = 0;
  const host::ScopedClockSource clock([&] { return reads++ == 0 ? before : before + 1; });
  const LONG day = host::DateOf(7, 15, 2024);
  const auto packed = [](LONG date, LONG time) {
    return std::pair{static_cast<USHORT>(LONG2DOSD(date)), static_cast<USHORT>(LONG2DOST(time))};
  };

  FAXSETEVENT();
  ScriptedManager manager({Step(0x15).Area(&G_SENDONE)});
  FAXSENDONEFILE("a.txt", "1");
  const std::pair sent{G_SENDONE.SendDate, G_SENDONE.SendTime};
  EXPECT_TRUE(sent == packed(day, 86399) || sent == packed(day + 1, 0))
      << "date " << sent.first << ", time " << sent.second;
}

TEST(SendOneFile, KeepsASetDateAndTime) {
  FAXSETEVENT(kDate, kTime);
  G_ECF.SendDate = G_ECF.SendTime = 0;
  ScriptedManager manager({Step(0x15).Area(&G_SENDONE), Step(0x15).Area(&G_SENDONE)});
  FAXSENDONEFILE("a.txt", "1");
  FAXSENDONEFILE("b.txt", "1");
  EXPECT_EQ(G_SENDONE.SendDate, 22639);
  EXPECT_EQ(G_SENDONE.SendTime, 21135);
  EXPECT_EQ(G_ECF.SendDate, 0);
  EXPECT_EQ(G_ECF.SendTime, 0);
}

}  // namespace
}  // namespace casfax
