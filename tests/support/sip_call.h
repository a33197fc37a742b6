// SIP calls for the tests: user agents on loopback stepped together until the event a test
// waits for, the media descriptions of a station, and a fax over the T.38 streams two
// descriptions agree on.
#ifndef CASFAX_TESTS_SUPPORT_SIP_CALL_H_
#define CASFAX_TESTS_SUPPORT_SIP_CALL_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lines/sip/t38_endpoint.h"
#include "lines/sip/user_agent.h"
#include "support/temp_dir.h"

namespace casfax::testing {

// An agent on a free loopback port; the options' port is ignored.
std::unique_ptr<line::sip::UserAgent> OpenAgent(line::sip::UserAgentOptions options = {});
// sip:fax@127.0.0.1:<port>
std::string AgentUri(std::uint16_t port);

line::sip::LocalMedia T38At(std::uint16_t port);
line::sip::LocalMedia AudioAt(std::uint16_t port);

// Agents stepped together. WaitFor returns the first event of `kind` that `agent` reports;
// the events of other kinds (and of the other agents) seen on the way are kept in `seen`. Every
// wait ends on its event; a give-up time only bounds a test that would otherwise hang.
class Agents {
 public:
  // `step_wait`: how long each agent's step may wait for the network (0: spin, for timing).
  explicit Agents(std::vector<line::sip::UserAgent*> agents,
                  std::chrono::milliseconds step_wait = std::chrono::milliseconds(2))
      : agents_(std::move(agents)), step_wait_(step_wait) {}
  std::optional<line::sip::CallEvent> WaitFor(line::sip::UserAgent& agent,
                                              line::sip::CallEvent::Kind kind);
  void Step();

  std::vector<line::sip::CallEvent> seen;

 private:
  std::vector<line::sip::UserAgent*> agents_;
  std::chrono::milliseconds step_wait_;
};

// A T.38 endpoint on a free loopback port, before any description is agreed.
std::unique_ptr<line::sip::T38Endpoint> OpenEndpoint(bool calling);
// The endpoint made again on the same socket address with what `far`'s T.38 stream and `ours`
// agree, pointed at the far end's stream; nullptr (and a test failure) when `far` has none.
std::unique_ptr<line::sip::T38Endpoint> Connect(bool calling,
                                                std::unique_ptr<line::sip::T38Endpoint> bound,
                                                const line::sip::SessionDescription& far,
                                                const line::sip::LocalMedia& ours);

// Sends a fax of `pages` text pages from `caller` to `answerer` while `agents` keep stepping,
// and checks every page arrived identical.
void FaxOver(Agents& agents, line::sip::T38Endpoint& caller, line::sip::T38Endpoint& answerer,
             const TempDir& dir, int pages);

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_SIP_CALL_H_
