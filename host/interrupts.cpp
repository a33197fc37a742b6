// Interrupt vectors: a table of handlers, one per vector number.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

#include "casfax_host.h"

namespace casfax::host {
namespace {

std::array<InterruptHandler, 256>& Vectors() {
  static std::array<InterruptHandler, 256> vectors;
  return vectors;
}

// The words a handler may not change: the four further words, then the segment block. Each half
// is saved on its own, as the caller stored it (see CallInterrupt).
constexpr std::size_t kSpareOffset = offsetof(Registers, Spare);
constexpr std::size_t kSegmentOffset = offsetof(Registers, ES);
constexpr std::size_t kHalf = 8;
static_assert(kSegmentOffset - kSpareOffset == kHalf &&
              sizeof(Registers) - kSegmentOffset == kHalf);

}  // namespace

InterruptHandler SetInterruptVector(USHORT vector, InterruptHandler handler) {
  return std::exchange(Vectors()[vector & 0xFF], std::move(handler));
}

// The handler works on the block itself, and every word but AX..DX is put back afterwards: what
// handing it a copy and copying AX..DX back would do, without copying the words a caller has
// just stored one by one (loading those as one wide copy stalls on store forwarding).
USHORT CallInterrupt(USHORT vector, Registers& registers) {
  const InterruptHandler& handler = Vectors()[vector & 0xFF];
  if (!handler) return 0;
  auto* block = reinterpret_cast<unsigned char*>(&registers);
  unsigned char spare[kHalf];
  unsigned char segments[kHalf];
  std::memcpy(spare, block + kSpareOffset, kHalf);
  std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the two halves apart
  std::memcpy(segments, block + kSegmentOffset, kHalf);
  const USHORT result = handler(registers);
  std::memcpy(block + kSpareOffset, spare, kHalf);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(block + kSegmentOffset, segments, kHalf);
  return result;
}

}  // namespace casfax::host
