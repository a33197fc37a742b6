// Real faxes between two spandsp T.38 terminals over UDPTL on loopback sockets: directly, and
// through a relay that drops datagrams by a fixed seed, where redundancy must keep every page
// identical to the pixel.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lines/sip/t38_endpoint.h"
#include "support/t38_fax.h"
#include "support/temp_dir.h"

namespace casfax::line::sip {
namespace {

using casfax::testing::TempDir;

// Call time a test fax may take before it counts as stalled: far more than three pages need.
constexpr int kMaxTicks = 15 * 60 * 1000 / T38Endpoint::kTickMilliseconds;

// Port 0 lets the system choose a free port, so tests need no fixed one. The port actually bound
// is read back through local().
UdpAddress Loopback() { return *UdpAddress::Parse("127.0.0.1", 0); }

// Sits between the two ends, one socket facing each, and passes datagrams on in both
// directions, dropping each with probability `loss` (its own seeded generator each way).
class LossyRelay {
 public:
  // Each direction draws from its own generator, so the amount of traffic one way does not shift
  // which datagrams are dropped the other way. The XOR makes the two sequences start from
  // different seeds.
  LossyRelay(double loss, std::uint32_t seed)
      : loss_(loss), toward_b_random_(seed), toward_a_random_(seed ^ 0x9E3779B9u) {
    std::string error;
    auto facing_a = UdpSocket::Open(Loopback(), error);
    auto facing_b = UdpSocket::Open(Loopback(), error);
    EXPECT_TRUE(facing_a && facing_b) << error;
    facing_a_ = std::make_unique<UdpSocket>(std::move(*facing_a));
    facing_b_ = std::make_unique<UdpSocket>(std::move(*facing_b));
  }
  // The ends need the relay's addresses and the relay needs theirs, so the relay opens its sockets
  // first and learns the ends here. This must happen before the first Pump.
  void Connect(const UdpAddress& a, const UdpAddress& b) {
    a_ = a;
    b_ = b;
  }
  const UdpAddress& facing_a() const { return facing_a_->local(); }
  const UdpAddress& facing_b() const { return facing_b_->local(); }

  // The relay has no thread or timer. Datagrams wait in its sockets until this runs.
  void Pump() {
    Pass(*facing_a_, *facing_b_, b_, toward_b_random_);
    Pass(*facing_b_, *facing_a_, a_, toward_a_random_);
  }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t passed() const { return passed_; }

 private:
  void Pass(UdpSocket& from, UdpSocket& out, const UdpAddress& to, std::mt19937& random) {
    from.Drain([&](Bytes datagram, const UdpAddress&) {
      // One draw per datagram. A loss of 0.05 drops about one in twenty.
      if (std::bernoulli_distribution(loss_)(random)) {
        ++dropped_;
        return;
      }
      ++passed_;
      // Sent from the socket that faces the receiver, whose address that end has as its peer. Sent
      // from the other socket, it would count as a foreign datagram.
      out.SendTo(datagram, to);
    });
  }

