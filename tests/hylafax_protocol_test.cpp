// The parts of the HylaFAX client that need no server: how values are quoted and times written
// into commands, how listings are read back (text fields that hold the separators included), and
// which credentials files are trusted.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "managers/hylafax/client.h"
#include "managers/hylafax/credentials.h"
#include "managers/hylafax/listing.h"
#include "support/temp_dir.h"

namespace casfax::manager::hylafax {
namespace {

// Each refused value holds a line feed, a carriage return or a NUL, and a command is one line of
// text, so a break inside a value would end the command early. Other control characters, such as
// the tab and 0x1f here, pass through unchanged; only the quote and the backslash gain a
// backslash.
TEST(HylaFaxQuote, EscapesQuotesAndBackslashesAndRefusesLineBreaks) {
  struct Case {
    // A std::string so that a case can carry a NUL: the last one is built with length 4, as a
    // plain literal would stop at "nul" and be accepted.
    std::string value;
    // An accepted value always has its two quote marks, so even the empty value expects two
    // characters and the empty string is free to mean refusal.
    std::string quoted;  // empty: refused
  } cases[] = {
      {"5550123", "\"5550123\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"tab\there\x1f", "\"tab\there\x1f\""},
      {"two\nlines", ""},
      {"cr\r", ""},
      {std::string("nul\0", 4), ""},
  };
  for (const Case& c : cases) {
    Result<std::string> quoted = Quote(c.value);
    if (c.quoted.empty()) {
      EXPECT_FALSE(quoted.ok()) << c.value;
      EXPECT_EQ(quoted.status().fault, Fault::kBadArgument);
    } else {
      ASSERT_TRUE(quoted.ok()) << c.value;
      EXPECT_EQ(quoted.value(), c.quoted);
    }
  }
}

// The rows sit on both sides of each limit: ports 1 and 65535 are taken, 0 and 65536 refused. An
// IPv6 address needs brackets, which are stripped from the host; without them its colons could not
// be told from the one before a port.
TEST(HylaFaxServerAddress, ReadsHostAndPortAndRefusesWhatIsNeither) {
  struct Case {
    std::string text;
    std::string host;  // empty: refused
    // Not compared for refused rows, where it is just 0.
    int port;
  } cases[] = {
      {"fax.example.com", "fax.example.com", 4559},
      {"fax.example.com:4560", "fax.example.com", 4560},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"[::1]", "::1", 4559},
      {"[::1]:65535", "::1", 65535},
      {"", "", 0},
      {":4559", "", 0},
      {"host:", "", 0},
      {"host:0", "", 0},
      {"host:65536", "", 0},
      {"host:-1", "", 0},
      {"host:45a", "", 0},
      {"::1", "", 0},
      {"[::1", "", 0},
      {"[::1]x", "", 0},
      {"[]:4559", "", 0},
      {"two words", "", 0},
      {"user@host", "", 0},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so that a port left by the row before cannot pass for the default 4559.
    ServerOptions options;
    Status status = ParseServer(c.text, options);
    if (c.host.empty()) {
      EXPECT_EQ(status.fault, Fault::kBadArgument) << c.text;
      EXPECT_EQ(options.host, ServerOptions().host) << c.text;  // left as it was
    } else {
      ASSERT_TRUE(status.ok()) << c.text << ": " << status.text;
      EXPECT_EQ(options.host, c.host) << c.text;
      EXPECT_EQ(options.port, c.port) << c.text;
    }
  }
}

// The form is DDHHMM, two digits each, so the largest value is 99 days 23:59, or 143999 minutes.
// One minute more would need a third digit for the days and is refused, as is a negative time.
TEST(HylaFaxTimes, RelativeIsDaysHoursMinutesUpToTheProtocolsLimit) {
  using std::chrono::minutes;
  EXPECT_EQ(RelativeTime(minutes(0)).value(), "000000");
  EXPECT_EQ(RelativeTime(minutes(3 * 60)).value(), "000300");
  EXPECT_EQ(RelativeTime(minutes(29 * 24 * 60 + 23 * 60 + 59)).value(), "292359");
  EXPECT_EQ(RelativeTime(minutes(100 * 24 * 60 - 1)).value(), "992359");
  EXPECT_FALSE(RelativeTime(minutes(100 * 24 * 60)).ok());
  EXPECT_FALSE(RelativeTime(minutes(-1)).ok());
}

TEST(HylaFaxTimes, AbsoluteIsUtcToTheMinute) {
  // 2027-01-02 03:04:05 UTC.
  auto when = std::chrono::system_clock::from_time_t(1798859045);
  // Four digits of year, then two each for month, day, hour and minute; the 5 seconds leave no
  // trace.
  EXPECT_EQ(AbsoluteTime(when), "202701020304");
}

struct Row {
  int id = 0;
  std::string state;
  std::string owner;
  std::string note;
};

// Each entry gives the format letter, whether the field is free text, and a setter that returns
// false to refuse a value. The order is that of the columns: the key comes first, and the fixed
// fields precede the texts, so they can still be read by position when a text after them holds a
// separator.
constexpr Field<Row> kRowFields[] = {
    {'j', false, [](Row& row, std::string_view value) { return ParseNumber(value, row.id); }},
    {'a', false,
     [](Row& row, std::string_view value) {
       row.state.assign(value);
       return value.size() == 1;
     }},
    {'o', true,
     [](Row& row, std::string_view value) {
       row.owner.assign(value);
       return true;
     }},
    {'s', true,
     [](Row& row, std::string_view value) {
       row.note.assign(value);
       return true;
     }},
};

// Builds a listing as the server would send it: {"7", "root"} becomes 7, 0x1f, root, 0x1e, CR LF.
// Values go in unescaped, so a text that holds a separator makes the row ambiguous, which the
// tests below rely on.
std::string Listed(const std::vector<std::vector<std::string>>& rows) {
  std::string listing;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) listing += kFieldSeparator;
      listing += row[i];
    }
    listing += kRowEnd;
    listing += "\r\n";
  }
  return listing;
}

