#include "managers/hylafax/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace casfax::manager::hylafax {
namespace {

Status SystemFault(Fault fault, const std::string& what, int error) {
  return {fault, 0, what + ": " + strerror(error)};
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Rounded up, so that a wait never returns just before its deadline and spins.
  return static_cast<int>(
      std::clamp<std::chrono::milliseconds::rep>(left.count() + 1, 0, 24 * 3600 * 1000));
}

// A non-blocking TCP socket connected to `address`, or the reason there is none.
Result<int> ConnectTo(const sockaddr* address, socklen_t length, Clock::time_point deadline) {
  int fd = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return SystemFault(Fault::kUnreachable, "socket", errno);
  auto fail = [fd](Status status) {
    close(fd);
    return status;
  };
  if (connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return fail(SystemFault(Fault::kUnreachable, "connect", errno));
    pollfd wanted{fd, POLLOUT, 0};
    while (true) {
      int ready = poll(&wanted, 1, MillisecondsLeft(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return fail(SystemFault(Fault::kUnreachable, "poll", errno));
      if (ready == 0) return fail({Fault::kTimedOut, 0, "no answer to the connection attempt"});
      break;
    }
    int error = 0;
    socklen_t error_length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) != 0) error = errno;
    if (error != 0) return fail(SystemFault(Fault::kUnreachable, "connect", error));
  }
  int on = 1;
  // Commands and replies are short lines, each awaited before the next: no batching.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

Connection::~Connection() { Close(); }

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      peer_(other.peer_),
      peer_length_(other.peer_length_),
      pending_(std::move(other.pending_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    peer_ = other.peer_;
    peer_length_ = other.peer_length_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

Result<Connection> Connection::Open(const std::string& host, int port, Clock::time_point deadline) {
  if (port < 1 || port > 65535) return Status{Fault::kBadArgument, 0, "bad port"};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (error != 0) {
    return Status{Fault::kUnreachable, 0, "cannot resolve " + host + ": " + gai_strerror(error)};
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  Status last{Fault::kUnreachable, 0, "no address for " + host};
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    Result<int> fd = ConnectTo(address->ai_addr, address->ai_addrlen, deadline);
    if (fd.ok()) {
      Connection connection(fd.value());
      std::memcpy(&connection.peer_, address->ai_addr, address->ai_addrlen);
      connection.peer_length_ = address->ai_addrlen;
      return connection;
    }
    last = fd.status();
    if (last.fault == Fault::kTimedOut) break;
  }
  last.text = host + ":" + service + ": " + last.text;
  return last;
}

Result<Connection> Connection::OpenBeside(const Connection& peer, int port,
                                          Clock::time_point deadline) {
  if (port < 1 || port > 65535) return Status{Fault::kProtocol, 0, "bad data port"};
  sockaddr_storage address = peer.peer_;
  if (address.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<uint16_t>(port));
  } else if (address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    return Status{Fault::kProtocol, 0, "the control connection has no address"};
  }
  Result<int> fd =
      ConnectTo(reinterpret_cast<const sockaddr*>(&address), peer.peer_length_, deadline);
  if (!fd.ok()) return fd.status();
  Connection connection(fd.value());
  connection.peer_ = address;
  connection.peer_length_ = peer.peer_length_;
  return connection;
}

Status Connection::Wait(short events, Clock::time_point deadline) const {
  pollfd wanted{fd_, events, 0};
  while (true) {
    int ready = poll(&wanted, 1, MillisecondsLeft(deadline));
    if (ready > 0) return Status::Ok();
    if (ready == 0) return {Fault::kTimedOut, 0, "the server did not answer in time"};
    if (errno != EINTR) return SystemFault(Fault::kDisconnected, "poll", errno);
  }
}

Status Connection::Write(std::span<const std::byte> bytes, Clock::time_point deadline) {
  if (fd_ < 0) return {Fault::kDisconnected, 0, "the connection is closed"};
  while (!bytes.empty()) {
    ssize_t written = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Status waited = Wait(POLLOUT, deadline); !waited.ok()) return waited;
      continue;
    }
    return SystemFault(Fault::kDisconnected, "send", errno);
  }
  return Status::Ok();
}

Status Connection::Write(std::string_view text, Clock::time_point deadline) {
  return Write(std::as_bytes(std::span(text.data(), text.size())), deadline);
}

Result<std::size_t> Connection::Receive(std::span<std::byte> buffer, Clock::time_point deadline) {
  if (fd_ < 0) return Status{Fault::kDisconnected, 0, "the connection is closed"};
  while (true) {
    ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status waited = Wait(POLLIN, deadline); !waited.ok()) return waited;
      continue;
    }
    return SystemFault(Fault::kDisconnected, "recv", errno);
  }
}

Result<std::size_t> Connection::Read(std::span<std::byte> buffer, Clock::time_point deadline) {
  if (pending_.empty()) return Receive(buffer, deadline);
  std::size_t taken = std::min(buffer.size(), pending_.size());
  std::memcpy(buffer.data(), pending_.data(), taken);
  pending_.erase(0, taken);
  return taken;
}

Result<std::string> Connection::ReadLine(std::size_t max_length, Clock::time_point deadline) {
  while (true) {
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (pending_.size() > max_length) {
      return Status{Fault::kTooLarge, 0, "a reply line longer than the limit"};
    }
    char chunk[4096];
    Result<std::size_t> got = Receive(std::as_writable_bytes(std::span(chunk)), deadline);
    if (!got.ok()) return got.status();
    if (got.value() == 0)
      return Status{Fault::kDisconnected, 0, "the server closed the connection"};
    pending_.append(chunk, got.value());
  }
}

void Connection::AcknowledgeAtOnce() {
  int on = 1;
  if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

void Connection::ShutdownWrite() {
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void Connection::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  pending_.clear();
}

}  // namespace casfax::manager::hylafax
