/*
 * Makes and checks the secrets of the HTTP side, and decides which hosts, handles and sessions are
 * accepted. LoadOrCreateToken reads a secret through ReadToken or makes one with RandomHex;
 * SameSecret then compares such a secret with what a request brought. Sessions keeps its logins in
 * one map guarded by mutex_ and keyed by the hex digest of the session id, so the id itself is not
 * stored. Digest serves both the comparison and those keys.
 */
#include "tools/casfax/http/security.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "os/fd.h"

namespace casfax::tool::http {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kTokenBytes = 32;
// Counted in characters, where kTokenBytes counts raw bytes: a token made here is 32 bytes, so 64
// hex characters, and passes this test when it is read back at the next start.
constexpr std::size_t kShortestToken = 32;

std::string Hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::runtime_error Failure(const fs::path& path, const std::string& what) {
  return std::runtime_error("the API token file " + path.string() + " " + what);
}

// The checks are made on the open descriptor, not on the path, so the file that was checked is the
// one that is read even if the path is replaced meanwhile.
std::string ReadToken(const fs::path& path, int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw Failure(path, "cannot be read");
  if (!S_ISREG(info.st_mode)) throw Failure(path, "is not a regular file");
  if (info.st_uid != ::geteuid()) throw Failure(path, "belongs to another user");
  // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040 and is refused,
  // 0600 leaves 0 and passes.
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw Failure(path, std::string("may be read by others (mode ") + mode + "); chmod 600 it");
  }
  std::string text(4096, '\0');
  const ssize_t n = ::read(fd, text.data(), text.size());
  if (n < 0) throw Failure(path, "cannot be read");
  text.resize(static_cast<std::size_t>(n));
  // The file written by LoadOrCreateToken ends in a newline, as do files made with an editor; it
  // is not part of the token. A blank inside the text stays and fails the test below.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  if (text.size() < kShortestToken || !printable) {
    throw Failure(path, "holds no token (at least 32 printable characters, no blanks)");
  }
  return text;
}

}  // namespace

std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("the system's random generator failed");
  }
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

TokenFile LoadOrCreateToken(const fs::path& path) {
  // Two tries: a file made by another process between the open and the create is then read.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW turns a link into ELOOP, which gets its own message below. O_NONBLOCK keeps the
    // open from hanging on a FIFO that has no writer; ReadToken then refuses it as not a regular
    // file.
    const os::Fd existing(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (existing.get() >= 0) return {ReadToken(path, existing.get()), false};
    if (errno == ELOOP) throw Failure(path, "is a symbolic link");
    if (errno != ENOENT)
      throw Failure(path, std::string("cannot be opened: ") + std::strerror(errno));
    // O_EXCL makes the create fail with EEXIST when the file has appeared since the open above;
    // the loop then goes round once more and reads it.
    const os::Fd made(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.get() < 0) {
      if (errno == EEXIST) continue;
      throw Failure(path, std::string("cannot be made: ") + std::strerror(errno));
    }
    const std::string token = RandomHex(kTokenBytes);
    const std::string line = token + "\n";
    if (::write(made.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(made.get()) != 0) {
      // A half-written file left behind would be read as the token at the next start, so it is
      // removed before the failure is reported.
      std::error_code ignored;
      fs::remove(path, ignored);
      throw Failure(path, "could not be written");
    }
    return {token, true};
  }
  throw Failure(path, "keeps changing");
}

bool SameSecret(std::string_view a, std::string_view b) {
  const auto da = Digest(a);
  const auto db = Digest(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

std::string HmacSha256Hex(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac,
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return Hex(mac, length);
}

std::optional<int> ParseHandle(std::string_view text) {
  // Five digits are at most 99999, so the sum below cannot overflow an int. Leading zeros count as
  // digits: 00012 is 12, 000012 is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 0x7FFF) return std::nullopt;
  return value;
}

bool IsLoopback(std::string_view address) {
  return address == "localhost" || address == "::1" || address == "[::1]" ||
         address.starts_with("127.");
}

bool HostAllowed(std::string_view host, std::string_view bound_address, int port) {
  if (!IsLoopback(bound_address)) return true;
  std::string name(host);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Appended, not concatenated: g++ 12 at -O3 misreads ":" + std::to_string as overlapping.
  std::string suffix = ":";
  // With port 8080 the host localhost:8080 is cut to localhost. A host without the port passes
  // only when the port is 80, since clients leave out the default port of http.
  suffix += std::to_string(port);
  std::string bare;
  if (name.ends_with(suffix)) {
    bare = name.substr(0, name.size() - suffix.size());
  } else if (port == 80) {
    bare = name;
  } else {
    return false;
  }
  if (bare == "localhost" || bare == "[::1]") return true;
  if (bare == bound_address) return true;
  // Any 127.x.y.z written as four decimal parts.
  if (!bare.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  while (at <= bare.size()) {
    const std::size_t dot = std::min(bare.find('.', at), bare.size());
    const std::string_view part(bare.data() + at, dot - at);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255) {
      return false;
    }
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

Sessions::Sessions(std::size_t capacity, Clock::duration lifetime)
    : capacity_(capacity), lifetime_(lifetime) {}

// Sessions are kept under the digest of their id, so a lookup's time tells nothing of the ids.
Sessions::Login Sessions::Begin() {
  Login login{RandomHex(kTokenBytes), RandomHex(kTokenBytes)};
  const auto key = Digest(login.id);
  const auto now = Clock::now();
  const std::lock_guard lock(mutex_);
  // Ended sessions go first, so that a live one is dropped only when the live ones alone fill the
  // capacity. The test for an empty map keeps erase from being given end() when the capacity is 0.
  DropEnded(now);
  while (sessions_.size() >= capacity_ && !sessions_.empty()) {
    const auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.began < b.second.began; });
    sessions_.erase(oldest);
  }
  sessions_[Hex(key.data(), key.size())] = Entry{login.csrf, now};
  return login;
}

std::optional<std::string> Sessions::Csrf(std::string_view id) {
  const auto key = Digest(id);
  const std::lock_guard lock(mutex_);
  // Ended sessions are erased before the search, so one past its lifetime is not found. A lookup
  // does not renew a session: its age counts from Begin.
  DropEnded(Clock::now());
  const auto found = sessions_.find(Hex(key.data(), key.size()));
  if (found == sessions_.end()) return std::nullopt;
  return found->second.csrf;
}

void Sessions::End(std::string_view id) {
  const auto key = Digest(id);
  const std::lock_guard lock(mutex_);
  sessions_.erase(Hex(key.data(), key.size()));
}

// The caller holds mutex_. Clock is steady, so setting the system's time neither ends a session
// early nor prolongs it.
void Sessions::DropEnded(Clock::time_point now) {
  std::erase_if(sessions_,
                [&](const auto& entry) { return now - entry.second.began >= lifetime_; });
}

}  // namespace casfax::tool::http