TEST(HylaFaxListing, FormatPutsEveryFieldInOrderAndEndsTheRow) {
  EXPECT_EQ(FormatFor(std::span<const Field<Row>>(kRowFields)), "%j\x1f%a\x1f%o\x1f%s\x1e");
  // Just the key and one text, so that whatever follows the first separator belongs to the text.
  EXPECT_EQ(KeyedFormatFor(kRowFields[0], kRowFields[3]), "%j\x1f%s\x1e");
}

TEST(HylaFaxListing, ReadsRowsAndMarksThoseWhoseTextHoldsSeparators) {
  // Holds both separators: in the full listing row 8 shows five fields before its first row end,
  // where four are expected.
  const std::string tricky = std::string("a") + kFieldSeparator + "b" + kRowEnd + "c";
  std::string listing =
      Listed({{"7", "W", "root", "fine"}, {"8", "T", "root", tricky}, {"9", "P", "", ""}});
  Result<Parsed<Row>> parsed = ParseListing(listing, std::span<const Field<Row>>(kRowFields));
  ASSERT_TRUE(parsed.ok()) << parsed.status().text;
  // Still three: the row end inside row 8's text has not started a fourth record.
  ASSERT_EQ(parsed->records.size(), 3u);
  EXPECT_EQ(parsed->records[0].id, 7);
  EXPECT_EQ(parsed->records[0].note, "fine");
  EXPECT_EQ(parsed->records[2].owner, "");
  // Row 8 keeps its fixed fields and waits for its texts.
  EXPECT_EQ(parsed->records[1].id, 8);
  EXPECT_EQ(parsed->records[1].state, "T");
  // Row 9 is absent here, as empty texts are complete values. Rows are marked by their key as
  // text, "8", not by the parsed number.
  ASSERT_EQ(parsed->incomplete.size(), 1u);
  EXPECT_EQ(parsed->incomplete.count("8"), 1u);

  // The keyed listings give each text whole, as the rest of its row.
  ASSERT_TRUE(
      FillText(Listed({{"7", "root"}, {"8", "root"}, {"9", ""}}), kRowFields[2], parsed.value())
          .ok());
  // One FillText call for each text field, after ParseListing has found the incomplete rows.
  ASSERT_TRUE(
      FillText(Listed({{"7", "fine"}, {"8", tricky}, {"9", ""}}), kRowFields[3], parsed.value())
          .ok());
  EXPECT_EQ(parsed->records[1].owner, "root");
  EXPECT_EQ(parsed->records[1].note, tricky);
  EXPECT_EQ(parsed->records[0].note, "fine");  // complete rows are left as they were
}

// One bad row refuses the whole listing: in the first case row 7 is sound, yet the cut row 8 makes
// the parse fail rather than return a shorter list.
TEST(HylaFaxListing, RefusesBrokenListings) {
  const std::span<const Field<Row>> fields(kRowFields);
  struct Case {
    const char* what;
    std::string listing;
  } cases[] = {
      {"cut in the middle of a row", Listed({{"7", "W", "root", "x"}}) + "8\x1fW"},
      {"a row without its fixed fields", Listed({{"7"}})},
      {"a key that is no number", Listed({{"seven", "W", "root", "x"}})},
      {"a state that is no letter", Listed({{"7", "WW", "root", "x"}})},
      {"a negative number", Listed({{"-7", "W", "root", "x"}})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseListing(c.listing, fields).ok()) << c.what;
  }
  // No rows at all is a valid answer, unlike a cut row.
  Result<Parsed<Row>> empty = ParseListing("", fields);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->records.empty());
}

