// One end of a T.38 fax call over UDPTL: a spandsp T.38 terminal, the UDP socket its packets go
// through, and the 20 ms tick that drives both. The T.30 side (files, idents, phase handlers) is
// set up by whoever runs the fax, through t30(), exactly as over audio.
#ifndef CASFAX_LINES_SIP_T38_ENDPOINT_H_
#define CASFAX_LINES_SIP_T38_ENDPOINT_H_

#include <spandsp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lines/sip/sdp.h"
#include "lines/sip/udp.h"
#include "lines/sip/udptl.h"

namespace casfax::line::sip {

struct T38EndpointStats {
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  std::uint64_t send_failures = 0;      // refused by the kernel (lost, as on a network)
  std::uint64_t foreign_datagrams = 0;  // from an address other than the far end's, ignored
  std::uint64_t malformed = 0;          // not UDPTL, ignored
  std::uint64_t lost = 0;               // IFPs the far end sent that never arrived
  std::uint64_t recovered = 0;          // IFPs rebuilt from redundant copies
};

class T38Endpoint {
 public:
  static constexpr int kTickSamples = 160;  // 20 ms at 8000 samples a second
  static constexpr int kTickMilliseconds = 20;

  // A terminal for the calling or the answering end, with its UDPTL socket bound to `local`
  // (port 0: a free one). Nullptr with `error` set when the socket or the terminal cannot be
  // made.
  static std::unique_ptr<T38Endpoint> Open(bool calling, const T38Parameters& parameters,
                                           const UdpAddress& local, std::string& error);
  ~T38Endpoint();
  T38Endpoint(const T38Endpoint&) = delete;
  T38Endpoint& operator=(const T38Endpoint&) = delete;

  // The terminal's T.30 engine: configure it before the first tick.
  t30_state_t* t30() const;
  // Where this end's UDPTL listens: what its SDP announces.
  const UdpAddress& local() const { return socket_.local(); }
  // The descriptor to wait on between ticks.
  int fd() const { return socket_.fd(); }

  // The far end's UDPTL address (from its SDP). Datagrams from any other address are ignored;
  // until it is set nothing is sent.
  void SetPeer(const UdpAddress& peer) { peer_ = peer; }

  // One 20 ms step: every datagram waiting is read and its IFPs handed to the terminal, then the
  // terminal's time moves on by kTickSamples and what it has to say goes out.
  void Tick();

  const T38EndpointStats& stats() const { return stats_; }

 private:
  T38Endpoint(UdpSocket socket, const T38Parameters& parameters);
  static int SendPacket(t38_core_state_t*, void* user_data, const std::uint8_t* buffer, int length,
                        int count);

  UdpSocket socket_;
  UdptlSender sender_;
  UdptlReceiver receiver_;
  std::optional<UdpAddress> peer_;
  t38_terminal_state_t* terminal_ = nullptr;
  T38EndpointStats stats_;
};

}  // namespace casfax::line::sip

#endif  // CASFAX_LINES_SIP_T38_ENDPOINT_H_
