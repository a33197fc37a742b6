/*
 * Drives SIP calls and T.38 faxes between endpoints on loopback within one thread of test code.
 * Agents make progress only when stepped, so WaitFor and FaxOver keep stepping them all while they
 * wait. A T.38 endpoint is opened first to obtain a port that can be put in a description, and
 * Connect then reopens it on that port with the agreed parameters. FaxOver needs two endpoints
 * that already point at each other.
 */
#include "support/sip_call.h"

#include <gtest/gtest.h>

#include "support/t38_fax.h"

namespace casfax::testing {

using namespace std::chrono_literals;
using line::sip::CallEvent;
using line::sip::LocalMedia;
using line::sip::T38Endpoint;

std::unique_ptr<line::sip::UserAgent> OpenAgent(line::sip::UserAgentOptions options) {
  // Port 0 lets the system pick a free port, so agents in parallel tests do not collide.
  options.port = 0;
  std::string error;
  auto agent = line::sip::UserAgent::Open(options, error);
  EXPECT_TRUE(agent) << error;
  return agent;
}

std::string AgentUri(std::uint16_t port) { return "sip:fax@127.0.0.1:" + std::to_string(port); }

LocalMedia T38At(std::uint16_t port) {
  LocalMedia media;
  media.address = "127.0.0.1";
  media.port = port;
  return media;
}

// Differs from T38At only in the kind, which T38At leaves at the default of LocalMedia.
LocalMedia AudioAt(std::uint16_t port) {
  LocalMedia media = T38At(port);
  media.kind = line::sip::MediaKind::kAudio;
  return media;
}

// Returns at the first match, leaving later events queued in their agents for the next wait.
// Events already moved to seen are not searched again, so waiting for one that has passed runs to
// the 60-second limit and fails.
std::optional<CallEvent> Agents::WaitFor(line::sip::UserAgent& agent, CallEvent::Kind kind) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < give_up) {
    for (line::sip::UserAgent* each : agents_) {
      each->Step(step_wait_);
      while (auto event = each->NextEvent()) {
        if (each == &agent && event->kind == kind) return event;
        seen.push_back(*event);
      }
    }
  }
  ADD_FAILURE() << "no event of kind " << static_cast<int>(kind);
  return std::nullopt;
}

// Takes no events out of the agents, so a later WaitFor can still find them.
void Agents::Step() {
  for (line::sip::UserAgent* each : agents_) each->Step();
}

std::unique_ptr<T38Endpoint> OpenEndpoint(bool calling) {
  std::string error;
  auto endpoint = T38Endpoint::Open(calling, line::sip::T38Parameters{},
                                    *line::sip::UdpAddress::Parse("127.0.0.1", 0), error);
  EXPECT_TRUE(endpoint) << error;
  return endpoint;
}

std::unique_ptr<T38Endpoint> Connect(bool calling, std::unique_ptr<T38Endpoint> bound,
                                     const line::sip::SessionDescription& far,
                                     const LocalMedia& ours) {
  const line::sip::MediaDescription* image = far.Find(line::sip::MediaKind::kT38);
  EXPECT_NE(image, nullptr);
  if (image == nullptr || !bound) return nullptr;
  // The address is copied before the endpoint is destroyed, and the endpoint is destroyed before
  // the new one opens, because the port must be free to be bound again.
  const line::sip::UdpAddress local = bound->local();
  bound.reset();
  std::string error;
  auto endpoint = T38Endpoint::Open(calling, line::sip::AgreeT38(*image, ours), local, error);
  EXPECT_TRUE(endpoint) << error;
  const auto peer = line::sip::UdpAddress::Parse(image->address, image->port);
  EXPECT_TRUE(peer) << image->address;
  if (endpoint && peer) endpoint->SetPeer(*peer);
  return endpoint;
}

void FaxOver(Agents& agents, T38Endpoint& caller, T38Endpoint& answerer, const TempDir& dir,
             int pages) {
  const std::string sent = dir.File("send.tif");
  const std::string received = dir.File("received.tif");
  WriteTextFax(sent, pages);
  T38FaxEnd sending;
  T38FaxEnd receiving;
  SetUpFaxEnd(caller.t30(), true, sent, true, sending);
  SetUpFaxEnd(answerer.t30(), false, received, true, receiving);
  // Far more call time than the pages need at the slowest rate.
  const int max_ticks = (300 + 120 * pages) * 1000 / T38Endpoint::kTickMilliseconds;
  // Stepping the agents on the side keeps the SIP calls served during the fax. A failed assertion
  // leaves only this function; the calling test goes on.
  ASSERT_TRUE(RunT38Fax(caller, sending, answerer, receiving, max_ticks, [&] { agents.Step(); }));
  EXPECT_EQ(sending.completion, T30_ERR_OK) << t30_completion_code_to_str(sending.completion);
  EXPECT_EQ(receiving.completion, T30_ERR_OK) << t30_completion_code_to_str(receiving.completion);
  const auto expected = ReadFaxPages(sent);
  const auto got = ReadFaxPages(received);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(pages));
  EXPECT_TRUE(got == expected);
}

}  // namespace casfax::testing
