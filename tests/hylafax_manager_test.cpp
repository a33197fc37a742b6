// The HylaFAX manager against the private server of the test fixture (no modem: jobs stay
// queued): what only a manager with a server behind it does, and its faults, each a clear CAS
// error that leaves no job on the server. The behaviours both managers share are in
// manager_shared_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_hylafax.h"
#include "casfax_protocol.h"
#include "support/hylafax_server.h"
#include "support/manager_fixture.h"
#include "support/temp_dir.h"
#include "tests/hylafax/relay.h"

namespace casfax::testing {
namespace {

class HylaFaxManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = HylaFaxServer::Find(why);
    if (!server_) GTEST_SKIP() << why;
    number_ = "556" + std::to_string(::getpid());
    tomorrow_ = host::Today() + 1;
  }
  void TearDown() override {
    manager_.reset();
    if (server_) {
      server_->RemoveJobsTo(number_);
      server_->RemoveJobsTo(number_, "casfax-other");
    }
  }

  void Start(manager::HylaFaxOptions options) {
    manager_.reset();
    manager_ = std::make_unique<manager::HylaFaxManager>(std::move(options));
  }
  void Start() { Start(server_->Options(dir_.path() / "state")); }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  SHORT SendTomorrow(const std::string& text = "Invoice 1042\n") {
    FAXSETEVENT(tomorrow_, 10 * 3600);
    return FAXSENDONEFILE(Write("page.txt", text), number_);
  }

  TempDir dir_;
  std::optional<HylaFaxServer> server_;
  std::unique_ptr<manager::HylaFaxManager> manager_;
  std::string number_;
  LONG tomorrow_ = 0;
};

TEST_F(HylaFaxManagerTest, SubmitsListsReadsAndDeletesAJobOnTheServer) {
  Start();
  const SHORT handle = SendTomorrow();
  ASSERT_GT(handle, 0) << DescribeCasError(handle);
  EXPECT_EQ(server_->JobFilesTo(number_), 1u);
  const std::vector<SHORT> tasks = Walk(0);
  EXPECT_NE(std::find(tasks.begin(), tasks.end(), handle), tasks.end());
  const ControlRecord record = ReadControl(handle, 0);
  EXPECT_EQ(protocol::TerminatedText(record.Phone), number_);
  EXPECT_EQ(record.TotalPages, 1u);
  EXPECT_EQ(record.EventStatus, 1);
  EXPECT_EQ(FAXGETEVENTD(handle, 0), tomorrow_);
  EXPECT_EQ(FAXGETEVENTT(handle, 0), 10 * 3600);

  // A second process on the same state folder knows the job by the same handle.
  EXPECT_EQ(FAXDELETEONE(handle, 0), 0);
  EXPECT_EQ(server_->JobFilesTo(number_), 0u);
  EXPECT_EQ(FAXDELETEONE(handle, 0), static_cast<LONG>(CasError::BadEventHandle));
}

// A TCP socket bound to a free loopback port, listening or not: its descriptor and port.
std::pair<int, int> LoopbackSocket(bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && ::listen(fd, 4) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(address.sin_port)};
}

