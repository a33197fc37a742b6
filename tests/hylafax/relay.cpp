/*
 * Runs a single-threaded poll loop that copies bytes between pairs of loopback sockets, on a
 * thread the constructor starts and the destructor stops. Each accepted control connection is
 * paired with a new one to the server; a passive reply on its way back makes the loop open a port
 * of its own, and the client's connection there becomes a data pair. Data pairs inherit the
 * first-session mark from their control connection, so both kinds are watched for the cut. Only
 * the loop's thread touches the pairs; the atomic cut flag carries the outcome to the owner's
 * thread.
 */
#include "tests/hylafax/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace casfax::testing {
namespace {

// The address leaves the port at zero, so the kernel picks a free one, and getsockname reads it
// back into `port`. The caller owns the descriptor returned.
int Listen(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("relay: cannot listen on loopback");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The caller owns the descriptor returned; on failure it is -1 and nothing stays open.
int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

bool SendAll(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    // send may take only part of the bytes, hence the loop. With MSG_NOSIGNAL a write to a closed
    // peer returns an error; a SIGPIPE would by default end the whole test process.
    ssize_t sent = send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Two sockets joined back to back. A client of -1 marks a closed pair, which stays in the vector
// until the end of the round.
struct Pipe {
  int client = -1;
  int server = -1;
  bool data = false;
  bool first = false;   // of the first session, the one that is cut
  std::string sent;     // what the client sent on a control connection, while watched
  std::string replies;  // a server reply line not yet complete
  std::size_t uploaded = 0;
};

// A port of the relay's, announced in place of the server's passive port `server_port`. It takes
// one connection and is then closed.
struct DataListener {
  int fd;
  int server_port;
  bool first;
};

}  // namespace

CuttingRelay::CuttingRelay(int server_port, Cut cut)
    : server_port_(server_port), cut_(std::move(cut)) {
  listener_ = Listen(port_);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe");
  // Started last: the loop uses the listener and the wake pipe from its first poll.
  thread_ = std::thread([this] { Run(); });
}

CuttingRelay::~CuttingRelay() {
  // Any byte in the pipe makes poll return and the loop break. The descriptors are closed only
  // after the join, since the loop polls them until then.
  char stop = 0;
  (void)!write(wake_[1], &stop, 1);
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

void CuttingRelay::Run() {
  std::vector<Pipe> pipes;
  std::vector<DataListener> data_listeners;
  int sessions = 0;
  auto close_pipe = [](Pipe& pipe) {
    close(pipe.client);
    close(pipe.server);
    pipe.client = pipe.server = -1;
  };
  // Closes and marks only; erasing waits for the end of the round. The session's data listeners go
  // too, so a passive port already announced to it stops answering.
  auto cut_now = [&] {
    // Told before the sockets close: the client may ask as soon as it sees them close.
    cut_done_ = true;
    for (Pipe& pipe : pipes) {
      if (pipe.first && pipe.client >= 0) close_pipe(pipe);
    }
    for (DataListener& listener : data_listeners) {
      if (listener.first && listener.fd >= 0) {
        close(listener.fd);
        listener.fd = -1;
      }
    }
  };
  // The server's replies, with each passive port replaced by a port of this relay's.
  auto rewrite = [&](Pipe& pipe, const char* bytes, std::size_t size) {
    // A read can end in the middle of a line, so the tail waits here for its newline; a 227 split
    // over two reads is still matched whole.
    pipe.replies.append(bytes, size);
    std::string out;
    std::size_t end;
    while ((end = pipe.replies.find('\n')) != std::string::npos) {
      std::string line = pipe.replies.substr(0, end + 1);
      pipe.replies.erase(0, end + 1);
      unsigned h[6];
      std::size_t open = line.find('(');
      if (line.rfind("227", 0) == 0 && open != std::string::npos &&
          std::sscanf(line.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h[0], &h[1], &h[2], &h[3], &h[4],
                      &h[5]) == 6) {
        int mine = 0;
        int fd = Listen(mine);
        // The port travels as two numbers, high byte first: 156,64 is 156 * 256 + 64 = 40000. The
        // host in the reply is ignored, as data connections go to loopback.
        data_listeners.push_back({fd, static_cast<int>(h[4] * 256 + h[5]), pipe.first});
        line = "227 Entering passive mode (127,0,0,1," + std::to_string(mine / 256) + "," +
               std::to_string(mine % 256) + ")\r\n";
      }
      out += line;
    }
    return out;
  };

  char buffer[16384];
  while (true) {
    std::vector<pollfd> wanted{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const DataListener& listener : data_listeners) {
      if (listener.fd >= 0) wanted.push_back({listener.fd, POLLIN, 0});
    }
    for (const Pipe& pipe : pipes) {
      if (pipe.client < 0) continue;
      wanted.push_back({pipe.client, POLLIN, 0});
      wanted.push_back({pipe.server, POLLIN, 0});
    }
    if (poll(wanted.data(), wanted.size(), -1) < 0) continue;
    if (wanted[0].revents != 0) break;
    if (wanted[1].revents != 0) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      int server = client >= 0 ? ConnectLoopback(server_port_) : -1;
      if (server >= 0) {
        Pipe pipe;
        pipe.client = client;
        pipe.server = server;
        // Counted only once the server side has connected, so a failed attempt does not use up the
        // session to cut.
        pipe.first = sessions++ == 0 && !cut_done_;
        pipes.push_back(std::move(pipe));
      } else if (client >= 0) {
        close(client);
      }
    }
    // A break below loses nothing: poll reports unread data again in the next round. It also keeps
    // a newly opened descriptor from being mistaken for one closed earlier in this round under the
    // same number.
    for (std::size_t i = 2; i < wanted.size(); ++i) {
      if (wanted[i].revents == 0) continue;
      int fd = wanted[i].fd;
      auto listener = std::find_if(data_listeners.begin(), data_listeners.end(),
                                   [fd](const DataListener& l) { return l.fd == fd; });
      if (listener != data_listeners.end()) {
        int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        int server = client >= 0 ? ConnectLoopback(listener->server_port) : -1;
        if (server >= 0) {
          Pipe pipe;
          pipe.client = client;
          pipe.server = server;
          pipe.data = true;
          pipe.first = listener->first;
          pipes.push_back(std::move(pipe));
        }
        close(fd);
        listener->fd = -1;
        break;  // the vectors changed: poll again
      }
      auto pipe = std::find_if(pipes.begin(), pipes.end(),
                               [fd](const Pipe& p) { return p.client == fd || p.server == fd; });
      if (pipe == pipes.end()) continue;  // closed by a cut in this round
      bool upstream = pipe->client == fd;
      ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        // One side ended: so does the other, as the server's end would.
        close_pipe(*pipe);
        continue;
      }
      std::size_t size = static_cast<std::size_t>(got);
      bool watched = pipe->first && !cut_done_;
      if (!upstream) {
        std::string out = pipe->data ? std::string(buffer, size) : rewrite(*pipe, buffer, size);
        if (!SendAll(pipe->client, out.data(), out.size())) close_pipe(*pipe);
        if (!pipe->data) break;  // a data listener may have been added
        continue;
      }
      if (watched && !pipe->data && !cut_.after_command.empty()) {
        std::size_t before = pipe->sent.size();
        pipe->sent.append(buffer, size);
        std::size_t found = pipe->sent.find(cut_.after_command);
        if (found != std::string::npos) {
          // The match ends inside this read, or an earlier read would have cut already. Seeking
          // "JNEW\r\n" with "JN" already sent, a read of "EW\r\n" gives 0 + 6 - 2 = 4 bytes to
          // pass on; whatever follows them is dropped.
          std::size_t through = found + cut_.after_command.size() - before;
          SendAll(pipe->server, buffer, through);
          cut_now();
          break;
        }
      }
      if (watched && pipe->data && cut_.after_upload_bytes) {
        // Cannot wrap below zero, since reaching the limit cuts at once. With a limit of 50000 and
        // full reads of 16384, three reads make 49152, so 848 bytes of the fourth go through. Each
        // data connection counts from zero.
        std::size_t allowed = *cut_.after_upload_bytes - pipe->uploaded;
        if (size >= allowed) {
          SendAll(pipe->server, buffer, allowed);
          cut_now();
          break;
        }
        pipe->uploaded += size;
      }
      if (!SendAll(pipe->server, buffer, size)) close_pipe(*pipe);
    }
    pipes.erase(
        std::remove_if(pipes.begin(), pipes.end(), [](const Pipe& p) { return p.client < 0; }),
        pipes.end());
    data_listeners.erase(std::remove_if(data_listeners.begin(), data_listeners.end(),
                                        [](const DataListener& l) { return l.fd < 0; }),
                         data_listeners.end());
  }
  // Connections still open when the relay stops end here, so neither side is left waiting on it.
  for (Pipe& pipe : pipes) {
    if (pipe.client >= 0) close_pipe(pipe);
  }
  for (DataListener& listener : data_listeners) {
    if (listener.fd >= 0) close(listener.fd);
  }
}

}  // namespace casfax::testing