class HylaFaxCredentials : public ::testing::Test {
 protected:
  // Every call replaces the same file, so a path returned earlier then names the new content.
  std::filesystem::path Write(const std::string& text, mode_t mode) {
    std::filesystem::path path = folder_.path() / "credentials";
    // Removed first because a file left with mode 0400 could not ordinarily be opened for writing
    // again.
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    // Set after the temporary stream has closed, so a read-only mode does not hinder the write,
    // and by chmod, so the umask does not alter it.
    chmod(path.c_str(), mode);
    return path;
  }
  testing::TempDir folder_;
};

TEST_F(HylaFaxCredentials, ReadsUserAndPasswordFromAPrivateFile) {
  Result<Credentials> read =
      ReadCredentialsFile(Write("# fax server\nuser=desk7\npassword=p=ss word\n", 0600));
  ASSERT_TRUE(read.ok()) << read.status().text;
  EXPECT_EQ(read->user, "desk7");
  // Only the first equals sign divides name from value; later ones and spaces belong to the
  // password.
  EXPECT_EQ(read->password, "p=ss word");

  // Mode 0400 and a CR LF line end are accepted too, and a file without a password line leaves the
  // password absent rather than empty.
  Result<Credentials> no_password = ReadCredentialsFile(Write("user=desk7\r\n", 0400));
  ASSERT_TRUE(no_password.ok()) << no_password.status().text;
  EXPECT_FALSE(no_password->password.has_value());
}

TEST_F(HylaFaxCredentials, RefusesFilesOthersCanReadAndNeverQuotesTheirLines) {
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
  } cases[] = {
      {"readable by the group", "user=a\npassword=hunter2\n", 0640},
      {"readable by anyone", "user=a\npassword=hunter2\n", 0644},
      {"no user", "password=hunter2\n", 0600},
      {"a line of something else", "user=a\nhunter2\n", 0600},
  };
  for (const Case& c : cases) {
    Result<Credentials> read = ReadCredentialsFile(Write(c.text, c.mode));
    ASSERT_FALSE(read.ok()) << c.what;
    EXPECT_EQ(read.status().fault, Fault::kCredentials) << c.what;
    // In the last case the malformed line is itself the password, so an error that quoted the line
    // would reveal it.
    EXPECT_EQ(read.status().text.find("hunter2"), std::string::npos) << c.what;
  }
  EXPECT_FALSE(ReadCredentialsFile(folder_.path() / "missing").ok());
  // A link is not followed, even to a private file.
  std::filesystem::path target = Write("user=a\n", 0600);
  std::filesystem::create_symlink(target, folder_.path() / "link");
  EXPECT_FALSE(ReadCredentialsFile(folder_.path() / "link").ok());
}

TEST_F(HylaFaxCredentials, ComeFromTheFileElseTheEnvironmentElseTheLoginName) {
  // Cleared first, since the environment the tests are run from may set them and hide the login
  // name.
  unsetenv("CASFAX_HYLAFAX_USER");
  unsetenv("CASFAX_HYLAFAX_PASSWORD");
  const passwd* me = getpwuid(geteuid());
  ASSERT_NE(me, nullptr);
  Result<Credentials> login = ResolveCredentials(std::nullopt);
  ASSERT_TRUE(login.ok()) << login.status().text;
  EXPECT_EQ(login->user, me->pw_name);
  EXPECT_FALSE(login->password.has_value());

  setenv("CASFAX_HYLAFAX_USER", "desk7", 1);
  EXPECT_EQ(ResolveCredentials(std::nullopt)->user, "desk7");
  // The environment still names desk7 here, so desk9 can only come from the file.
  Result<Credentials> file = ResolveCredentials(Write("user=desk9\npassword=x\n", 0600));
  ASSERT_TRUE(file.ok()) << file.status().text;
  EXPECT_EQ(file->user, "desk9");
  // A file named and refused is an error, never a fall back to the environment.
  EXPECT_FALSE(ResolveCredentials(Write("user=desk9\n", 0644)).ok());
  unsetenv("CASFAX_HYLAFAX_USER");
}

// The user decides: without it there are no credentials, and with it alone the password stays
// absent.
TEST(HylaFaxCredentialsEnvironment, TakesUserAndPasswordWhenTheUserIsSet) {
  unsetenv("CASFAX_HYLAFAX_USER");
  unsetenv("CASFAX_HYLAFAX_PASSWORD");
  EXPECT_FALSE(CredentialsFromEnvironment().has_value());
  setenv("CASFAX_HYLAFAX_USER", "desk7", 1);
  EXPECT_FALSE(CredentialsFromEnvironment()->password.has_value());
  setenv("CASFAX_HYLAFAX_PASSWORD", "secret", 1);
  EXPECT_EQ(CredentialsFromEnvironment()->password, "secret");
  // The environment is shared by the whole process, so it is cleared for tests that run later.
  unsetenv("CASFAX_HYLAFAX_USER");
  unsetenv("CASFAX_HYLAFAX_PASSWORD");
}

}  // namespace
}  // namespace casfax::manager::hylafax
