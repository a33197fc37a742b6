// Two of this station's SIP user agents in one process on loopback: calls set up with T.38 and a
// real fax over them, an audio call switched to T.38 by re-INVITE (a refused switch keeps the
// audio call), refusals mapped to outcomes, the dial timeout, and the credentials rules.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lines/sip/user_agent.h"
#include "support/sip_call.h"
#include "support/temp_dir.h"

namespace casfax::line::sip {
namespace {

using casfax::testing::AgentUri;
using casfax::testing::AudioAt;
using casfax::testing::T38At;
using casfax::testing::TempDir;
using Kind = CallEvent::Kind;
using namespace std::chrono_literals;

// Here a_ places the calls and b_ receives them. Each test waits for one agent's event before it
// takes the next step, so the exchange runs in a fixed order whatever the timing on loopback.
class SipCall : public ::testing::Test {
 protected:
  // Only the calling agent gets the timeout; b_ keeps its defaults.
  explicit SipCall(std::chrono::milliseconds dial_timeout = 20s)
      : a_(casfax::testing::OpenAgent(WithDialTimeout(dial_timeout))),
        b_(casfax::testing::OpenAgent()) {}
  static UserAgentOptions WithDialTimeout(std::chrono::milliseconds dial_timeout) {
    UserAgentOptions options;
    options.dial_timeout = dial_timeout;
    return options;
  }
  // A fatal assertion returns from its function, which a constructor does not allow, so the agents
  // are checked here, before a test body uses them.
  void SetUp() override { ASSERT_TRUE(a_ && b_); }

