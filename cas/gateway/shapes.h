// The request shapes that many wrappers share, and the result they most often build. A wrapper
// picks the shape of its fields, adds its function number, and hands the request to Call; the
// low 16 bits of a LONG argument and the defaults of omitted arguments are taken here once.
#ifndef CASFAX_CAS_GATEWAY_SHAPES_H_
#define CASFAX_CAS_GATEWAY_SHAPES_H_

#include <cstddef>
#include <optional>
#include <span>

#include "cas/gateway/gateway.h"

namespace casfax::gateway {

// DL = a byte argument such as a queue selector or a mode (0 when omitted), DH = dh.
inline Request DxRequest(Function function, std::optional<BYTE> dl, BYTE dh = 0) {
  Request request{function};
  request.dx = Word(dh, dl.value_or(0));
  return request;
}

// BX = low 16 bits of an event handle, DL = queue (0 when omitted).
inline Request EventRequest(Function function, LONG handle, std::optional<BYTE> queue) {
  Request request = DxRequest(function, queue);
  request.bx = Low16(handle);
  return request;
}

// An event's file: BX = handle, CX = low 16 bits of the file number (default when omitted),
// DL = queue.
inline Request EventFileRequest(Function function, LONG handle, std::optional<BYTE> queue,
                                std::optional<LONG> file_number, LONG default_file) {
  Request request = EventRequest(function, handle, queue);
  request.cx = Low16(file_number.value_or(default_file));
  return request;
}

// DS:DX at memory the manager reads or fills, registered with its real length for the call, so
// the manager can never reach past it. An area without an address (an empty span) still points
// DS:DX at an area of length 0, which resolves to no memory at all, rather than leaving DS:DX
// naming whatever the last call passed.
inline Request AreaRequest(Function function, void* start, std::size_t length) {
  static std::byte no_memory;
  Request request{function};
  request.address = start != nullptr ? start : &no_memory;
  request.length = start != nullptr ? length : 0;
  return request;
}

inline Request AreaRequest(Function function, std::span<std::byte> area) {
  return AreaRequest(function, area.data(), area.size());
}

// The reply AX sign-extended to a LONG.
constexpr LONG AxLong(const Registers& reply) { return Ax(reply); }

}  // namespace casfax::gateway

#endif  // CASFAX_CAS_GATEWAY_SHAPES_H_
