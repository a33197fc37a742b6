#include "managers/hylafax/credentials.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace casfax::manager::hylafax {
namespace {

constexpr std::size_t kMaxCredentialsBytes = 64 * 1024;

Status CredentialsFault(const std::filesystem::path& path, const std::string& what) {
  return {Fault::kCredentials, 0, path.string() + ": " + what};
}

}  // namespace

Result<Credentials> ReadCredentialsFile(const std::filesystem::path& path) {
  // O_NOFOLLOW: the checks below are of the file itself, never of what a link points to.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return CredentialsFault(path, strerror(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) return CredentialsFault(path, strerror(errno));
  if (!S_ISREG(info.st_mode)) return CredentialsFault(path, "not a regular file");
  if (info.st_uid != geteuid()) return CredentialsFault(path, "owned by another user");
  if ((info.st_mode & 077) != 0) {
    return CredentialsFault(path, "readable or writable by others (make it mode 0600)");
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxCredentialsBytes) {
    return CredentialsFault(path, "larger than a credentials file can be");
  }
  std::string text;
  char chunk[4096];
  while (text.size() <= kMaxCredentialsBytes) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return CredentialsFault(path, strerror(errno));
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  if (text.size() > kMaxCredentialsBytes) {
    return CredentialsFault(path, "larger than a credentials file can be");
  }

  Credentials credentials;
  std::string_view rest = text;
  int line_number = 0;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t equals = line.find('=');
    std::string_view key = line.substr(0, equals);
    // The line's text is never quoted back: it may be the password.
    if (equals == std::string_view::npos || (key != "user" && key != "password")) {
      return CredentialsFault(path, "line " + std::to_string(line_number) +
                                        " is neither user=NAME nor password=SECRET");
    }
    std::string value(line.substr(equals + 1));
    if (key == "user") {
      credentials.user = std::move(value);
    } else {
      credentials.password = std::move(value);
    }
  }
  if (credentials.user.empty()) return CredentialsFault(path, "no user=NAME line");
  return credentials;
}

std::optional<Credentials> CredentialsFromEnvironment() {
  const char* user = std::getenv("CASFAX_HYLAFAX_USER");
  if (user == nullptr || *user == '\0') return std::nullopt;
  Credentials credentials{user, std::nullopt};
  if (const char* password = std::getenv("CASFAX_HYLAFAX_PASSWORD")) {
    credentials.password = password;
  }
  return credentials;
}

Result<Credentials> ResolveCredentials(const std::optional<std::filesystem::path>& file) {
  if (file) return ReadCredentialsFile(*file);
  if (std::optional<Credentials> environment = CredentialsFromEnvironment()) return *environment;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return Status{Fault::kCredentials, 0,
                  "no user to log in as: set CASFAX_HYLAFAX_USER or name a credentials file"};
  }
  return Credentials{found->pw_name, std::nullopt};
}

}  // namespace casfax::manager::hylafax
