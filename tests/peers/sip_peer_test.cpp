// This station's SIP user agent and line against parts that are not its own, started by
// tests/servers/sip (a ctest fixture): sipp far ends that refuse, ring for ever, hang up or ask
// for digest credentials, and kamailio as a record-routing proxy between two stations carrying a
// T.38 fax. A part that could not be started skips its test with the reason.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lines/sip/sip_line.h"
#include "lines/sip/user_agent.h"
#include "support/sip_call.h"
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

}  // namespace
}  // namespace casfax::line::sip
