// The queue, event and manager-control wrappers against the scripted manager: the fields each
// sends, the result each builds from the reply, and the calls that refuse without a manager call.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "support/scripted_manager.h"

namespace casfax {
namespace {

using testing::ScriptedManager;
using testing::Step;

// This value is nonzero, so a call that cleared DS or moved it elsewhere would show in both the
// request and the registers afterwards.
constexpr USHORT kHostSegment = 0x4321;  // DS left by an earlier GETSEGOFF

// One wrapper call with its scripted exchange. Arguments and replies are chosen at the edges of 16
// bits, where a wrong truncation or sign shows.
struct Case {
  const char* call;
  std::function<LONG()> run;
  Step step;  // the request expected and the reply given
  // A signed 32-bit value, so a 16-bit reply of 0x8000 has to arrive as -32768 and not as 32768.
  LONG result;
};

// Calls that pass no address: DS stays what the last GETSEGOFF set, DX carries fields only.
TEST(QueueRequests, FieldsSentAndResultsBuilt) {
  // Arguments are cut to their low 16 bits: 70000 is 65536 + 4464 and goes out as 0x1170, 65543 as
  // 7, -1 as 0xFFFF. Two byte fields share DX, the first in the high byte, so 1 and 2 make 0x0102.
  // Find and open calls return BX unless AX is negative as a signed word: 0xFFFE gives -2, while
  // 0x7FFF still gives BX. FAXQSTATUS picks AX, BX or CX by its second argument 1, 2 or 3 and
  // gives 0 for other values, without looking at AX for an error. FAXRECSTATE keeps only the low
  // byte of AX, so 0xFFFF becomes 255.
  const std::vector<Case> cases = {
      {"FAXFINDFIRST()", [] { return FAXFINDFIRST(); },
       Step(0x05).Cx(0xFFFF).ReplyAx(0).ReplyBx(12), 12},
      {"FAXFINDFIRST(-1, 0, 0)", [] { return FAXFINDFIRST(-1, 0, 0); },
       Step(0x05).Cx(0xFFFF).ReplyAx(0).ReplyBx(12), 12},
      {"FAXFINDFIRST(70000, 1, 2)", [] { return FAXFINDFIRST(70000, 1, 2); },
       Step(0x05).Cx(0x1170).Dx(0x0102).ReplyAx(0xFFFE).ReplyBx(12), -2},
      {"FAXFINDFIRST(65536, nullopt, 5)", [] { return FAXFINDFIRST(65536, std::nullopt, 5); },
       Step(0x05).Cx(0).Dx(5).ReplyAx(0).ReplyBx(0x8000), -32768},
      {"FAXFINDNEXT()", [] { return FAXFINDNEXT(); }, Step(0x06).ReplyAx(0).ReplyBx(12), 12},
      {"FAXFINDNEXT(0)", [] { return FAXFINDNEXT(0); }, Step(0x06).ReplyAx(0x7FFF).ReplyBx(3), 3},
      {"FAXFINDNEXT(2)", [] { return FAXFINDNEXT(2); },
       Step(0x06).Dx(2).ReplyAx(0xFFFE).ReplyBx(12), -2},
      {"FAXFINDNEXT(1) high BX", [] { return FAXFINDNEXT(1); },
       Step(0x06).Dx(1).ReplyAx(0).ReplyBx(0x8000), -32768},

      {"FAXQSTATUS()", [] { return FAXQSTATUS(); }, Step(0x11).ReplyAx(0xFFFF).ReplyBx(2), -1},
      {"FAXQSTATUS(1, 1)", [] { return FAXQSTATUS(1, 1); }, Step(0x11).Dx(1).ReplyAx(4), 4},
      {"FAXQSTATUS(0, 2) after an error", [] { return FAXQSTATUS(0, 2); },
       Step(0x11).ReplyAx(0xFFFE).ReplyBx(7), 7},
      {"FAXQSTATUS(1, 2) high BX", [] { return FAXQSTATUS(1, 2); },
       Step(0x11).Dx(1).ReplyBx(0x8000), -32768},
      {"FAXQSTATUS(0, 2) BX FFFFh", [] { return FAXQSTATUS(0, 2); },
       Step(0x11).ReplyAx(3).ReplyBx(0xFFFF), -1},
      {"FAXQSTATUS(2, 3)", [] { return FAXQSTATUS(2, 3); }, Step(0x11).Dx(2).ReplyCx(0x9000),
       -28672},
      {"FAXQSTATUS(0, 0)", [] { return FAXQSTATUS(0, 0); },
       Step(0x11).ReplyAx(5).ReplyBx(6).ReplyCx(7), 0},
      {"FAXQSTATUS(0, 4)", [] { return FAXQSTATUS(0, 4); },
       Step(0x11).ReplyAx(5).ReplyBx(6).ReplyCx(7), 0},
      {"FAXQSTATUS(9, 255)", [] { return FAXQSTATUS(9, 255); },
       Step(0x11).Dx(9).ReplyAx(5).ReplyBx(6).ReplyCx(7), 0},

      {"FAXOPEN(7)", [] { return FAXOPEN(7); }, Step(0x07).Bx(7).ReplyAx(0).ReplyBx(5), 5},
      {"FAXOPEN(65543, 2, 70000)", [] { return FAXOPEN(65543, 2, 70000); },
       Step(0x07).Bx(7).Cx(0x1170).Dx(2).ReplyAx(0xFFFE).ReplyBx(5), -2},
      {"FAXOPEN(-1, 0, -1) high BX", [] { return FAXOPEN(-1, 0, -1); },
       Step(0x07).Bx(0xFFFF).Cx(0xFFFF).ReplyAx(0).ReplyBx(0x8000), -32768},
      {"FAXDELETEONE(3)", [] { return FAXDELETEONE(3); }, Step(0x08).Bx(3).ReplyAx(0), 0},
      {"FAXDELETEONE(65543, 7, 70000)", [] { return FAXDELETEONE(65543, 7, 70000); },
       Step(0x08).Bx(7).Cx(0x1170).Dx(7).ReplyAx(0xFFFF), -1},
      {"FAXDELETEALL(0)", [] { return FAXDELETEALL(0); }, Step(0x09).ReplyAx(0x8000), -32768},
      {"FAXDELETEALL(2)", [] { return FAXDELETEALL(2); }, Step(0x09).Dx(2).ReplyAx(3), 3},

      {"FAXSETEVENTD(65541)", [] { return FAXSETEVENTD(65541); }, Step(0x0B).Bx(5).ReplyAx(0xFFFE),
       -2},
      {"FAXSETEVENTT(-1)", [] { return FAXSETEVENTT(-1); }, Step(0x0D).Bx(0xFFFF).ReplyAx(0xFFFE),
       -2},

      {"FAXABORTCEVENT()", [] { return FAXABORTCEVENT(); }, Step(0x02).ReplyAx(0xFFFF), -1},
      {"FAXRECSTATE(1, 3)", [] { return FAXRECSTATE(1, 3); }, Step(0x0F).Dx(0x0103).ReplyAx(0x0104),
       4},
      {"FAXRECSTATE(1, 0)", [] { return FAXRECSTATE(1, 0); }, Step(0x0F).Dx(0x0100).ReplyAx(0), 0},
      {"FAXRECSTATE(0)", [] { return FAXRECSTATE(0); }, Step(0x0F).ReplyAx(0xFFFF), 255},
      {"FAXRECSTATE(2)", [] { return FAXRECSTATE(2); }, Step(0x0F).Dx(0x0200).ReplyAx(0x8001), 1},
      {"FAXDIAGS()", [] { return FAXDIAGS(); }, Step(0x13).ReplyAx(0x8001), -32767},
      {"FAXDIAGS(3)", [] { return FAXDIAGS(3); }, Step(0x13).Dx(3).ReplyAx(1), 1},
      {"FAXSETCVRSTAT(12)", [] { return FAXSETCVRSTAT(12); }, Step(0x17).Bx(12).ReplyAx(0), 0},
      {"FAXSETCVRSTAT(131073, 1)", [] { return FAXSETCVRSTAT(131073, 1); },
       Step(0x17).Bx(1).Cx(1).ReplyAx(0xFFFE), -2},
      {"FAXSETCVRSTAT(5, 255)", [] { return FAXSETCVRSTAT(5, 255); },
       Step(0x17).Bx(5).Cx(0x00FF).ReplyAx(0), 0},
  };
  // Each row sets up the registers and the result word again, so no row depends on what the one
  // before it left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // The high word becomes DS, the low word is the offset. The offset is nonzero as well, so a
    // stale one sent in place of a field would not match the rows that expect another DX.
    GETSEGOFF(ULONG{kHostSegment} << 16 | 0x0010);
    // Cleared first, so that the 0xBEEF found below can only come from this row's call.
    INTRESULT = 0;
    // The row is const, so the DS and the result word that all rows share are added to a copy.
    Step step = c.step;
    ScriptedManager manager({step.Ds(kHostSegment).Result(0xBEEF)});
    EXPECT_EQ(c.run(), c.result);
    // 0xBEEF has its top bit set: widened without sign it is 48879, with sign it would be -16657.
    EXPECT_EQ(INTRESULT, 0xBEEF) << "widened without sign";
    EXPECT_EQ(REGISTERS.DS, kHostSegment);
  }
}

// The return value can carry only one count, here CX. A caller who wants the others reads them
// from REGISTERS after the same call instead of asking the manager again.
TEST(QueueRequests, QueueStatusLeavesTheWholeReplyInRegisters) {
  ScriptedManager manager({Step(0x11).ReplyAx(1).ReplyBx(2).ReplyCx(3)});
  EXPECT_EQ(FAXQSTATUS(0, 3), 3);
  EXPECT_EQ(REGISTERS.AX, 1);
  EXPECT_EQ(REGISTERS.BX, 2);
}

// FAXDELETEALL with a queue the manager does not have, and FAXRECSTATE arming answering without a
// ring count, refuse at once: no call, INTRESULT as it was, the request words cleared.
TEST(QueueRequests, RefusalsClearTheRequestWordsWithoutACall) {
  struct Refusal {
    const char* call;
    std::function<LONG()> run;
    // Each refusal looks like the error the call would build from an AX of 0xFFFF: -1 as a signed
    // word, 255 where only the low byte is kept.
    LONG result;
  };
  // Queue 2 is still sent in the table above, so 3 is the first queue refused. FAXRECSTATE(1, 0)
  // is sent too: only a ring count left out is refused, not a count of zero.
  const std::vector<Refusal> refusals = {
      {"FAXDELETEALL(3)", [] { return FAXDELETEALL(3); }, -1},
      {"FAXDELETEALL(255)", [] { return FAXDELETEALL(255); }, -1},
      {"FAXRECSTATE(1)", [] { return FAXRECSTATE(1); }, 255},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.call);
    // The script is empty, so there is no step that a manager call could match.
    ScriptedManager manager({});
    // The segment words 9 to 12 expected below are marks set here; finding them again shows that
    // the refusal left those words alone.
    REGISTERS = testing::MarkedRegisters();
    INTRESULT = 77;
    EXPECT_EQ(refusal.run(), refusal.result);
    EXPECT_EQ(INTRESULT, 77);
    const Registers cleared{.AX = 0,
                            .BX = 0,
                            .CX = 0,
                            .DX = 0,
                            .Spare = {0, 0, 0, 0},
                            .ES = 9,
                            .CS = 10,
                            .SS = 11,
                            .DS = 12};
    // Comparing bytes covers the spare words in one check. It relies on Registers being 16-bit
    // words with no padding between them.
    EXPECT_EQ(std::memcmp(&REGISTERS, &cleared, sizeof cleared), 0)
        << "AX..DX and the four further words zero, the segment words kept";
  }
}