  double loss_;
  std::mt19937 toward_b_random_;
  std::mt19937 toward_a_random_;
  std::unique_ptr<UdpSocket> facing_a_;
  std::unique_ptr<UdpSocket> facing_b_;
  UdpAddress a_;
  UdpAddress b_;
  // Both counters add up the two directions.
  std::uint64_t dropped_ = 0;
  std::uint64_t passed_ = 0;
};

struct FaxCase {
  // Also the name of the received TIFF, so it must differ between cases that share a test's
  // directory.
  std::string name;
  bool paced;
  bool ecm;
  int redundancy;
  double loss;  // < 0: the ends talk directly, no relay
};

class T38OverUdptl : public ::testing::Test {
 protected:
  // Runs a three-page fax as `test` says and checks every page arrived identical.
  void Fax(const FaxCase& test) {
    SCOPED_TRACE(test.name);
    constexpr int kPages = 3;
    const std::string sent = dir_.File("send.tif");
    const std::string received = dir_.File(test.name + ".tif");
    // Written by the first case of a test and reused by the later ones, since the directory
    // belongs to the fixture.
    if (!std::filesystem::exists(sent)) casfax::testing::WriteTextFax(sent, kPages);

    T38Parameters parameters;
    parameters.paced = test.paced;
    parameters.redundancy = test.redundancy;
    std::string error;
    const auto caller = T38Endpoint::Open(true, parameters, Loopback(), error);
    // A fatal failure returns from this function only, so the caller's loop still goes on to its
    // next case.
    ASSERT_TRUE(caller) << error;
    const auto answerer = T38Endpoint::Open(false, parameters, Loopback(), error);
    ASSERT_TRUE(answerer) << error;
    casfax::testing::T38FaxEnd sending;
    casfax::testing::T38FaxEnd receiving;
    casfax::testing::SetUpFaxEnd(caller->t30(), true, sent, test.ecm, sending);
    casfax::testing::SetUpFaxEnd(answerer->t30(), false, received, test.ecm, receiving);

    std::unique_ptr<LossyRelay> relay;
    if (test.loss < 0) {
      caller->SetPeer(answerer->local());
      answerer->SetPeer(caller->local());
    } else {
      relay = std::make_unique<LossyRelay>(test.loss, 20261225);
      relay->Connect(caller->local(), answerer->local());
      caller->SetPeer(relay->facing_a());
      answerer->SetPeer(relay->facing_b());
    }
    const bool ended =
        casfax::testing::RunT38Fax(*caller, sending, *answerer, receiving, kMaxTicks, [&] {
          if (relay) relay->Pump();
        });
    // A fax that did not end stops here, before a possibly incomplete TIFF is read.
    ASSERT_TRUE(ended);
    EXPECT_EQ(sending.completion, T30_ERR_OK) << t30_completion_code_to_str(sending.completion);
    EXPECT_EQ(receiving.completion, T30_ERR_OK) << t30_completion_code_to_str(receiving.completion);
    EXPECT_EQ(sending.pages, kPages);
    const std::vector<fax::Page> expected = casfax::testing::ReadFaxPages(sent);
    const std::vector<fax::Page> got = casfax::testing::ReadFaxPages(received);
    // Fatal, because the loop below uses one index for both vectors.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t page = 0; page < got.size(); ++page) {
      EXPECT_TRUE(got[page] == expected[page]) << "page " << page + 1 << " differs";
    }
    if (relay) {
      // Without a dropped datagram the case would prove nothing about redundancy.
      EXPECT_GT(relay->dropped(), 0u);
      // What the relay dropped towards the answerer, it got back from copies or never needed.
      EXPECT_GT(answerer->stats().recovered + caller->stats().recovered, 0u);
    }
    EXPECT_EQ(caller->stats().malformed + answerer->stats().malformed, 0u);
    // Also shows that the relay's addresses are wired up correctly: a datagram from the wrong
    // relay socket would be counted here.
    EXPECT_EQ(caller->stats().foreign_datagrams + answerer->stats().foreign_datagrams, 0u);
  }

  TempDir dir_;
};

TEST_F(T38OverUdptl, CleanFaxPacedAndUnpaced) {
  for (const FaxCase& test : std::vector<FaxCase>{
           {"paced-ecm", true, true, 3, -1},
           {"paced-no-ecm", true, false, 3, -1},
           {"unpaced-ecm", false, true, 3, -1},
           {"unpaced-no-ecm-no-redundancy", false, false, 0, -1},
       }) {
    Fax(test);
  }
}

TEST_F(T38OverUdptl, RedundancyKeepsEveryPageThroughLoss) {
  // With three copies an IFP travels in its own datagram and the next three, so it is lost only
  // when four in a row are dropped: at 5% that is 0.05^4, about 1 in 160,000. The cases without
  // ECM have no retransmission of damaged frames to fall back on.
  for (const FaxCase& test : std::vector<FaxCase>{
           {"loss1-ecm", true, true, 3, 0.01},
           {"loss1-no-ecm", true, false, 3, 0.01},
           {"loss5-ecm", true, true, 3, 0.05},
           {"loss5-no-ecm", true, false, 3, 0.05},
           {"loss5-ecm-unpaced", false, true, 3, 0.05},
       }) {
    Fax(test);
  }
}

TEST_F(T38OverUdptl, DatagramsFromElsewhereAreIgnored) {
  T38Parameters parameters;
  std::string error;
  const auto endpoint = T38Endpoint::Open(false, parameters, Loopback(), error);
  auto stranger = UdpSocket::Open(Loopback(), error);
  ASSERT_TRUE(endpoint && stranger) << error;
  // A datagram limit of 8 bytes must be refused when the endpoint is opened, with a reason that
  // mentions the datagram.
  EXPECT_FALSE(T38Endpoint::Open(true, T38Parameters{.max_datagram = 8}, Loopback(), error));
  EXPECT_NE(error.find("datagram"), std::string::npos) << error;

  // Well formed on purpose: sequence number 0, a one-byte IFP and no copies. Only its source can
  // be the reason for ignoring it.
  const std::vector<std::uint8_t> datagram = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
  ASSERT_TRUE(stranger->SendTo(datagram, endpoint->local()));
  // The datagram is already waiting when the peer is set, so the source has to be compared when it
  // is read.
  endpoint->SetPeer(*UdpAddress::Parse("127.0.0.1", 9));
  // The loop stops as soon as the datagram is counted; the tick limit keeps a failure from hanging
  // the test.
  for (int tick = 0; tick < 1000 && endpoint->stats().foreign_datagrams == 0; ++tick) {
    endpoint->Tick();
  }
  EXPECT_EQ(endpoint->stats().foreign_datagrams, 1u);
  EXPECT_EQ(endpoint->stats().datagrams_received, 0u);
}

}  // namespace
}  // namespace casfax::line::sip
