// The HTTP server's defences: the API token and its file, comparisons that take the same time
// whatever the bytes, the Host check against DNS rebinding, handles read from URLs, and the
// sessions of the web page with their CSRF tokens.
#ifndef CASFAX_TOOLS_CASFAX_HTTP_SECURITY_H_
#define CASFAX_TOOLS_CASFAX_HTTP_SECURITY_H_

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace casfax::tool::http {

// `bytes` random bytes from the system's generator, as lower-case hex.
std::string RandomHex(std::size_t bytes);

struct TokenFile {
  std::string token;
  bool created = false;  // the file was made now: the caller tells the user how to use it
};

// The API token kept in `path`: read when the file exists, else made (32 random bytes) and
// written to a new file of mode 0600. Refuses (std::runtime_error, in words) a file that is a
// link or not a regular file, belongs to another user, may be read by anyone but its owner, or
// holds no token of at least 32 characters.
TokenFile LoadOrCreateToken(const std::filesystem::path& path);

// Whether two secrets are equal, in a time that depends on neither (their SHA-256 digests are
// compared with a constant-time comparison, so not even the length is told).
bool SameSecret(std::string_view a, std::string_view b);

// HMAC-SHA256 of `body` under `secret`, as lower-case hex.
std::string HmacSha256Hex(std::string_view secret, std::string_view body);

// An event handle as a URL gives it: decimal 1 to 32767, digits only, as the tool takes it.
std::optional<int> ParseHandle(std::string_view text);

// Whether an address to listen on is the machine's own loopback (127.0.0.0/8, ::1, localhost).
bool IsLoopback(std::string_view address);

// Whether a request's Host header names this server: bound to loopback, only the loopback names
// with the server's port are; bound elsewhere, any Host is.
bool HostAllowed(std::string_view host, std::string_view bound_address, int port);

// The web page's logins: a session id for the cookie, and the CSRF token every state-changing
// request of that session carries. At most `capacity` sessions live; a new one beyond that ends
// the oldest. A session ends `lifetime` after it began. Safe to use from several threads.
class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Sessions(std::size_t capacity = 64, Clock::duration lifetime = std::chrono::hours(12));

  struct Login {
    std::string id;
    std::string csrf;
  };
  Login Begin();
  // The CSRF token of a live session, or nothing for an unknown or ended one.
  std::optional<std::string> Csrf(std::string_view id);
  void End(std::string_view id);

 private:
  struct Entry {
    std::string csrf;
    Clock::time_point began;
  };
  void DropEnded(Clock::time_point now);

  const std::size_t capacity_;
  const Clock::duration lifetime_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> sessions_;
};

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_SECURITY_H_