// A call that takes the caller's memory, with the function number its request must carry. Both
// buffer tests below run over the same list.
struct AreaCase {
  const char* call;
  BYTE function;
  std::function<LONG(std::span<std::byte>)> run;
};

const std::vector<AreaCase>& AreaCases() {
  static const std::vector<AreaCase> cases = {
      {"FAXCURRENTEVENT", 0x10, [](std::span<std::byte> b) { return FAXCURRENTEVENT(b); }},
      {"FAXGETEDB", 0x0E, [](std::span<std::byte> b) { return FAXGETEDB(b); }},
      {"FAXGETHWSTAT", 0x12, [](std::span<std::byte> b) { return FAXGETHWSTAT(b); }},
  };
  return cases;
}

// Plays a manager that writes as far as the address lets it. It fills whatever length DS:DX
// resolves to, so a length registered too large shows up as bytes changed outside the buffer.
void FillArea(Registers& r) {
  const std::span<std::byte> area = host::ResolveFar(r.DS, r.DX);
  std::fill(area.begin(), area.end(), std::byte{0xAA});
}

// The calls that hand the manager a caller's buffer register it with its real length for the
// call, so a manager writing through the far address reaches exactly the buffer and no further.
TEST(QueueRequests, BuffersReachTheManagerWithTheirRealLength) {
  // One guard byte lies on each side: the buffer covers indexes 1 to 5000, and indexes 0 and 5001
  // must stay zero.
  std::vector<std::byte> memory(5002);
  const std::span<std::byte> buffer = std::span(memory).subspan(1, 5000);
  for (const AreaCase& c : AreaCases()) {
    SCOPED_TRACE(c.call);
    // Wipes the marks of the previous wrapper, which would otherwise pass for writes by this one.
    std::fill(memory.begin(), memory.end(), std::byte{0});
    // The same address is passed twice, first with length 1 and then 5000, so a length remembered
    // from the first call would fail the second.
    ScriptedManager manager(
        {Step(c.function).Area(buffer.data(), 1).ReplyAx(0xFFFF).During(FillArea),
         Step(c.function).Area(buffer.data(), 5000).ReplyAx(0).During(FillArea)});
    EXPECT_EQ(c.run(buffer.first(1)), -1);
    // The manager's write reaches the caller even though the reply was an error.
    EXPECT_EQ(memory[1], std::byte{0xAA});
    EXPECT_EQ(memory[2], std::byte{0}) << "written past a 1-byte buffer";
    EXPECT_EQ(c.run(buffer), 0);
    EXPECT_EQ(manager.requests()[0].DS, manager.requests()[1].DS) << "same address, same DS:DX";
    EXPECT_EQ(manager.requests()[0].DX, manager.requests()[1].DX);
    EXPECT_EQ(memory.front(), std::byte{0}) << "written before the buffer";
    EXPECT_EQ(memory[5000], std::byte{0xAA});
    EXPECT_EQ(memory.back(), std::byte{0}) << "written past the buffer";
    // REGISTERS still holds the pair from the call, but the registration has ended with it, so the
    // old address resolves to nothing.
    EXPECT_TRUE(host::ResolveFar(REGISTERS.DS, REGISTERS.DX).empty())
        << "the buffer stays reachable after the call";
  }
}

