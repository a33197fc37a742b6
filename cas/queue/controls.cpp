// The manager's own controls: abort, receive state, diagnostics, the external data block, the
// hardware status and an event's cover page status. Each is one manager call, except that the
// receive state refuses to arm answering without a ring count.
#include <optional>
#include <span>

#include "cas/gateway/shapes.h"
#include "casfax.h"

namespace casfax {

namespace {
constexpr BYTE kAnswerMode = 1;
constexpr BYTE kNoRingCount = 255;
}  // namespace

LONG FAXABORTCEVENT() {
  return gateway::AxLong(gateway::Call(gateway::Request{gateway::kAbortCurrent}));
}

LONG FAXGETEDB(std::span<std::byte> buffer) {
  return gateway::AxLong(gateway::Call(gateway::AreaRequest(gateway::kGetExternalData, buffer)));
}

BYTE FAXRECSTATE(BYTE mode, std::optional<BYTE> rings) {
  if (mode == kAnswerMode && !rings) {
    // The refusal leaves the request words cleared, as a call would have started.
    gateway::ClearRequest();
    return kNoRingCount;
  }
  const Registers& reply = gateway::Call(gateway::DxRequest(gateway::kReceiveState, rings, mode));
  return gateway::LowByte(reply.AX);
}

LONG FAXGETHWSTAT(std::span<std::byte> buffer) {
  return gateway::AxLong(gateway::Call(gateway::AreaRequest(gateway::kHardwareStatus, buffer)));
}

LONG FAXDIAGS(std::optional<BYTE> mode) {
  return gateway::AxLong(gateway::Call(gateway::DxRequest(gateway::kDiagnostics, mode)));
}

LONG FAXSETCVRSTAT(LONG handle, std::optional<BYTE> coverStatus) {
  gateway::Request request{gateway::kSetCoverStatus};
  request.bx = gateway::Low16(handle);
  request.cx = coverStatus.value_or(0);
  return gateway::AxLong(gateway::Call(request));
}

}  // namespace casfax