  std::unique_ptr<UserAgent> a_;
  std::unique_ptr<UserAgent> b_;
  // Holds plain pointers to both agents, so it has to stay declared after them: members are built
  // in this order and destroyed in reverse.
  casfax::testing::Agents agents_{{a_.get(), b_.get()}};
  TempDir dir_;
};

TEST_F(SipCall, T38CallCarriesAFaxThroughARefreshAndEndsWithBye) {
  // The endpoints are opened before dialling because the offer has to name the port on which each
  // one listens.
  auto caller = casfax::testing::OpenEndpoint(true);
  auto answerer = casfax::testing::OpenEndpoint(false);
  const LocalMedia caller_media = T38At(caller->local().port());
  const std::optional<CallId> call = a_->DialUri(AgentUri(b_->port()), caller_media);
  ASSERT_TRUE(call);

  const auto incoming = agents_.WaitFor(*b_, Kind::kIncoming);
  ASSERT_TRUE(incoming && incoming->remote);
  EXPECT_EQ(incoming->from.rfind("sip:fax@127.0.0.1", 0), 0u) << incoming->from;
  const LocalMedia answer_media = T38At(answerer->local().port());
  // The answerer is connected to the caller's media before the answer goes out, so it is ready
  // when the caller learns where to send. Connect takes the endpoint over and hands one back.
  answerer = casfax::testing::Connect(false, std::move(answerer), *incoming->remote, answer_media);
  b_->Answer(incoming->call, answer_media);

  const auto connected = agents_.WaitFor(*a_, Kind::kConnected);
  ASSERT_TRUE(connected && connected->remote);
  // Each agent numbers the call for itself: a_ is always addressed with the id from DialUri, b_
  // with the id from its incoming event.
  EXPECT_EQ(connected->call, *call);
  caller = casfax::testing::Connect(true, std::move(caller), *connected->remote, caller_media);
  ASSERT_TRUE(caller && answerer);
  // A refresh that changes nothing (as session timers send) crosses the fax: the far end answers
  // it by itself and the fax goes on untouched.
  a_->Reinvite(*call, caller_media);
  casfax::testing::FaxOver(agents_, *caller, *answerer, dir_, 2);
  // The sender of a re-INVITE hears that it was accepted even when the media stay the same. The
  // wait comes after the fax, so both have finished before the check below.
  ASSERT_TRUE(agents_.WaitFor(*a_, Kind::kMediaChanged));
  for (const CallEvent& event : agents_.seen) EXPECT_NE(event.kind, Kind::kOffer);

  a_->Hangup(*call);
  const auto ended = agents_.WaitFor(*b_, Kind::kEnded);
  ASSERT_TRUE(ended);
  // The ending must carry b_'s own id for the call, not the one a_ uses.
  EXPECT_EQ(ended->call, incoming->call);
}

TEST_F(SipCall, AudioCallSwitchesToT38AfterARefusedSwitch) {
  // No endpoint is opened on the audio ports: this part tests only what the two sides agree on,
  // and no sound is sent.
  const std::optional<CallId> call = a_->DialUri(AgentUri(b_->port()), AudioAt(30000));
  ASSERT_TRUE(call);
  const auto incoming = agents_.WaitFor(*b_, Kind::kIncoming);
  ASSERT_TRUE(incoming && incoming->remote && incoming->remote->Find(MediaKind::kAudio));
  b_->Answer(incoming->call, AudioAt(30002));
  ASSERT_TRUE(agents_.WaitFor(*a_, Kind::kConnected));

  // The far end refuses the first switch: the call goes on as audio, on both sides.
  auto caller = casfax::testing::OpenEndpoint(true);
  auto answerer = casfax::testing::OpenEndpoint(false);
  // The same T.38 offer is used for both attempts, so only the far end's decision differs between
  // them.
  const LocalMedia caller_media = T38At(caller->local().port());
  a_->Reinvite(*call, caller_media);
  const auto offer = agents_.WaitFor(*b_, Kind::kOffer);
  ASSERT_TRUE(offer && offer->remote && offer->remote->Find(MediaKind::kT38));
  b_->RefuseOffer(incoming->call);
  const auto refused = agents_.WaitFor(*a_, Kind::kSwitchRefused);
  ASSERT_TRUE(refused);
  // RefuseOffer takes no status, so 488 is what the agent sends by itself when an offer is turned
  // down.
  EXPECT_EQ(refused->status, 488);
  // The offered T.38 must not replace the agreed media until it is accepted. The caller's own side
  // is checked first, then what each agent holds for the other.
  EXPECT_EQ(a_->local_media(*call)->kind, MediaKind::kAudio);
  EXPECT_TRUE(a_->remote_media(*call)->Find(MediaKind::kAudio));
  EXPECT_TRUE(b_->remote_media(incoming->call)->Find(MediaKind::kAudio));

  // The second is taken; then a fax runs over T.38.
  a_->Reinvite(*call, caller_media);
  const auto second = agents_.WaitFor(*b_, Kind::kOffer);
  ASSERT_TRUE(second && second->remote);
  const LocalMedia answer_media = T38At(answerer->local().port());
  // As with a first answer, the endpoint is connected before the acceptance is sent, since the far
  // end may start at once.
  answerer = casfax::testing::Connect(false, std::move(answerer), *second->remote, answer_media);
  b_->AcceptOffer(incoming->call, answer_media);
  const auto changed = agents_.WaitFor(*a_, Kind::kMediaChanged);
  ASSERT_TRUE(changed && changed->remote);
  EXPECT_EQ(a_->local_media(*call)->kind, MediaKind::kT38);
  // The caller can connect only now: the far end's T.38 port arrives with the acceptance.
  caller = casfax::testing::Connect(true, std::move(caller), *changed->remote, caller_media);
  ASSERT_TRUE(caller && answerer);
  casfax::testing::FaxOver(agents_, *caller, *answerer, dir_, 1);

  // This time the called side hangs up, so the BYE is tested in the other direction too.
  b_->Hangup(incoming->call);
  ASSERT_TRUE(agents_.WaitFor(*a_, Kind::kEnded));
}

TEST_F(SipCall, RefusalsBecomeOutcomes) {
  struct Case {
    int status;
    CallOutcome outcome;
  };
  // The calls run one after another over the same two agents, so every refusal must also leave
  // both of them ready for the next call.
  for (const Case& test : std::vector<Case>{{486, CallOutcome::kBusy},
                                            {600, CallOutcome::kBusy},
                                            {480, CallOutcome::kNoAnswer},
                                            {488, CallOutcome::kIncompatible},
                                            {415, CallOutcome::kIncompatible},
                                            {404, CallOutcome::kWrongNumber},
                                            {604, CallOutcome::kWrongNumber},
                                            {503, CallOutcome::kFailed}}) {
    // A refused call never gets as far as media, so a port with nothing behind it is enough.
    const std::optional<CallId> call = a_->DialUri(AgentUri(b_->port()), T38At(30000));
    ASSERT_TRUE(call);
    const auto incoming = agents_.WaitFor(*b_, Kind::kIncoming);
    ASSERT_TRUE(incoming);
    b_->Reject(incoming->call, test.status);
    const auto failed = agents_.WaitFor(*a_, Kind::kFailed);
    ASSERT_TRUE(failed);
    // Checking the id as well keeps a late event from an earlier round from passing for this one.
    EXPECT_EQ(failed->call, *call);
    EXPECT_EQ(failed->status, test.status);
    EXPECT_EQ(failed->outcome, test.outcome) << test.status;
  }
  // The mapping itself, for the statuses no test peer sends above.
  EXPECT_EQ(OutcomeForStatus(408), CallOutcome::kNoAnswer);
  EXPECT_EQ(OutcomeForStatus(484), CallOutcome::kWrongNumber);
  EXPECT_EQ(OutcomeForStatus(407), CallOutcome::kAuthRefused);
  EXPECT_EQ(OutcomeForStatus(200), CallOutcome::kConnected);
  // Numbers are digits and + * #.
  EXPECT_FALSE(a_->Dial("555@evil", T38At(30000)));
  // An empty number contains no forbidden character, so a check of the characters alone would let
  // it through.
  EXPECT_FALSE(a_->Dial("", T38At(30000)));
}

class SipCallShortDial : public SipCall {
 protected:
  // Long enough for the INVITE to reach b_ on loopback, short enough that the test hardly waits.
  SipCallShortDial() : SipCall(300ms) {}
};

TEST_F(SipCallShortDial, NoFinalAnswerWithinTheDialTimeoutIsNoAnswer) {
  const std::optional<CallId> call = a_->DialUri(AgentUri(b_->port()), T38At(30000));
  ASSERT_TRUE(call);
  const auto incoming = agents_.WaitFor(*b_, Kind::kIncoming);
  ASSERT_TRUE(incoming);  // rings, never answered
  const auto failed = agents_.WaitFor(*a_, Kind::kFailed);
  ASSERT_TRUE(failed);
  // Giving up locally reads the same as a 408 or 480 from the far end, so callers handle one
  // outcome for both.
  EXPECT_EQ(failed->outcome, CallOutcome::kNoAnswer);
  // The far end hears the CANCEL.
  const auto cancelled = agents_.WaitFor(*b_, Kind::kEnded);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->call, incoming->call);
}

TEST(SipCredentials, ComeFromAPrivateFileOrTheEnvironment) {
  TempDir dir;
  const std::string file = dir.File("sip.credentials");
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read. The colons in the password must come back as part of the value.
  std::ofstream(file) << "user=station7\npassword=s3cret:with:colons\n";
  std::string error;
  // Sets the mode outright, because the mode of a new file depends on the umask of whoever runs
  // the test.
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_FALSE(LoadCredentials(file, error));
  EXPECT_NE(error.find("0600"), std::string::npos) << error;
  // The error may end up in a log, so it names the mode that is needed but never the password.
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const auto credentials = LoadCredentials(file, error);
  ASSERT_TRUE(credentials) << error;
  EXPECT_EQ(credentials->user, "station7");
  EXPECT_EQ(credentials->password, "s3cret:with:colons");
  EXPECT_FALSE(LoadCredentials(dir.File("missing"), error));

  // Rewriting keeps the mode at 0600, so this refusal can only come from the missing password.
  std::ofstream(file) << "user=station7\n";
  EXPECT_FALSE(LoadCredentials(file, error));
  setenv("CASFAX_SIP_USER", "env-user", 1);
  // A value inherited from the shell would make the next check fail, so the variable is removed
  // first.
  unsetenv("CASFAX_SIP_PASSWORD");
  // An empty path selects the environment, where a user without a password is refused just as in a
  // file.
  EXPECT_FALSE(LoadCredentials({}, error));
  setenv("CASFAX_SIP_PASSWORD", "env-password", 1);
  const auto from_environment = LoadCredentials({}, error);
  ASSERT_TRUE(from_environment) << error;
  EXPECT_EQ(from_environment->user, "env-user");
  // The environment belongs to the whole process, so later tests would see these values.
  unsetenv("CASFAX_SIP_USER");
  unsetenv("CASFAX_SIP_PASSWORD");
}

}  // namespace
}  // namespace casfax::line::sip
