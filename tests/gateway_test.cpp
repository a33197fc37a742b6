// The manager call sequence, GETSEGOFF and FAXINSTALLED, against the scripted manager.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>

#include "cas/gateway/gateway.h"
#include "casfax.h"
#include "casfax_host.h"
#include "support/scripted_manager.h"

namespace casfax {
namespace {

using testing::ScriptedManager;
using testing::Step;

TEST(Gateway, InstalledOnlyWhenTheManagerAnswersFF) {
  struct Case {
    USHORT reply_ax;
    BYTE installed;
  };
  // Only the low byte of AX decides: 0x00FF counts as installed although its high byte is 0, and
  // 0xFFFE does not although its high byte is FF.
  for (const Case c :
       {Case{0xCBFF, 1}, Case{0x00FF, 1}, Case{0xCB01, 0}, Case{0xCB00, 0}, Case{0xFFFE, 0}}) {
    SCOPED_TRACE(c.reply_ax);
    ScriptedManager manager({Step(0x00).ReplyAx(c.reply_ax).Result(0xBEEF)});
    EXPECT_EQ(FAXINSTALLED(), c.installed);
    // As a signed 16-bit value 0xBEEF would be -16657; the test wants 48879.
    EXPECT_EQ(INTRESULT, 0xBEEF) << "widened without sign";
  }
}

TEST(Gateway, NothingOnTheVectorMeansNotInstalled) {
  // A leftover non-zero value shows that the call itself resets INTRESULT when nothing answers.
  INTRESULT = 77;
  EXPECT_EQ(FAXINSTALLED(), 0);
  EXPECT_EQ(INTRESULT, 0);
  EXPECT_EQ(REGISTERS.AX, 0xCB00) << "the request stays in the block";
}

TEST(Gateway, EveryCallStartsFromClearedRequestWords) {
  // A reply's fields and anything a host left in the block must not reach the next request.
  ScriptedManager manager(
      {Step(0x00).ReplyAx(0xFFFF).ReplyBx(1).ReplyCx(2).ReplyDx(3), Step(0x00)});
  // This reply leaves 1, 2 and 3 in BX, CX and DX, and the next line dirties a spare word. The
  // test has no expectations of its own, so the check rests on the second scripted step.
  FAXINSTALLED();
  REGISTERS.Spare[2] = 0x5555;
  FAXINSTALLED();
}

TEST(Gateway, OnlyTheLowByteOfMultinumGoesIntoAh) {
  MULTINUM = 0x12D7;
  ScriptedManager manager({Step(0x00).Multiplex(0xD7).ReplyAx(0xD7FF)});
  EXPECT_EQ(FAXINSTALLED(), 1);
}

TEST(Gateway, FaxintIsReadAtEveryCall) {
  ScriptedManager default_vector({Step(0x00).ReplyAx(0x00FF)});
  EXPECT_EQ(FAXINSTALLED(), 1);
  // Both managers are alive at this point, so only a fresh read of FAXINT sends the next call to
  // the one on 0x60.
  FAXINT = 0x60;
  ScriptedManager moved({Step(0x00).ReplyAx(0x00FF)}, 0x60);
  EXPECT_EQ(FAXINSTALLED(), 1);
}

TEST(Gateway, GetSegOffSetsDxAndDsOnly) {
  REGISTERS = Registers{};
  REGISTERS.AX = 1;
  REGISTERS.BX = 2;
  REGISTERS.CX = 3;
  REGISTERS.ES = 4;
  GETSEGOFF(0x12345678);
  // The second address must fully replace the first: its high word 0x9ABC goes to DS and its low
  // word 0xDEF0 to DX. The values 1 to 4 set above reveal a write to any of the other four
  // registers.
  GETSEGOFF(0x9ABCDEF0);
  EXPECT_EQ(REGISTERS.DX, 0xDEF0);
  EXPECT_EQ(REGISTERS.DS, 0x9ABC);
  EXPECT_EQ(REGISTERS.AX, 1);
  EXPECT_EQ(REGISTERS.BX, 2);
  EXPECT_EQ(REGISTERS.CX, 3);
  EXPECT_EQ(REGISTERS.ES, 4);
}

TEST(Gateway, CallWithoutAnAddressKeepsTheLastSegment) {
  GETSEGOFF(0x43210010);
  // The address splits into DS 0x4321 and DX 0x0010. A call that passes no area clears DX but
  // leaves DS as it was.
  ScriptedManager manager({Step(0x00).Ds(0x4321).Dx(0)});
  FAXINSTALLED();
  EXPECT_EQ(REGISTERS.DS, 0x4321);
}

TEST(Gateway, AnAreaIsReachableAtDsDxOnlyDuringTheCall) {
  std::array<std::byte, 40> buffer{};
  std::span<std::byte> seen;
  ScriptedManager manager({Step(0x10).Area(buffer.data(), buffer.size()).During([&](Registers& r) {
    seen = host::ResolveFar(r.DS, r.DX);
    // Writing through the resolved span and finding the byte in buffer afterwards proves that the
    // area is the caller's own memory, not a copy.
    seen[0] = std::byte{0x42};
  })});
  gateway::Call(
      {.function = gateway::kCurrentEvent, .address = buffer.data(), .length = buffer.size()});
  EXPECT_EQ(seen.size(), buffer.size());
  EXPECT_EQ(buffer[0], std::byte{0x42});
  EXPECT_TRUE(host::ResolveFar(REGISTERS.DS, REGISTERS.DX).empty()) << "a stale pair resolves";
}

TEST(Gateway, TheSameAreaGetsTheSameAddressOnEveryCall) {
  std::array<std::byte, 8> buffer{};
  std::array<USHORT, 2> segments{};
  for (USHORT& segment : segments) {
    ScriptedManager manager({Step(0x12).Area(buffer.data())});
    gateway::Call(
        {.function = gateway::kHardwareStatus, .address = buffer.data(), .length = buffer.size()});
    segment = REGISTERS.DS;
  }
  EXPECT_EQ(segments[0], segments[1]);
}

TEST(Gateway, ReplyHelpersTestAxSigned) {
  Registers reply{};
  reply.AX = 0xFFFE;
  reply.BX = 12;
  // 0xFFFE is -2 as a signed word, so AX is returned as the error and the 12 in BX is ignored.
  // Once AX is 0, BX is the answer, even when it is negative itself.
  EXPECT_EQ(gateway::AxOrBx(reply), -2);
  reply.AX = 0;
  EXPECT_EQ(gateway::AxOrBx(reply), 12);
  reply.BX = 0x8000;
  EXPECT_EQ(gateway::AxOrBx(reply), -32768) << "BX passes untested";
}

TEST(CasErrors, DescribesNamedCodesAndClasses) {
  // The cast turns the raw word 0xFDFC into -0x0204, the same negative form as the codes below.
  EXPECT_EQ(DescribeCasError(static_cast<SHORT>(0xFDFC)), "no more events");
  EXPECT_EQ(DescribeCasError(-0x0281), "bad phone number");
  EXPECT_EQ(DescribeCasError(0), "no error");
  EXPECT_EQ(DescribeCasError(-0x0105), "access denied");
  EXPECT_EQ(DescribeCasError(-0x0113), "DOS warning, data was sent") << "unnamed code, known class";
  // Class 07 has no text of its own, so the general wording is used, unlike 0x0113 above, which
  // falls back to its class.
  EXPECT_EQ(DescribeCasError(-0x0750), "unknown error");
}

}  // namespace
}  // namespace casfax
