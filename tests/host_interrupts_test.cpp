// Interrupt vectors and far addresses of the host runtime.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "casfax_host.h"

namespace casfax::host {
namespace {

// Checks two tables of the host runtime: interrupt handlers by number, and far addresses that
// stand for host memory as a segment and an offset. Handlers go in through SetInterruptVector and
// run through CallInterrupt on a register block; areas go in through FarAddress or
// ScopedFarAddress, are looked up with ResolveFar and leave through ReleaseFar. Both tables keep
// their contents between calls and tests, so each test clears what it registered. The full-table
// test relies on this, as it needs every slot free at its start.
Registers Loaded() {
  Registers r{};
  r.AX = 0x1111;
  r.BX = 0x2222;
  r.CX = 0x3333;
  r.DX = 0x4444;
  // Gives the spare words 0x5550 to 0x5553, all different from the named registers, so a lost or
  // swapped word shows in the memcmp checks.
  for (std::size_t i = 0; i < 4; ++i) r.Spare[i] = static_cast<USHORT>(0x5550 + i);
  r.ES = 0x6666;
  r.DS = 0x7777;
  return r;
}

TEST(HostInterrupts, HandlerSeesTheWholeBlockAndOnlyAxToDxComeBack) {
  Registers seen{};
  SetInterruptVector(0x2F, [&seen](Registers& r) -> USHORT {
    // Copied before the scribbling below, so `seen` holds the block as it was handed over.
    seen = r;
    std::memset(&r, 0xEE, sizeof r);  // scribbles over every word
    r.AX = 0xA0A0;
    r.BX = 0xB0B0;
    r.CX = 0xC0C0;
    r.DX = 0xD0D0;
    return 0x1234;
  });
  Registers block = Loaded();
  EXPECT_EQ(CallInterrupt(0x2F, block), 0x1234);
  const Registers loaded = Loaded();
  EXPECT_EQ(std::memcmp(&seen, &loaded, sizeof seen), 0);
  // The handler overwrote the other words with 0xEEEE, yet the caller's block must still hold the
  // loaded ES, DS and Spare values.
  Registers want = Loaded();
  want.AX = 0xA0A0;
  want.BX = 0xB0B0;
  want.CX = 0xC0C0;
  want.DX = 0xD0D0;
  EXPECT_EQ(std::memcmp(&block, &want, sizeof block), 0);
  // The handler refers to the local `seen`, so it must leave the table before this test returns.
  // The next user of 0x2F also expects the vector to be empty.
  SetInterruptVector(0x2F, {});
}

TEST(HostInterrupts, AnEmptyVectorLeavesTheBlockAndAnswersZero) {
  Registers block = Loaded();
  EXPECT_EQ(CallInterrupt(0x60, block), 0);
  const Registers loaded = Loaded();
  EXPECT_EQ(std::memcmp(&block, &loaded, sizeof block), 0);
}

TEST(HostInterrupts, SetInterruptVectorHandsBackThePreviousHandler) {
  EXPECT_FALSE(SetInterruptVector(0x2F, [](Registers&) -> USHORT { return 1; }));
  InterruptHandler first = SetInterruptVector(0x2F, [](Registers&) -> USHORT { return 2; });
  ASSERT_TRUE(first);
  Registers block{};
  // A replaced handler belongs to the caller and still works, although the vector now runs the
  // second one.
  EXPECT_EQ(first(block), 1);
  EXPECT_EQ(CallInterrupt(0x2F, block), 2);
  EXPECT_EQ(CallInterrupt(0x2E, block), 0);  // vectors are separate
  InterruptHandler second = SetInterruptVector(0x2F, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second(block), 2);
  EXPECT_EQ(CallInterrupt(0x2F, block), 0);
}

// ---------------------------------------------------------------------------------------------
// Far addresses.

USHORT SegmentOf(ULONG far) { return static_cast<USHORT>(far >> 16); }

TEST(HostFar, SameStartGetsTheSameFarAddressAcrossCycles) {
  std::array<std::byte, 64> area{};
  const ULONG far = FarAddress(area.data(), area.size());
  ASSERT_NE(far, 0u);
  EXPECT_EQ(far & 0xFFFF, 0u);
  EXPECT_NE(SegmentOf(far), 0);  // DS as the gateway clears it names nothing
  // Nothing else is registered between release and return, so the address must repeat. A freed
  // segment can go to another start, as the full-table test shows.
  for (int cycle = 0; cycle < 3; ++cycle) {
    ReleaseFar(area.data());
    EXPECT_EQ(FarAddress(area.data(), area.size()), far);
  }
  EXPECT_NE(FarAddress(area.data() + 1, 10), far);  // another start, another area
  ReleaseFar(area.data() + 1);
  ReleaseFar(area.data());
}

TEST(HostFar, ResolveFarServesTheAreaFromTheOffsetToItsEnd) {
  std::array<std::byte, 100> area{};
  // Registers 40 of the 100 bytes, so the limits below come from the registered length and not
  // from the array.
  const ULONG far = FarAddress(area.data(), 40);
  const USHORT segment = SegmentOf(far);
  const struct {
    USHORT offset;
    std::size_t size;  // 0: resolves to nothing
  } cases[] = {{0, 40}, {1, 39}, {39, 1}, {40, 0}, {41, 0}, {0xFFFF, 0}};
  // The span covers what is left behind the offset: 40 - 1 = 39 bytes at offset 1, one at 39, and
  // nothing from 40 on.
  for (const auto& c : cases) {
    const auto span = ResolveFar(segment, c.offset);
    EXPECT_EQ(span.size(), c.size) << c.offset;
    if (c.size != 0) {
      EXPECT_EQ(span.data(), area.data() + c.offset);
    }
  }
  // Registering the start again only changes the length.
  EXPECT_EQ(FarAddress(area.data(), 100), far);
  EXPECT_EQ(ResolveFar(segment, 50).size(), 50u);
  EXPECT_EQ(FarAddress(area.data(), 10), far);
  // With the length cut to 10, offset 10 is already the end.
  EXPECT_TRUE(ResolveFar(segment, 10).empty());

  ReleaseFar(area.data());
  EXPECT_TRUE(ResolveFar(segment, 0).empty());
  ReleaseFar(area.data());  // releasing twice is harmless
  EXPECT_TRUE(ResolveFar(0, 0).empty());
  EXPECT_TRUE(ResolveFar(0xFFFF, 0).empty());
  EXPECT_EQ(FarAddress(nullptr, 10), 0u);
}

TEST(HostFar, ScopedFarAddressKeepsAnExistingEntryAndItsLength) {
  std::array<std::byte, 32> area{};
  const ULONG far = FarAddress(area.data(), 8);
  {
    ScopedFarAddress scoped(area.data(), 32);
    EXPECT_EQ(scoped.address(), far);
    EXPECT_EQ(ResolveFar(SegmentOf(far), 0).size(), 32u);
  }
  EXPECT_EQ(ResolveFar(SegmentOf(far), 0).size(), 8u);  // still there, old length back
  ReleaseFar(area.data());

  // Declared outside the block because the address is looked up again after the guard has gone.
  ULONG scoped_far = 0;
  {
    ScopedFarAddress scoped(area.data(), 16);
    scoped_far = scoped.address();
    EXPECT_EQ(ResolveFar(SegmentOf(scoped_far), 0).size(), 16u);
  }
  EXPECT_TRUE(ResolveFar(SegmentOf(scoped_far), 0).empty());  // made by the guard, gone with it
}

TEST(HostFar, AFullTableAnswersZeroAndRecovers) {
  // Each byte is an area of its own, with one more than the table holds. The vector is never
  // resized, so the registered pointers stay valid.
  std::vector<std::byte> areas(kFarSlots + 1);
  std::vector<ULONG> fars;
  for (std::size_t i = 0; i < kFarSlots; ++i) {
    fars.push_back(FarAddress(&areas[i], 1));
    ASSERT_NE(fars.back(), 0u) << i;
  }
  // Sorts a copy, because fars[i] has to keep matching areas[i] for the checks below.
  std::vector<ULONG> sorted = fars;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());  // all distinct

  std::byte* extra = &areas[kFarSlots];
  EXPECT_EQ(FarAddress(extra, 1), 0u);
  {
    // A guard that got no slot has nothing to undo; the loop after it confirms that its end
    // removed no other entry.
    ScopedFarAddress scoped(extra, 1);
    EXPECT_EQ(scoped.address(), 0u);
  }
  // Every area already in the table still resolves; the table answers again once one leaves.
  for (std::size_t i = 0; i < kFarSlots; ++i) {
    ASSERT_EQ(ResolveFar(SegmentOf(fars[i]), 0).data(), &areas[i]) << i;
  }
  ReleaseFar(&areas[7]);
  const ULONG far = FarAddress(extra, 1);
  // Only the segment of areas[7] is free, so the new area must get exactly that address.
  EXPECT_EQ(far, fars[7]);
  EXPECT_EQ(ResolveFar(SegmentOf(far), 0).data(), extra);
  ReleaseFar(extra);
  // Includes areas[7], which was released before; a second release does nothing.
  for (std::size_t i = 0; i < kFarSlots; ++i) ReleaseFar(&areas[i]);
}

}  // namespace
}  // namespace casfax::host
