// This station's SIP user agent and line against parts that are not its own, started by
// tests/servers/sip (a ctest fixture): sipp far ends that refuse, ring for ever, hang up or ask
// for digest credentials, kamailio as a record-routing proxy between two stations carrying a
// T.38 fax. A part that could not be started skips its test with the reason.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lines/sip/sip_line.h"
#include "lines/sip/user_agent.h"
#include "support/sip_call.h"
#include "support/spawn.h"
#include "support/t38_fax.h"
#include "support/temp_dir.h"
#include "support/work_folder.h"

namespace casfax::line::sip {
namespace {

using casfax::testing::AgentUri;
using casfax::testing::T38At;
using Kind = CallEvent::Kind;
using namespace std::chrono_literals;

// Where tests/servers/sip recorded the parts it started: the build's folder, or
// CASFAX_SIP_PEERS for parts started by hand.
std::filesystem::path PeersDir() {
  const char* dir = std::getenv("CASFAX_SIP_PEERS");
  return dir != nullptr ? dir : CASFAX_SIP_PEERS;
}

// The port a part listens on, or why it is not there.
std::optional<std::uint16_t> PeerPort(const std::string& part, std::string& why) {
  const std::filesystem::path dir = PeersDir();
  std::ifstream port_file(dir / (part + ".port"));
  int port = 0;
  if (port_file >> port && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
  std::ifstream missing(dir / (part + ".missing"));
  std::getline(missing, why);
  if (why.empty()) why = "not running (ctest's sip_peers fixture starts it: tests/servers/sip)";
  return std::nullopt;
}

#define REQUIRE_PEER(part, port)                                        \
  std::string why_##port;                                               \
  const std::optional<std::uint16_t> port = PeerPort(part, why_##port); \
  if (!port) GTEST_SKIP() << part << ": " << why_##port

// Dials the part and returns the event that ends the attempt (connected or failed).
CallEvent DialPeer(UserAgent& agent, std::uint16_t port) {
  casfax::testing::Agents agents({&agent});
  const std::optional<CallId> call = agent.DialUri(AgentUri(port), T38At(30000));
  EXPECT_TRUE(call);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    agent.Step(5ms);
    while (auto event = agent.NextEvent()) {
      if (event->kind == Kind::kConnected || event->kind == Kind::kFailed) return *event;
    }
  }
  ADD_FAILURE() << "the call to port " << port << " never ended";
  return {};
}

TEST(SipPeer, RefusalsFromAnotherStackBecomeOutcomes) {
  struct Case {
    std::string part;
    int status;
    CallOutcome outcome;
  };
  auto agent = casfax::testing::OpenAgent();
  ASSERT_TRUE(agent);
  for (const Case& test : std::vector<Case>{{"busy", 486, CallOutcome::kBusy},
                                            {"incompatible", 488, CallOutcome::kIncompatible},
                                            {"wrong-number", 404, CallOutcome::kWrongNumber}}) {
    REQUIRE_PEER(test.part, port);
    const CallEvent ended = DialPeer(*agent, *port);
    EXPECT_EQ(ended.kind, Kind::kFailed) << test.part;
    EXPECT_EQ(ended.status, test.status) << test.part;
    EXPECT_EQ(ended.outcome, test.outcome) << test.part;
  }
}

TEST(SipPeer, RingingWithoutAnAnswerIsNoAnswerAndTheCallIsCancelled) {
  REQUIRE_PEER("no-answer", port);
  UserAgentOptions options;
  options.dial_timeout = 1s;
  auto agent = casfax::testing::OpenAgent(options);
  ASSERT_TRUE(agent);
  const CallEvent ended = DialPeer(*agent, *port);
  EXPECT_EQ(ended.kind, Kind::kFailed);
  EXPECT_EQ(ended.outcome, CallOutcome::kNoAnswer);
}

TEST(SipPeer, DigestChallengeIsAnsweredOnceWithTheCredentials) {
  REQUIRE_PEER("challenge", port);
  std::string error;
  const auto credentials = LoadCredentials(PeersDir() / "challenge.credentials", error);
  ASSERT_TRUE(credentials) << error;

  UserAgentOptions options;
  options.credentials = credentials;
  auto agent = casfax::testing::OpenAgent(options);
  ASSERT_TRUE(agent);
  const CallEvent connected = DialPeer(*agent, *port);
  ASSERT_EQ(connected.kind, Kind::kConnected) << connected.status;
  ASSERT_TRUE(connected.remote && connected.remote->Find(MediaKind::kT38));
  agent->Hangup(connected.call);

  // Wrong credentials: the far end refuses (403); none at all: the challenge is the refusal.
  options.credentials->password += "-wrong";
  auto wrong = casfax::testing::OpenAgent(options);
  ASSERT_TRUE(wrong);
  const CallEvent refused = DialPeer(*wrong, *port);
  EXPECT_EQ(refused.kind, Kind::kFailed);
  EXPECT_EQ(refused.status, 403);
  auto without = casfax::testing::OpenAgent();
  ASSERT_TRUE(without);
  const CallEvent challenged = DialPeer(*without, *port);
  EXPECT_EQ(challenged.kind, Kind::kFailed);
  EXPECT_EQ(challenged.status, 401);
  EXPECT_EQ(challenged.outcome, CallOutcome::kAuthRefused);
}

TEST(SipPeer, FaxThroughARecordRoutingProxy) {
  REQUIRE_PEER("kamailio", proxy);
  UserAgentOptions options;
  options.outbound_proxy = "sip:127.0.0.1:" + std::to_string(*proxy) + ";lr";
  auto a = casfax::testing::OpenAgent(options);
  auto b = casfax::testing::OpenAgent(options);
  ASSERT_TRUE(a && b);
  casfax::testing::Agents agents({a.get(), b.get()});
  casfax::testing::TempDir dir;

  auto caller = casfax::testing::OpenEndpoint(true);
  auto answerer = casfax::testing::OpenEndpoint(false);
  const LocalMedia caller_media = T38At(caller->local().port());
  const std::optional<CallId> call = a->DialUri(AgentUri(b->port()), caller_media);
  ASSERT_TRUE(call);
  const auto incoming = agents.WaitFor(*b, Kind::kIncoming);
  ASSERT_TRUE(incoming && incoming->remote);
  const LocalMedia answer_media = T38At(answerer->local().port());
  answerer = casfax::testing::Connect(false, std::move(answerer), *incoming->remote, answer_media);
  b->Answer(incoming->call, answer_media);
  const auto connected = agents.WaitFor(*a, Kind::kConnected);
  ASSERT_TRUE(connected && connected->remote);
  caller = casfax::testing::Connect(true, std::move(caller), *connected->remote, caller_media);
  ASSERT_TRUE(caller && answerer);
  casfax::testing::FaxOver(agents, *caller, *answerer, dir, 1);
  a->Hangup(*call);
  ASSERT_TRUE(agents.WaitFor(*b, Kind::kEnded));
}

// Registration with a registrar that asks for digest credentials: taken once they are proven,
// refreshed before it expires; wrong credentials are a registration that failed, and says why.
TEST(SipPeer, RegistersWithDigestAndRegistersAgainBeforeExpiry) {
  REQUIRE_PEER("registrar", port);
  std::string error;
  const auto credentials = LoadCredentials(PeersDir() / "challenge.credentials", error);
  ASSERT_TRUE(credentials) << error;
  UserAgentOptions options;
  options.user = "5550100";
  options.registrar = "sip:127.0.0.1:" + std::to_string(*port);
  options.registration_expiry = 2s;
  options.credentials = credentials;
  auto agent = casfax::testing::OpenAgent(options);
  ASSERT_TRUE(agent);
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (agent->registrations() < 2) {  // the first registration and its refresh
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    ASSERT_NE(agent->registration(), Registration::kFailed) << agent->registration_status();
    agent->Step(10ms);
  }
  EXPECT_EQ(agent->registration(), Registration::kRegistered);
  EXPECT_EQ(agent->registration_status(), 200);

  options.credentials->password += "-wrong";
  auto refused = casfax::testing::OpenAgent(options);
  ASSERT_TRUE(refused);
  while (refused->registration() == Registration::kRegistering) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up);
    refused->Step(10ms);
  }
  EXPECT_EQ(refused->registration(), Registration::kFailed);
  EXPECT_EQ(refused->registration_status(), 403);
}

// The SIP line against each far end: every answer ends the call as the manager takes it. The
// challenge part takes the call once the line proves its credentials; it has no fax end behind
// it, so the call ends when nothing is heard: answered, and nobody to fax.
TEST(SipPeer, EveryFarEndsAnswerEndsTheLinesCall) {
  struct Case {
    std::string part;
    Ending ending;
    bool answered;
    std::string password_suffix;  // the challenge part's credentials, spoilt when set
  };
  const std::vector<Case> cases = {
      {"busy", Ending::kBusy, false, ""},
      {"incompatible", Ending::kIncompatible, false, ""},
      {"wrong-number", Ending::kWrongNumber, false, ""},
      {"no-answer", Ending::kNoAnswer, false, ""},
      {"hangup", Ending::kCut, true, ""},
      {"challenge", Ending::kNoAnswer, true, ""},
      {"challenge", Ending::kNoAnswer, false, "-wrong"},
  };
  casfax::testing::TempDir documents;
  const std::string document = documents.File("page.tif");
  casfax::testing::WriteTextFax(document, 1);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.part + test.password_suffix);
    REQUIRE_PEER(test.part, port);
    casfax::testing::TempDir dir;
    casfax::testing::Folder folder(dir.path());
    SipLineConfig config;
    config.agent.port = 0;
    config.agent.user = "5550100";
    config.agent.domain = "127.0.0.1:" + std::to_string(*port);
    config.agent.dial_timeout = 2s;
    config.silence = 2s;
    config.flush = false;
    if (test.part == "challenge") {
      std::string error;
      config.agent.credentials = LoadCredentials(PeersDir() / "challenge.credentials", error);
      ASSERT_TRUE(config.agent.credentials) << error;
      config.agent.credentials->password += test.password_suffix;
    }
    std::string error;
    auto line = SipLine::Open(config, folder, error);
    ASSERT_TRUE(line) << error;
    line::Call call;
    call.id = {1, 1000};
    call.number = "5550123";
    call.pages = {document};
    call.total_pages = 1;
    call.caller_ident = "+1 555 0100";
    line->Dial(call);
    std::optional<line::CallStatus> status;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!(status = line->Status(call.id, 1000)) || !status->end) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(status->end->ending, test.ending);
    EXPECT_EQ(status->answered, test.answered);
    EXPECT_EQ(status->end->pages_kept, 0u);
  }
}