// An empty buffer, with or without an address, still moves DS:DX, to a pair that names no
// memory, so the manager cannot reach an area that the host registered or an earlier call passed.
TEST(QueueRequests, EmptyBufferNamesNoMemory) {
  std::array<std::byte, 8> host_area{};
  const ULONG far = host::FarAddress(host_area.data(), host_area.size());
  for (const AreaCase& c : AreaCases()) {
    SCOPED_TRACE(c.call);
    // The second span is empty but carries the address of the host's area, the case where looking
    // up the address alone would find those 8 bytes.
    for (const std::span<std::byte> empty :
         {std::span<std::byte>{}, std::span(host_area).first(0)}) {
      // Points DS:DX at the host's area beforehand, so a wrapper that skipped its registers for an
      // empty buffer would hand that area over.
      GETSEGOFF(far);
      ScriptedManager manager({Step(c.function).During([](Registers& r) {
        EXPECT_TRUE(host::ResolveFar(r.DS, r.DX).empty()) << "DS:DX names memory";
        EXPECT_EQ(r.DX, 0);
      })});
      c.run(empty);
    }
    // Registering zero bytes at an address already in use must not shrink or drop the entry that
    // is there.
    EXPECT_EQ(host::ResolveFar(static_cast<USHORT>(far >> 16), 0).size(), host_area.size())
        << "the host's own area keeps its length";
  }
  // The area is a local array, so its registration has to end before the test returns.
  host::ReleaseFar(host_area.data());
}

