// libFuzzer target for the UDPTL parser and receiver: every datagram is parsed or refused, the
// spans a parse gives stay inside the datagram, and a receiver fed a stream of datagrams delivers
// only bytes it was given.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lines/sip/udptl.h"

namespace {

bool Inside(casfax::line::sip::Bytes part, const std::uint8_t* data, std::size_t size) {
  return part.empty() || (part.data() >= data && part.data() + part.size() <= data + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace casfax::line::sip;
  if (const auto packet = ParseUdptl(Bytes(data, size))) {
    if (packet->primary.empty() || !Inside(packet->primary, data, size)) __builtin_trap();
    for (int i = 0; i < packet->secondary_count; ++i) {
      if (packet->secondary[i].empty() || !Inside(packet->secondary[i], data, size)) {
        __builtin_trap();
      }
    }
  }
  // The same bytes as a stream: each datagram is a length byte and that many bytes after it.
  UdptlReceiver receiver;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
    const Bytes datagram(data + at + 1, length);
    receiver.Receive(datagram, [&](std::uint16_t, Bytes ifp) {
      if (ifp.empty() || !Inside(ifp, datagram.data(), datagram.size())) __builtin_trap();
    });
    at += 1 + length;
  }
  return 0;
}
