/*
 * Wraps socket addresses and a non-blocking datagram socket, so that callers never handle raw
 * sockaddr structures. An address keeps its family, port and bytes in network order inside one
 * sockaddr_storage, and the accessors choose the IPv4 or IPv6 view by family. Opening a socket
 * fixes its family from the local address, sizes the receive buffer, binds, then reads back the
 * address really bound. Sending and draining use that descriptor without waiting, and each
 * received datagram is paired with its sender's address so that the caller can compare it with the
 * one it expects.
 */
#include "lines/sip/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace casfax::line::sip {

// Tries IPv4 first, then IPv6; both pointers view the same storage, and the family and length are
// set only once a form has matched.
std::optional<UdpAddress> UdpAddress::Parse(std::string_view host, std::uint16_t port) {
  const std::string text(host);
  UdpAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage_);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage_);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length_ = sizeof(sockaddr_in);
    return address;
  }
  // Clears the storage so the IPv6 attempt starts from zeros, which leaves its flow label and
  // scope id at zero.
  address.storage_ = {};
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length_ = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

UdpAddress UdpAddress::FromSockaddr(const sockaddr_storage& storage, socklen_t length) {
  UdpAddress address;
  address.storage_ = storage;
  // The kernel reports the full address length even when it had to cut the address to fit, so the
  // length is held to what the storage contains.
  address.length_ = std::min<socklen_t>(length, sizeof(storage));
  return address;
}

std::string UdpAddress::host() const {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw =
      ipv6()
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr)
          : &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr;
  // An address never filled in has no family inet_ntop knows, so it gives an empty string.
  if (inet_ntop(storage_.ss_family, raw, text.data(), text.size()) == nullptr) return {};
  return text.data();
}

std::uint16_t UdpAddress::port() const {
  return ntohs(ipv6() ? reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port
                      : reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

bool operator==(const UdpAddress& a, const UdpAddress& b) {
  if (a.storage_.ss_family != b.storage_.ss_family || a.port() != b.port()) return false;
  if (a.ipv6()) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage_)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b.storage_)->sin6_addr,
                       sizeof(in6_addr)) == 0;
  }
  return reinterpret_cast<const sockaddr_in*>(&a.storage_)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in*>(&b.storage_)->sin_addr.s_addr;
}

std::optional<UdpSocket> UdpSocket::Open(const UdpAddress& local, std::string& error) {
  const int family = local.ipv6() ? AF_INET6 : AF_INET;
  os::Fd owned(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!owned) {
    error = std::string("cannot open a UDP socket: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Taken before the move, which hands ownership to the socket object while the setup below still
  // needs the number.
  const int fd = owned.get();
  UdpSocket opened(std::move(owned), local);
  // Past the system's cap only a privileged process can go; either way the buffer granted is
  // read back and reported.
  const int wanted = kReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) != 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
  }
  socklen_t size = sizeof(opened.receive_buffer_);
  (void)getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opened.receive_buffer_, &size);
  if (bind(fd, local.get(), local.length()) != 0) {
    error = "cannot bind UDP " + local.host() + ":" + std::to_string(local.port()) + ": " +
            std::strerror(errno);
    return std::nullopt;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof(bound);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0) {
    error = std::string("cannot read the bound UDP address: ") + std::strerror(errno);
    return std::nullopt;
  }
  // With port 0 the kernel has just picked the port, so the requested address is replaced by the
  // bound one.
  opened.local_ = UdpAddress::FromSockaddr(bound, bound_length);
  return opened;
}

bool UdpSocket::SendTo(Bytes datagram, const UdpAddress& to) {
  ssize_t sent = 0;
  do {
    sent = sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, to.get(), to.length());
  } while (sent < 0 && errno == EINTR);
  // A full send buffer also ends here as false, since the socket does not block; only an
  // interrupted call is retried.
  return sent == static_cast<ssize_t>(datagram.size());
}

std::size_t UdpSocket::Drain(const OnDatagram& on_datagram) {
  // One byte more than any datagram handled: a longer one shows up as truncated and is dropped.
  std::array<std::uint8_t, kMaxIfpBytes + 1> buffer;
  std::size_t read = 0;
  while (read < kMaxDrain) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    const ssize_t got = recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: nothing more waiting; anything else ends this drain too
    }
    // Counted before the size check, so oversized datagrams use up the kMaxDrain allowance and
    // appear in the result too.
    ++read;
    if (static_cast<std::size_t>(got) > kMaxIfpBytes) continue;
    // An empty datagram (got is 0) is handed over as well. The buffer is reused for the next one.
    on_datagram(Bytes(buffer.data(), static_cast<std::size_t>(got)),
                UdpAddress::FromSockaddr(from, from_length));
  }
  return read;
}

}  // namespace casfax::line::sip
