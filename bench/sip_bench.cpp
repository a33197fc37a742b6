// SIP call setup between two of this station's user agents in one process on loopback: the
// time from placing the INVITE to holding the 200 (the answering agent answers the moment it
// sees the call), then the BYE, which is not counted. Real time; no reference: the goal is
// setup under 5 ms station to station.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "support/sip_call.h"

namespace {

using casfax::line::sip::CallEvent;
using Clock = std::chrono::steady_clock;

void BM_SipCallSetup(benchmark::State& state) {
  const auto caller = casfax::testing::OpenAgent();
  const auto answerer = casfax::testing::OpenAgent();
  if (!caller || !answerer) {
    state.SkipWithError("no agents");
    return;
  }
  casfax::testing::Agents agents({caller.get(), answerer.get()}, std::chrono::milliseconds(0));
  const std::string uri = casfax::testing::AgentUri(answerer->port());
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const std::optional<casfax::line::sip::CallId> call =
        caller->DialUri(uri, casfax::testing::T38At(40000));
    const auto incoming = agents.WaitFor(*answerer, CallEvent::Kind::kIncoming);
    if (!call || !incoming) {
      state.SkipWithError("the call did not arrive");
      return;
    }
    answerer->Answer(incoming->call, casfax::testing::T38At(40002));
    if (!agents.WaitFor(*caller, CallEvent::Kind::kConnected)) {
      state.SkipWithError("the call was not answered");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    caller->Hangup(*call);
    agents.WaitFor(*answerer, CallEvent::Kind::kEnded);
    agents.seen.clear();
  }
}
BENCHMARK(BM_SipCallSetup)
    ->Name("casfax/SipCallSetupInviteTo200")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
