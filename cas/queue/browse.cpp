// Queue browsing and status: walking a queue, the event in progress, and a queue's counters.
// Each is one manager call; the library keeps no position of a walk, the manager does.
#include <optional>
#include <span>

#include "cas/gateway/shapes.h"
#include "casfax.h"

namespace casfax {

SHORT FAXFINDFIRST(std::optional<LONG> status, std::optional<BYTE> direction,
                   std::optional<BYTE> queue) {
  gateway::Request request = gateway::DxRequest(gateway::kFindFirst, queue, direction.value_or(0));
  request.cx = gateway::Low16(status.value_or(0xFFFF));
  return gateway::AxOrBx(gateway::Call(request));
}

SHORT FAXFINDNEXT(std::optional<BYTE> queue) {
  return gateway::AxOrBx(gateway::Call(gateway::DxRequest(gateway::kFindNext, queue)));
}

SHORT FAXCURRENTEVENT(std::span<std::byte> buffer) {
  return gateway::Ax(gateway::Call(gateway::AreaRequest(gateway::kCurrentEvent, buffer)));
}

LONG FAXQSTATUS(std::optional<BYTE> queue, std::optional<BYTE> item) {
  const Registers& reply = gateway::Call(gateway::DxRequest(gateway::kQueueStatus, queue));
  switch (item.value_or(1)) {
    case 1:
      return static_cast<SHORT>(reply.AX);
    case 2:
      return static_cast<SHORT>(reply.BX);
    case 3:
      return static_cast<SHORT>(reply.CX);
    default:
      return 0;  // no word answers to any other item
  }
}

}  // namespace casfax
