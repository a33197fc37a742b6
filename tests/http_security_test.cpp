// The HTTP server's defences on their own: the token file, secret comparison, handles from URLs,
// the Host check and the web page's sessions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "tools/casfax/http/security.h"

namespace casfax::tool::http {
namespace {

namespace fs = std::filesystem;

// Calls the functions of security.h directly, with no server running. The token tests work on real
// files in a fresh temporary directory, so permissions, links and directories are met as the file
// system presents them, and ModeOf reads back the bits a new token file got. The handle and Host
// tests run tables of input and expected answer, and print the input when one differs. The session
// test depends on the order of its calls, since which session ends follows from which began first.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  // lstat describes the path itself, so a symbolic link would show its own mode and not its
  // target's.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison
  // with 0600 fails if one of those is set too.
  return info.st_mode & 07777;
}

TEST(HttpToken, IsMadeOnceInAPrivateFileAndReadBackAfter) {
  const testing::TempDir dir;
  const fs::path file = dir.path() / "http.token";
  const TokenFile made = LoadOrCreateToken(file);
  EXPECT_TRUE(made.created);
  EXPECT_EQ(made.token.size(), 64u);
  EXPECT_EQ(ModeOf(file), 0600u);
  const TokenFile again = LoadOrCreateToken(file);
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.token, made.token);
  // A second path gets a token of its own, which rules out a fixed value.
  EXPECT_NE(LoadOrCreateToken(dir.path() / "other.token").token, made.token);
}

TEST(HttpToken, RefusesFilesThatDoNotKeepItSecret) {
  const testing::TempDir dir;
  const fs::path open_file = dir.path() / "open.token";
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // load. With 64 characters the length is right, and the mode 0644 is left as the ground for
  // refusal.
  std::ofstream(open_file) << std::string(64, 'a') << "\n";
  ::chmod(open_file.c_str(), 0644);
  EXPECT_THROW(LoadOrCreateToken(open_file), std::runtime_error);

  const fs::path shortish = dir.path() / "short.token";
  // Here the mode is the private one, and the six characters are what is refused.
  std::ofstream(shortish) << "secret\n";
  ::chmod(shortish.c_str(), 0600);
  EXPECT_THROW(LoadOrCreateToken(shortish), std::runtime_error);

  const fs::path target = dir.path() / "target.token";
  // The target has the mode and the 64 characters of a token file, so neither explains the refusal
  // of the link to it.
  std::ofstream(target) << std::string(64, 'b');
  ::chmod(target.c_str(), 0600);
  const fs::path link = dir.path() / "link.token";
  fs::create_symlink(target, link);
  EXPECT_THROW(LoadOrCreateToken(link), std::runtime_error);

  // A dangling link is not followed to make a file where it points.
  const fs::path dangling = dir.path() / "dangling.token";
  fs::create_symlink(dir.path() / "elsewhere", dangling);
  EXPECT_THROW(LoadOrCreateToken(dangling), std::runtime_error);
  // The exception alone would not show this, as a file could be made before the throw.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));

  fs::create_directory(dir.path() / "folder.token");
  EXPECT_THROW(LoadOrCreateToken(dir.path() / "folder.token"), std::runtime_error);
}

TEST(HttpSecrets, CompareWholeValues) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abc", "abd"));
  EXPECT_FALSE(SameSecret("abc", "abcd"));
  EXPECT_FALSE(SameSecret("", "a"));
  // The explicit length keeps the NUL inside the string. A comparison that stopped there would see
  // "a" on both sides.
  EXPECT_FALSE(SameSecret(std::string("a\0b", 3), "a"));
}

TEST(HttpSecrets, HmacSha256MatchesTheStandardsVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HttpHandles, TakeOnlyDecimalFifteenBitNumbers) {
  const struct {
    const char* text;
    std::optional<int> handle;
  } cases[] = {
      {"1", 1},
      {"32767", 32767},
      {"00012", 12},
      {"0", std::nullopt},
      {"32768", std::nullopt},
      {"99999", std::nullopt},
      {"123456", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"7FFF", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"1/2", std::nullopt},
      {" 1", std::nullopt},
  };
  // The accepted range is 1 to 32767 (2^15 - 1). Leading zeros do not make a number octal: "00012"
  // is 12, not 10.
  for (const auto& c : cases) EXPECT_EQ(ParseHandle(c.text), c.handle) << c.text;
}

TEST(HttpHosts, OnLoopbackOnlyTheLoopbackNamesWithThePort) {
  const struct {
    const char* host;
    const char* bound;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8025", "127.0.0.1", true},
      {"localhost:8025", "127.0.0.1", true},
      {"LOCALHOST:8025", "127.0.0.1", true},
      {"[::1]:8025", "::1", true},
      {"127.1.2.3:8025", "127.0.0.1", true},
      {"127.0.0.1:8026", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"evil.example:8025", "127.0.0.1", false},
      {"localhost.evil.example:8025", "127.0.0.1", false},
      {"127.0.0.1.evil.example:8025", "127.0.0.1", false},
      {"127.0.0.256:8025", "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"fax.example:8025", "localhost", false},
      {"fax.example:8025", "192.0.2.7", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, c.bound, 8025), c.allowed) << c.host << " on " << c.bound;
  }
  // Port 80 is the default of http, which clients leave out of Host. The same omission is refused
  // in the table, where the port is 8025.
  EXPECT_TRUE(HostAllowed("localhost", "127.0.0.1", 80));
}

TEST(HttpSessions, EndWhenLoggedOutReplacedOrOld) {
  Sessions sessions(2, std::chrono::hours(1));
  const auto first = sessions.Begin();
  const auto second = sessions.Begin();
  EXPECT_EQ(sessions.Csrf(first.id), first.csrf);
  EXPECT_NE(first.csrf, second.csrf);
  EXPECT_FALSE(sessions.Csrf(first.csrf));  // a CSRF token is no session id
  const auto third = sessions.Begin();      // beyond the capacity: the oldest ends
  EXPECT_FALSE(sessions.Csrf(first.id));
  EXPECT_TRUE(sessions.Csrf(second.id));
  sessions.End(second.id);
  EXPECT_FALSE(sessions.Csrf(second.id));
  EXPECT_TRUE(sessions.Csrf(third.id));

  // With a lifetime of zero a session is already over when it is looked up, so expiry is tested
  // without waiting.
  Sessions ended(4, std::chrono::seconds(0));
  EXPECT_FALSE(ended.Csrf(ended.Begin().id));
}

}  // namespace
}  // namespace casfax::tool::http