TEST_F(HylaFaxManagerTest, EachFaultIsAClearCasErrorAndLeavesNoJob) {
  // Several pages of noise, so that the upload is many segments long and can be cut inside.
  std::string noise;
  for (int i = 0; i < 40000; ++i) noise += static_cast<char>('!' + (i * 7919 + i / 13) % 90);
  const auto [stopped_fd, stopped_port] = LoopbackSocket(false);
  ASSERT_GE(stopped_fd, 0);
  ::close(stopped_fd);  // nothing listens there now, as on a stopped server's port
  const auto [silent_fd, silent_port] = LoopbackSocket(true);
  ASSERT_GE(silent_fd, 0);
  const std::string wrong = Write("wrong.credentials", "user=casfax-secret\npassword=not-it\n");
  std::filesystem::permissions(
      wrong, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  CuttingRelay relay(server_->port, Cut{"", 50000});

  struct Case {
    const char* what;
    std::string server;
    std::optional<std::string> credentials;
    LONG date;  // the send date: one the server refuses, or tomorrow
    SHORT error;
  } cases[] = {
      {"server stopped",
       "127.0.0.1:" + std::to_string(stopped_port),
       {},
       tomorrow_,
       manager::kServerUnreachable},
      {"server silent",
       "127.0.0.1:" + std::to_string(silent_port),
       {},
       tomorrow_,
       manager::kServerUnreachable},
      {"wrong password", server_->address(), wrong, tomorrow_, manager::kServerLoginRefused},
      {"connection cut mid-upload",
       "127.0.0.1:" + std::to_string(relay.port()),
       {},
       tomorrow_,
       manager::kServerDisconnected},
      // The server's scheduler takes no send time years ahead: the job is refused at submission.
      {"refusal", server_->address(), {}, host::DateOf(1, 1, 2100), manager::kServerRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager::HylaFaxOptions options = server_->Options(dir_.path() / "state");
    options.server = c.server;
    if (c.credentials) options.credentials = *c.credentials;
    options.exchange_timeout =
        std::chrono::milliseconds(c.error == manager::kServerUnreachable ? 300 : 30000);
    std::vector<std::string> problems;
    options.problems = [&](const std::string& line) { problems.push_back(line); };
    Start(options);
    FAXSETEVENT(c.date, 10 * 3600);
    EXPECT_EQ(FAXSENDONEFILE(Write("noise.txt", noise), number_), c.error)
        << (problems.empty() ? "" : problems.back());
    EXPECT_FALSE(problems.empty());
    for (const std::string& line : problems) {
      EXPECT_EQ(line.find("not-it"), std::string::npos) << "a password in a message: " << line;
    }
    // Where no session can be had, the queues answer with the same error rather than hang.
    if (c.error == manager::kServerUnreachable || c.error == manager::kServerLoginRefused) {
      EXPECT_EQ(FAXFINDFIRST(std::nullopt, 0, 0), c.error);
    }
    EXPECT_EQ(server_->JobFilesTo(number_), 0u);
  }
  EXPECT_TRUE(relay.cut());
  ::close(silent_fd);
}

TEST_F(HylaFaxManagerTest, TwoHostsSeeOneQueueAndChangeOnlyTheirOwnJobs) {
  const SHORT mine = [&] {
    Start(server_->Options(dir_.path() / "mine", "casfax-test"));
    return SendTomorrow("mine\n");
  }();
  ASSERT_GT(mine, 0);
  Start(server_->Options(dir_.path() / "other", "casfax-other"));
  const SHORT theirs = SendTomorrow("theirs\n");
  ASSERT_GT(theirs, 0);
  // The other host lists both jobs (the server shows it the first one's sender, not its number),
  // and may not remove or move the first host's.
  SHORT foreign = 0;
  for (const SHORT handle : Walk(0)) {
    const ControlRecord record = ReadControl(handle, 0);
    if (protocol::TerminatedText(record.SenderName) == "casfax-test") foreign = handle;
  }
  ASSERT_GT(foreign, 0) << "the first host's job is not in the second host's queue";
  EXPECT_EQ(FAXDELETEONE(foreign, 0), -0x0305);
  EXPECT_EQ(FAXSETEVENTT(foreign, 11 * 3600), -0x0305);
  EXPECT_EQ(FAXDELETEONE(theirs, 0), 0);
  EXPECT_EQ(server_->JobFilesTo(number_), 1u);
  // Its owner may.
  Start(server_->Options(dir_.path() / "mine", "casfax-test"));
  EXPECT_EQ(FAXDELETEONE(mine, 0), 0);
  EXPECT_EQ(server_->JobFilesTo(number_), 0u);
}

}  // namespace
}  // namespace casfax::testing
