// Interrupt vectors: a table of handlers, one per vector number.
#include <array>
#include <utility>

#include "casfax_host.h"

namespace casfax::host {
namespace {

std::array<InterruptHandler, 256>& Vectors() {
  static std::array<InterruptHandler, 256> vectors;
  return vectors;
}

}  // namespace

InterruptHandler SetInterruptVector(USHORT vector, InterruptHandler handler) {
  // Only the low byte picks the slot, so 0x121 and 0x21 share one. The previous handler goes back
  // to the caller.
  return std::exchange(Vectors()[vector & 0xFF], std::move(handler));
}

USHORT CallInterrupt(USHORT vector, Registers& registers) {
  const InterruptHandler& handler = Vectors()[vector & 0xFF];
  if (!handler) return 0;
  // The handler works on a copy: changes outside AX, BX, CX and DX are dropped.
  Registers loaded = registers;
  const USHORT result = handler(loaded);
  registers.AX = loaded.AX;
  registers.BX = loaded.BX;
  registers.CX = loaded.CX;
  registers.DX = loaded.DX;
  return result;
}

}  // namespace casfax::host
