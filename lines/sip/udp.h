// A UDP endpoint for the media of a call: one non-blocking socket, a receive buffer large enough
// for an unpaced far end's bursts, and a drain that empties it on every tick.
#ifndef CASFAX_LINES_SIP_UDP_H_
#define CASFAX_LINES_SIP_UDP_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lines/sip/udptl.h"
#include "os/fd.h"

namespace casfax::line::sip {

// A numeric IPv4 or IPv6 address and a port. Names are never looked up here: a media address
// comes from an SDP or a configuration as digits.
class UdpAddress {
 public:
  UdpAddress() = default;
  // nullopt for anything that is not a numeric address ("127.0.0.1", "::1").
  static std::optional<UdpAddress> Parse(std::string_view host, std::uint16_t port);
  static UdpAddress FromSockaddr(const sockaddr_storage& storage, socklen_t length);

  std::string host() const;
  std::uint16_t port() const;
  bool ipv6() const { return storage_.ss_family == AF_INET6; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const { return length_; }

  friend bool operator==(const UdpAddress& a, const UdpAddress& b);

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

class UdpSocket {
 public:
  // What the kernel is asked to buffer for reception: an unpaced far end sends a page's worth
  // of datagrams at once, which the default buffer (about 200 KiB) drops.
  static constexpr int kReceiveBuffer = 4 << 20;
  // The most datagrams one Drain reads, so one tick cannot be held by a flood.
  static constexpr std::size_t kMaxDrain = 4096;

  // A non-blocking socket bound to `local` (port 0: a free port); nullopt with `error` set when
  // the socket cannot be made or bound.
  static std::optional<UdpSocket> Open(const UdpAddress& local, std::string& error);

  int fd() const { return fd_.get(); }
  const UdpAddress& local() const { return local_; }
  // What the kernel granted of kReceiveBuffer (it may cap the request).
  int receive_buffer() const { return receive_buffer_; }

  // Sends one datagram; false when the kernel refused it (the datagram is lost, as on a network).
  bool SendTo(Bytes datagram, const UdpAddress& to);

  // Reads the datagrams waiting (at most kMaxDrain), each handed over with where it came from;
  // returns how many were read.
  using OnDatagram = std::function<void(Bytes datagram, const UdpAddress& from)>;
  std::size_t Drain(const OnDatagram& on_datagram);

 private:
  UdpSocket(os::Fd fd, UdpAddress local) : fd_(std::move(fd)), local_(local) {}

  os::Fd fd_;
  UdpAddress local_;
  int receive_buffer_ = 0;
};

}  // namespace casfax::line::sip

#endif  // CASFAX_LINES_SIP_UDP_H_