// The new path reaches the manager as an 80-byte NUL-terminated text, registered for the call.
TEST(QueueRequests, MoveFileSendsThePathText) {
  struct MoveCase {
    LONG handle;
    std::string path;
    std::optional<LONG> file_number;
    USHORT bx, cx;
    std::string seen;  // the text at DS:DX, up to its NUL
  };
  const std::string long_path(100, 'p');
  // A file number left out goes as 1, while a given 0 stays 0. The 100-character path is cut to 79
  // so that the NUL still fits in 80 bytes, and trailing blanks are dropped.
  const std::vector<MoveCase> cases = {
      {7, "/in/a.fax", std::nullopt, 7, 1, "/in/a.fax"},
      {65543, long_path, 70000, 7, 0x1170, long_path.substr(0, 79)},
      {-1, "", 0, 0xFFFF, 0, ""},
      {3, "b.fax   ", 2, 3, 2, "b.fax"},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.path);
    std::string seen;
    std::size_t length = 0;
    // The text is copied out during the call, because its registration lasts only that long.
    ScriptedManager manager({Step(0x14).Bx(c.bx).Cx(c.cx).ReplyAx(0xFFFE).During([&](Registers& r) {
      const std::span<std::byte> area = host::ResolveFar(r.DS, r.DX);
      length = area.size();
      const auto* text = reinterpret_cast<const char*>(area.data());
      seen.assign(text, strnlen(text, area.size()));
    })});
    EXPECT_EQ(FAXMOVEFILE(c.handle, c.path, c.file_number), -2);
    // The area has the same size for every path, the empty one included.
    EXPECT_EQ(length, 80u);
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace casfax
