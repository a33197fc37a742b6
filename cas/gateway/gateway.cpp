// The register block, the variables beside it, and the manager call sequence.
#include "cas/gateway/gateway.h"

#include <atomic>
#include <cstring>

#include "casfax_host.h"

namespace casfax {

Registers REGISTERS{};
USHORT FAXINT = 0x002F;
USHORT MULTINUM = 0x00CB;
LONG INTRESULT = 0;
ULONG UADDRESS = 0;
USHORT SEGMENT = 0;
USHORT OFFSET = 0;

void GETSEGOFF(ULONG address) {
  REGISTERS.DX = static_cast<USHORT>(address & 0xFFFF);
  REGISTERS.DS = static_cast<USHORT>(address >> 16);
}

BYTE FAXINSTALLED() {
  const Registers& reply = gateway::Call({.function = gateway::kInstalled});
  return gateway::LowByte(reply.AX) == 0xFF ? 1 : 0;
}

namespace gateway {

// Two halves of eight bytes, kept apart so that the compiler does not merge them: the interrupt
// service saves the four further words as one eight-byte load right afterwards, and that load
// forwards only from a store of the same bytes.
void ClearRequest() {
  static_assert(offsetof(Registers, Spare) == 8 && offsetof(Registers, ES) == 16);
  auto* block = reinterpret_cast<unsigned char*>(&REGISTERS);
  std::memset(block, 0, 8);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memset(block + 8, 0, 8);
}

namespace {

// Steps after the fields are stored: AL and AH, the interrupt, INTRESULT.
const Registers& Issue(Function function) {
  REGISTERS.AX = Word(LowByte(MULTINUM), function);
  INTRESULT = static_cast<LONG>(host::CallInterrupt(FAXINT, REGISTERS));
  return REGISTERS;
}

}  // namespace

const Registers& Call(const Request& request) {
  ClearRequest();
  REGISTERS.BX = request.bx;
  REGISTERS.CX = request.cx;
  REGISTERS.DX = request.dx;
  if (request.address == nullptr) return Issue(request.function);
  const host::ScopedFarAddress area(request.address, request.length);
  GETSEGOFF(area.address());
  return Issue(request.function);
}

}  // namespace gateway
}  // namespace casfax
