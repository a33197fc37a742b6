// The one manager call sequence. Every wrapper that reaches the manager describes its request
// (function number, BX, CX, DX, and the memory DS:DX points at) and hands it to Call, which is
// the library's only caller of host::CallInterrupt.
#ifndef CASFAX_CAS_GATEWAY_GATEWAY_H_
#define CASFAX_CAS_GATEWAY_GATEWAY_H_

#include <cstddef>

#include "casfax.h"

namespace casfax::gateway {

// Manager function numbers, as AL carries them.
enum Function : BYTE {
  kInstalled = 0x00,
  kSubmitTask = 0x01,
  kAbortCurrent = 0x02,
  kFindFirst = 0x05,
  kFindNext = 0x06,
  kOpenFile = 0x07,
  kDeleteFile = 0x08,
  kDeleteAll = 0x09,
  kGetEventDate = 0x0A,
  kSetEventDate = 0x0B,
  kGetEventTime = 0x0C,
  kSetEventTime = 0x0D,
  kGetExternalData = 0x0E,
  kReceiveState = 0x0F,
  kCurrentEvent = 0x10,
  kQueueStatus = 0x11,
  kHardwareStatus = 0x12,
  kDiagnostics = 0x13,
  kMoveFile = 0x14,
  kSubmitSingle = 0x15,
  kUnload = 0x16,
  kSetCoverStatus = 0x17,
};

// An unload request carries this key in BX, CX and DX; a manager refuses any other.
constexpr bool IsUnloadKey(const Registers& r) {
  return r.BX == 0x1234 && r.CX == 0x5678 && r.DX == 0x9ABC;
}

constexpr USHORT Word(BYTE high, BYTE low) { return static_cast<USHORT>(high << 8 | low); }
constexpr BYTE LowByte(USHORT word) { return static_cast<BYTE>(word & 0xFF); }
constexpr BYTE HighByte(USHORT word) { return static_cast<BYTE>(word >> 8); }
constexpr USHORT Low16(LONG value) { return static_cast<USHORT>(value & 0xFFFF); }

struct Request {
  Function function;
  USHORT bx = 0;
  USHORT cx = 0;
  USHORT dx = 0;  // replaced by the offset when address is set
  // Memory the manager reaches at DS:DX, registered as a far address for this call only.
  void* address = nullptr;
  std::size_t length = 0;
};

// Clears AX, BX, CX, DX and the four words after them; the segment block keeps its words.
void ClearRequest();

// The manager call: clears the request words, stores the fields, points DS:DX at the address
// (GETSEGOFF), sets AL to the function and AH to the low byte of MULTINUM, issues FAXINT, and
// stores the service's return value in INTRESULT. Returns REGISTERS, holding the reply.
const Registers& Call(const Request& request);

// The reply AX as a signed word.
constexpr SHORT Ax(const Registers& reply) { return static_cast<SHORT>(reply.AX); }
// AX when the reply is an error (negative AX), else BX: the result of find and open.
constexpr SHORT AxOrBx(const Registers& reply) {
  return Ax(reply) < 0 ? Ax(reply) : static_cast<SHORT>(reply.BX);
}

}  // namespace casfax::gateway

#endif  // CASFAX_CAS_GATEWAY_GATEWAY_H_
