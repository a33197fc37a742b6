// A TCP relay between a client and a server on loopback that can cut the first connection at a
// chosen point, as a network failure would: after the client has sent a given command, or after
// a given number of bytes of the first upload. It relays the passive data connections too, by
// giving the client its own port in the server's "227" reply. Later connections pass untouched,
// so a client that reconnects to clean up reaches the server.
#ifndef CASFAX_TESTS_HYLAFAX_RELAY_H_
#define CASFAX_TESTS_HYLAFAX_RELAY_H_

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>

namespace casfax::testing {

struct Cut {
  // Cut once the client has sent this text on the control connection (it reaches the server).
  std::string after_command;
  // Cut once this many bytes of an upload reached the server.
  std::optional<std::size_t> after_upload_bytes;
};

class CuttingRelay {
 public:
  CuttingRelay(int server_port, Cut cut);
  ~CuttingRelay();
  CuttingRelay(const CuttingRelay&) = delete;
  CuttingRelay& operator=(const CuttingRelay&) = delete;

  int port() const { return port_; }
  // Whether the cut happened.
  bool cut() const { return cut_done_; }

 private:
  void Run();

  int server_port_;
  Cut cut_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> cut_done_{false};
  std::thread thread_;
};

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_HYLAFAX_RELAY_H_
