// A TCP stream with a time limit on every wait: connecting, and each read or write, fail with
// kTimedOut rather than block past their deadline. The socket is non-blocking and every wait is
// a poll() bounded by the deadline, so a silent or vanished peer can never hang the caller.
#ifndef CASFAX_MANAGERS_HYLAFAX_CONNECTION_H_
#define CASFAX_MANAGERS_HYLAFAX_CONNECTION_H_

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "managers/hylafax/status.h"

namespace casfax::manager::hylafax {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to host (a name or a numeric address) and port, trying each address the name has
  // until one answers or the deadline passes. Names resolve through the system resolver, whose
  // own timeouts apply to that step.
  static Result<Connection> Open(const std::string& host, int port, Clock::time_point deadline);
  // Connects to the same address as `peer`'s remote end, on another port: a passive data
  // connection goes where the control connection went, whatever address the server names.
  static Result<Connection> OpenBeside(const Connection& peer, int port,
                                       Clock::time_point deadline);

  bool open() const { return fd_ >= 0; }
  // Writes all of `bytes`.
  Status Write(std::span<const std::byte> bytes, Clock::time_point deadline);
  Status Write(std::string_view text, Clock::time_point deadline);
  // Reads what is there, at least one byte, at most buffer.size(); 0 means the peer closed.
  Result<std::size_t> Read(std::span<std::byte> buffer, Clock::time_point deadline);
  // Reads one line ending in LF (the line is returned without its CR LF). A line longer than
  // max_length, or a connection that ends before the LF, is an error.
  Result<std::string> ReadLine(std::size_t max_length, Clock::time_point deadline);
  // Acknowledges received data at once from now on: the server's short replies that follow a
  // transfer otherwise wait on the delayed acknowledgement of the one before.
  void AcknowledgeAtOnce();
  // Ends our sending side (the peer sees the end of the data), keeping the socket to read.
  void ShutdownWrite();
  void Close();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  Status Wait(short events, Clock::time_point deadline) const;
  // What the socket has, past pending_.
  Result<std::size_t> Receive(std::span<std::byte> buffer, Clock::time_point deadline);

  int fd_ = -1;
  sockaddr_storage peer_{};
  socklen_t peer_length_ = 0;
  // Bytes read past the last line ReadLine returned.
  std::string pending_;
};

}  // namespace casfax::manager::hylafax

#endif  // CASFAX_MANAGERS_HYLAFAX_CONNECTION_H_
