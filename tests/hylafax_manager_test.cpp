// The HylaFAX manager against the private server of the test fixture (no modem: jobs stay
// queued): what only a manager with a server behind it does, and its faults, each a clear CAS
// error that leaves no job on the server. The behaviours both managers share are in
// manager_shared_test.cpp.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_fax.h"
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
  EXPECT_EQ(ULONG{record.TotalPages}, 1u);  // packed fields, read by value
  EXPECT_EQ(SHORT{record.EventStatus}, 1);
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
    LONG date;  // the send date
    SHORT error;
    std::string modem = "any";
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
      // The scheduler refuses a job for a modem it does not have, once the job exists.
      {"refusal", server_->address(), {}, tomorrow_, manager::kServerRefused, "no-such-modem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    manager::HylaFaxOptions options = server_->Options(dir_.path() / "state");
    options.server = c.server;
    if (c.credentials) options.credentials = *c.credentials;
    options.modem = c.modem;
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

TEST_F(HylaFaxManagerTest, AReceivedFaxIsHandedOverAsDcxWithItsPagesBeside) {
  // A fax as the receiving side files it; the server has no modem to receive one itself.
  const std::string name = "fax" + std::to_string(::getpid()) + ".tif";
  const std::filesystem::path path = server_->spool / "recvq" / name;
  {
    std::unique_ptr<fax::PageWriter> writer = fax::OpenTiffWriter(path);
    ASSERT_NE(writer, nullptr);
    const std::string text = "From the far end\fand a second page\n";
    ASSERT_TRUE(fax::RenderDocument(std::as_bytes(std::span(text.data(), text.size())),
                                    fax::RenderOptions{},
                                    [&](const fax::Page& page) { return writer->Add(page); })
                    .ok());
    ASSERT_TRUE(writer->Finish().ok());
  }
  const passwd* fax_user = ::getpwnam("uucp");
  ASSERT_NE(fax_user, nullptr);
  ASSERT_EQ(::chown(path.c_str(), fax_user->pw_uid, fax_user->pw_gid), 0);
  ::chmod(path.c_str(), 0644);
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{path};

  Start();
  SHORT handle = 0;
  for (const SHORT h : Walk(1)) {
    if (manager_->FaxPages(h) && ReadControl(h, 1).TotalPages == 2) handle = h;
  }
  ASSERT_GT(handle, 0) << "the fax is not in the receive queue";
  const ControlRecord record = ReadControl(handle, 1);
  EXPECT_EQ(record.EventType, 1);
  EXPECT_EQ(SHORT{record.FileCount}, 1);
  // File 1 is the DCX, with the pages' TIFF Class F beside it.
  const LONG file = FAXOPEN(handle, 1, 1);
  ASSERT_GT(file, 0);
  std::array<std::byte, 4> magic{};
  USHORT read = 0;
  host::ReadFile(static_cast<USHORT>(file), magic.data(), 4, read);
  FAXCLOSE(file);
  EXPECT_EQ(read, 4);
  EXPECT_EQ(std::to_integer<int>(magic[0]) | std::to_integer<int>(magic[1]) << 8 |
                std::to_integer<int>(magic[2]) << 16 | std::to_integer<int>(magic[3]) << 24,
            987654321);
  const std::optional<std::filesystem::path> pages = manager_->FaxPages(handle);
  ASSERT_TRUE(pages.has_value());
  EXPECT_EQ(fax::CountTiffPages(*pages), 2u);
  // Moved out once, never over an existing file.
  const std::string target = dir_.File("kept.dcx");
  EXPECT_EQ(FAXMOVEFILE(handle, target, 1), 0);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(FAXMOVEFILE(handle, dir_.File("again.dcx"), 1),
            static_cast<LONG>(CasError::FileNotFound));
  EXPECT_EQ(FAXOPEN(handle, 1, 1), static_cast<LONG>(CasError::FileNotFound));
  // The server keeps its received faxes from an ordinary user: the removal is refused.
  EXPECT_EQ(FAXDELETEONE(handle, 1, 0), -0x0305);
  EXPECT_TRUE(std::filesystem::exists(path));
}

#ifdef CASFAX_TOOL_PATH
// The casfax tool run as a user would, against the server: its exit status and what it wrote.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

ToolRun RunTool(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), CASFAX_TOOL_PATH);
  const std::string out = dir.File("tool.out");
  const std::string err = dir.File("tool.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadText(out);
  run.err = ReadText(err);
  return run;
}

TEST_F(HylaFaxManagerTest, TheToolWorksAgainstTheServerWithTheOptionAlone) {
  const std::string page = Write("letter.txt", "Dear Bob,\nthe figures follow.\n");
  const std::vector<std::string> hylafax = {"--hylafax", server_->address(), "--spool",
                                            dir_.File("state")};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), hylafax.begin(), hylafax.end());
    return RunTool(dir_, args);
  };
  ToolRun sent = run({"send", page, "--to", number_, "--at", "tomorrow 10:00"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const int handle = std::stoi(sent.out);
  EXPECT_NE(sent.out.find("(1 page)"), std::string::npos) << sent.out;
  ToolRun listed = run({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(number_), std::string::npos) << listed.out;
  ToolRun moved = run({"reschedule", std::to_string(handle), "--at", "tomorrow 11:30"});
  EXPECT_EQ(moved.status, 0) << moved.err;
  ToolRun shown = run({"show", std::to_string(handle)});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find("11:30"), std::string::npos) << shown.out;
  ToolRun removed = run({"rm", std::to_string(handle)});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(server_->JobFilesTo(number_), 0u);

  // Options of the simulated line make no sense there; a server that is down is said so.
  ToolRun clock = run({"--manual-clock", "list"});
  EXPECT_EQ(clock.status, 2);
  EXPECT_NE(clock.err.find("--manual-clock"), std::string::npos) << clock.err;
  const auto [fd, port] = LoopbackSocket(false);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ToolRun down = RunTool(dir_, {"--hylafax", "127.0.0.1:" + std::to_string(port), "--spool",
                                dir_.File("state"), "list"});
  EXPECT_NE(down.status, 0);
  EXPECT_NE(down.err.find("cannot be reached (CAS error 0610h)"), std::string::npos) << down.err;
}
#endif

}  // namespace
}  // namespace casfax::testing