// Runs a program of the tests' with limits (address space, file size, wall time) and its
// standard output into `out`; its exit status, -1 when it could not run.
int RunLimited(std::vector<std::string> args, const std::string& out) {
  args.insert(args.begin(), {"/usr/bin/prlimit", "--as=2147483648", "--fsize=268435456", "--",
                             "/usr/bin/timeout", "120"});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(pid, &status, 0);
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// A fax between two stations' lines captured on loopback and read by tshark, a second
// implementation of the framing: every T.38 frame decodes, none is malformed, and the T.30
// frames come in the order a two-page fax has them.
TEST(SipPeer, ACapturedFaxDecodesInTsharkWithTheT30FramesInOrder) {
  if (::access("/usr/bin/tshark", X_OK) != 0 || ::access("/usr/bin/tcpdump", X_OK) != 0) {
    GTEST_SKIP() << "tshark and tcpdump are not installed (tests/servers/sip install)";
  }
  casfax::testing::TempDir dir;
  const std::string capture = dir.File("call.pcap");
  const std::string capture_log = dir.File("tcpdump.log");
  const pid_t tcpdump = casfax::testing::SpawnLogging(
      {"/usr/bin/prlimit", "--as=2147483648", "--fsize=268435456", "--", "/usr/bin/timeout", "120",
       "/usr/bin/tcpdump", "-i", "lo", "-U", "-w", capture, "udp"},
      capture_log);
  ASSERT_NE(tcpdump, 0);
  const auto listening = [&] {
    std::ifstream in(capture_log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.find("listening on") != std::string::npos;
  };
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!listening()) {
    if (std::chrono::steady_clock::now() > give_up || kill(tcpdump, 0) != 0 ||
        waitpid(tcpdump, nullptr, WNOHANG) == tcpdump) {
      kill(tcpdump, SIGTERM);
      waitpid(tcpdump, nullptr, 0);
      GTEST_SKIP() << "tcpdump cannot capture on lo here";
    }
    std::this_thread::sleep_for(10ms);
  }

  casfax::testing::TempDir caller_dir, answerer_dir;
  casfax::testing::Folder caller_folder(caller_dir.path()), answerer_folder(answerer_dir.path());
  SipLineConfig config;
  config.agent.port = 0;
  config.unpaced = true;
  config.ring = 0ms;
  config.flush = false;
  config.ident = "+1 555 0199";
  std::string error;
  auto answerer = SipLine::Open(config, answerer_folder, error);
  ASSERT_TRUE(answerer) << error;
  config.agent.domain = "127.0.0.1:" + std::to_string(answerer->port());
  auto caller = SipLine::Open(config, caller_folder, error);
  ASSERT_TRUE(caller) << error;
  const std::string document = dir.File("page.tif");
  casfax::testing::WriteTextFax(document, 2);
  line::Call call;
  call.id = {1, 1000};
  call.number = "5550199";
  call.pages = {document};
  call.total_pages = 2;
  call.caller_ident = "+1 555 0100";
  caller->Dial(call);
  std::optional<line::CallStatus> status;
  while (!(status = caller->Status(call.id, 1000)) || !status->end) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up + 60s);
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(status->end->ending, Ending::kDelivered);
  const std::uint16_t sip_ports[] = {caller->port(), answerer->port()};
  caller.reset();  // the BYE goes out
  answerer.reset();
  kill(tcpdump, SIGINT);
  waitpid(tcpdump, nullptr, 0);

  // The media ports the two descriptions announced; tshark follows the streams from them.
  const std::string sip_filter = "(udp.port == " + std::to_string(sip_ports[0]) +
                                 " || udp.port == " + std::to_string(sip_ports[1]) + ")";
  const std::string ports = dir.File("ports");
  ASSERT_EQ(RunLimited({"/usr/bin/tshark", "-r", capture, "-Y", "sdp && " + sip_filter, "-T",
                        "fields", "-e", "sdp.media.port"},
                       ports),
            0);
  std::string media_filter;
  for (const std::string& port : Lines(ports)) {
    media_filter += (media_filter.empty() ? "(" : " || ") + std::string("udp.port == ") + port;
  }
  ASSERT_FALSE(media_filter.empty());
  media_filter += ")";
  const std::string frames = dir.File("frames");
  ASSERT_EQ(RunLimited({"/usr/bin/tshark", "-r", capture, "-Y",
                        "(t38 || _ws.malformed) && " + media_filter, "-T", "fields", "-e",
                        "_ws.malformed", "-e", "_ws.col.Info"},
                       frames),
            0);
  std::vector<std::string> t30;
  std::size_t decoded = 0;
  for (const std::string& line : Lines(frames)) {
    ++decoded;
    EXPECT_EQ(line.front(), '\t') << "malformed: " << line;
    const std::size_t at = line.find("HDLC Reassembled: ");
    if (at == std::string::npos) continue;
    const std::string frame = line.substr(at + 18, line.find(' ', at + 18) - at - 18);
    if (frame != "FCD" && frame != "RCP" && (t30.empty() || t30.back() != frame)) {
      t30.push_back(frame);
    }
  }
  EXPECT_GT(decoded, 100u);
  // The called end's ident and capabilities, the caller's ident and choice, training confirmed;
  // then each partial page (a page may take more than one block) confirmed; the goodbye.
  ASSERT_GE(t30.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(t30.begin(), t30.begin() + 5),
            (std::vector<std::string>{"CSI", "DIS", "TSI", "DCS", "CFR"}));
  std::size_t blocks = 0;
  for (std::size_t i = 5; i + 1 < t30.size(); i += 2, ++blocks) {
    EXPECT_EQ(t30[i], "PPS");
    EXPECT_EQ(t30[i + 1], "MCF");
  }
  EXPECT_GE(blocks, 2u);
  EXPECT_EQ(t30.back(), "DCN");
  EXPECT_EQ(t30.size() % 2, 0u);
}

}  // namespace
}  // namespace casfax::line::sip
