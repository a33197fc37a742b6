// UDPTL framing: the bytes of a datagram, what the parser refuses, the sender's redundancy within
// the far end's datagram size, and the receiver putting the IFP stream back together.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lines/sip/udp.h"
#include "lines/sip/udptl.h"

namespace casfax::line::sip {
namespace {

using Datagram = std::vector<std::uint8_t>;

// Byte i is number * 13 + i modulo 256, so Ifp(2) is 26, 27, 28. For the numbers 0 to 19 the first
// bytes, 0 to 247, all differ, so a mixed-up packet shows.
std::vector<std::uint8_t> Ifp(int number, std::size_t size = 3) {
  std::vector<std::uint8_t> ifp(size);
  for (std::size_t i = 0; i < size; ++i) ifp[i] = static_cast<std::uint8_t>(number * 13 + i);
  return ifp;
}

// Copies the viewed bytes, so they can be compared and kept after the view's buffer changes.
std::vector<std::uint8_t> ToVector(Bytes bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Udptl, DatagramBytesFollowTheAlignedEncoding) {
  UdptlSender sender(2, 400);
  // Sequence number with the high byte first, length, IFP, then 0x00 for recovery by copies and
  // the number of copies. The first packet has nothing earlier to repeat, so that number is 0.
  EXPECT_EQ(ToVector(sender.Frame(std::vector<std::uint8_t>{0xAA})),
            (Datagram{0x00, 0x00, 0x01, 0xAA, 0x00, 0x00}));
  EXPECT_EQ(ToVector(sender.Frame(std::vector<std::uint8_t>{0xBB, 0xCC})),
            (Datagram{0x00, 0x01, 0x02, 0xBB, 0xCC, 0x00, 0x01, 0x01, 0xAA}));
  // Copies run from the newest back: BB CC from packet 1 comes before AA from packet 0, each with
  // its own length.
  EXPECT_EQ(ToVector(sender.Frame(std::vector<std::uint8_t>{0xDD})),
            (Datagram{0x00, 0x02, 0x01, 0xDD, 0x00, 0x02, 0x02, 0xBB, 0xCC, 0x01, 0xAA}));
  // An IFP of 128 bytes or more has a two-byte length.
  UdptlSender long_sender(0, 400);
  // For 200 the length bytes are 0x80 with the upper bits of the length, here 0, and then 200. The
  // total is 2 for the sequence number, 2 for the length, 200 for the IFP and 2 for an empty copy
  // list.
  const Bytes framed = long_sender.Frame(Ifp(1, 200));
  ASSERT_EQ(framed.size(), 2u + 2u + 200u + 2u);
  EXPECT_EQ(framed[2], 0x80);
  EXPECT_EQ(framed[3], 200);
}

TEST(Udptl, ParsesWhatTheSenderFramesAtEveryRedundancy) {
  for (int redundancy = 0; redundancy <= kMaxRedundancy; ++redundancy) {
    UdptlSender sender(redundancy, kMaxIfpBytes);
    for (int number = 0; number < 12; ++number) {
      // Sizes run from 1 to 254 bytes and pass 128 at packet 6 (1 + 6 * 23 = 139), so both length
      // forms occur in primaries and in copies.
      const std::vector<std::uint8_t> ifp = Ifp(number, 1 + number * 23);
      const Datagram datagram = ToVector(sender.Frame(ifp));
      const auto packet = ParseUdptl(datagram);
      ASSERT_TRUE(packet) << "redundancy " << redundancy << " packet " << number;
      EXPECT_EQ(packet->seq, number);
      EXPECT_EQ(ToVector(packet->primary), ifp);
      EXPECT_FALSE(packet->fec);
      // Packet n has only n predecessors, so the first packets carry fewer copies than asked for.
      ASSERT_EQ(packet->secondary_count, std::min(redundancy, number));
      for (int back = 1; back <= packet->secondary_count; ++back) {
        EXPECT_EQ(ToVector(packet->secondary[back - 1]),
                  Ifp(number - back, 1 + (number - back) * 23));
      }
    }
  }
}

TEST(Udptl, RefusesMalformedDatagrams) {
  // Many rows take the valid datagram 00 01 01 AA 00 00 and break one field. The row with an extra
  // byte shows that the fields must fill the datagram exactly.
  const std::vector<std::pair<std::string, Datagram>> cases = {
      {"empty", {}},
      {"sequence number cut", {0x00}},
      {"no primary", {0x00, 0x01}},
      {"primary past the end", {0x00, 0x01, 0x05, 0xAA, 0xBB}},
      {"empty primary", {0x00, 0x01, 0x00, 0x00, 0x00}},
      {"no error recovery", {0x00, 0x01, 0x01, 0xAA}},
      {"unknown choice", {0x00, 0x01, 0x01, 0xAA, 0x40, 0x00}},
      {"fragmented length", {0x00, 0x01, 0xC1, 0xAA, 0x00, 0x00}},
      {"two-byte length cut", {0x00, 0x01, 0x80}},
      {"copy count past the end", {0x00, 0x01, 0x01, 0xAA, 0x00, 0x02, 0x01, 0xBB}},
      {"copy past the end", {0x00, 0x01, 0x01, 0xAA, 0x00, 0x01, 0x03, 0xBB}},
      {"empty copy", {0x00, 0x01, 0x01, 0xAA, 0x00, 0x01, 0x00}},
      {"no copy count", {0x00, 0x01, 0x01, 0xAA, 0x00}},
      {"a byte after the last field", {0x00, 0x01, 0x01, 0xAA, 0x00, 0x00, 0x00}},
      {"parity blocks past the end", {0x00, 0x01, 0x01, 0xAA, 0x80, 0x01, 0x03, 0x02, 0x01, 0xCC}},
      {"parity count missing", {0x00, 0x01, 0x01, 0xAA, 0x80, 0x01, 0x03}},
  };
  for (const auto& [name, datagram] : cases) {
    EXPECT_FALSE(ParseUdptl(datagram)) << name;
  }
  // FEC: the primary is usable, the parity is not used.
  const Datagram fec = {0x01, 0x02, 0x01, 0xAA, 0x80, 0x01, 0x03, 0x01, 0x02, 0xCC, 0xDD};
  const auto packet = ParseUdptl(fec);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->fec);
  EXPECT_EQ(packet->seq, 0x0102);
  EXPECT_EQ(packet->secondary_count, 0);
}

TEST(Udptl, CopiesBeyondTheLimitAreCheckedButNotKept) {
  Datagram datagram = {0x00, 0x20, 0x01, 0xAA, 0x00, kMaxRedundancy + 2};
  for (int i = 0; i < kMaxRedundancy + 2; ++i) datagram.insert(datagram.end(), {0x01, 0x10});
  const auto packet = ParseUdptl(datagram);
  ASSERT_TRUE(packet);
  // The two extra copies still have to be stepped over, or their bytes would look like data after
  // the last field and the datagram would be refused.
  EXPECT_EQ(packet->secondary_count, kMaxRedundancy);
  datagram.back() = 0x05;  // the last copy's length now points past the end, then its byte
  datagram.push_back(0x00);
  EXPECT_FALSE(ParseUdptl(datagram));
}

TEST(Udptl, SenderKeepsWithinTheFarEndsDatagram) {
  // 100-byte IFPs with three copies wanted: 2 + 1 + 100 + 1 + 1 = 105 bytes alone, each copy 101.
  UdptlSender sender(3, 310);
  for (int number = 0; number < 6; ++number) {
    const Bytes datagram = sender.Frame(Ifp(number, 100));
    ASSERT_LE(datagram.size(), 310u);
    EXPECT_EQ(ParseUdptl(datagram)->secondary_count, std::min(number, 2));
  }
  // An IFP that cannot fit even alone is not sent and takes no sequence number.
  EXPECT_TRUE(sender.Frame(Ifp(9, 306)).empty());
  // Had the refused IFP used up a number, the receiver would see a gap and count a loss that never
  // happened on the way.
  EXPECT_EQ(sender.next_seq(), 6);
  // The parser refuses an empty primary, so the sender does not frame one.
  EXPECT_TRUE(sender.Frame({}).empty());
  EXPECT_EQ(ParseUdptl(sender.Frame(Ifp(10, 200)))->seq, 6);
}

// Sends IFPs 0..count-1 through a sender of `redundancy`, hands the receiver the datagrams whose
// index `arrives` lets through, in the order given, and records what comes out.
struct Delivered {
  std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> ifps;
  std::uint64_t lost = 0;
  std::uint64_t recovered = 0;
};

// All 20 datagrams are framed before any is received, so an order can skip, repeat or swap them
// freely. Its entries must stay below 20.
Delivered SendThrough(int redundancy, const std::vector<int>& order) {
  UdptlSender sender(redundancy, 400);
  std::vector<Datagram> datagrams;
  for (int number = 0; number < 20; ++number)
    datagrams.push_back(ToVector(sender.Frame(Ifp(number))));
  UdptlReceiver receiver;
  Delivered delivered;
  for (const int index : order) {
    // Receive returns true for repeated and late datagrams too, as long as they are well formed.
    // The callback may run several times for one datagram, when copies fill a gap, or not at all.
    EXPECT_TRUE(receiver.Receive(datagrams[index], [&](std::uint16_t seq, Bytes ifp) {
      delivered.ifps.emplace_back(seq, ToVector(ifp));
    }));
  }
  delivered.lost = receiver.lost();
  delivered.recovered = receiver.recovered();
  return delivered;
}

TEST(Udptl, ReceiverRebuildsTheStreamFromCopies) {
  struct Case {
    std::string name;
    int redundancy;
    std::vector<int> order;     // datagram indices as they arrive
    std::vector<int> expected;  // IFP numbers delivered, in order
    std::uint64_t lost;
    std::uint64_t recovered;
  };
  // With three lost, datagram 4 follows 0 and carries copies of 3 and 2, so 1 is lost and two are
  // recovered. In the late case datagram 2 has already delivered 1 from its copy, so datagram 1
  // itself yields nothing. When the first datagrams are lost, the copies in datagram 2 are
  // delivered but counted neither as lost nor as recovered, as no stream had begun.
  const std::vector<Case> cases = {
      {"in order", 2, {0, 1, 2, 3}, {0, 1, 2, 3}, 0, 0},
      {"one lost, recovered", 2, {0, 1, 3, 4}, {0, 1, 2, 3, 4}, 0, 1},
      {"two lost, both recovered", 2, {0, 3, 4}, {0, 1, 2, 3, 4}, 0, 2},
      {"three lost with two copies", 2, {0, 4, 5}, {0, 2, 3, 4, 5}, 1, 2},
      {"no redundancy", 0, {0, 2, 3}, {0, 2, 3}, 1, 0},
      {"repeats delivered once", 2, {0, 0, 1, 1, 1, 2}, {0, 1, 2}, 0, 0},
      {"late datagram after its copy", 2, {0, 2, 1, 3}, {0, 1, 2, 3}, 0, 1},
      {"first datagrams lost", 3, {2, 3}, {0, 1, 2, 3}, 0, 0},
  };
  for (const Case& test : cases) {
    const Delivered delivered = SendThrough(test.redundancy, test.order);
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> expected;
    for (const int number : test.expected) expected.emplace_back(number, Ifp(number));
    // Compares sequence numbers along with bytes, so a copy delivered under the wrong number
    // fails.
    EXPECT_EQ(delivered.ifps, expected) << test.name;
    EXPECT_EQ(delivered.lost, test.lost) << test.name;
    EXPECT_EQ(delivered.recovered, test.recovered) << test.name;
  }
}

TEST(Udptl, ReceiverFollowsWrapAndRestartAndRefusesGarbage) {
  UdptlReceiver receiver;
  std::vector<std::uint16_t> seqs;
  const auto record = [&](std::uint16_t seq, Bytes) { seqs.push_back(seq); };
  // The smallest useful datagram: the given sequence number, the one-byte IFP AA and no copies, so
  // a gap cannot be filled.
  const auto datagram = [](std::uint16_t seq) {
    return Datagram{static_cast<std::uint8_t>(seq >> 8),
                    static_cast<std::uint8_t>(seq),
                    0x01,
                    0xAA,
                    0x00,
                    0x00};
  };
  // The step from 65535 to 0 is an advance of one modulo 65536, not a gap or a restart.
  for (const std::uint16_t seq : {65534, 65535, 0, 1})
    ASSERT_TRUE(receiver.Receive(datagram(seq), record));
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{65534, 65535, 0, 1}));
  EXPECT_EQ(receiver.lost(), 0u);
  // Far behind the stream: the sender started over.
  seqs.clear();
  // From 30001 to 5 is 29996 back, or 35540 forward modulo 65536. That is too far for a late
  // datagram, which would be dropped, so 5 and 6 are delivered as a new stream.
  for (const std::uint16_t seq : {30000, 30001, 5, 6})
    ASSERT_TRUE(receiver.Receive(datagram(seq), record));
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{30000, 30001, 5, 6}));
  seqs.clear();
  // The length promises nine bytes and one follows. The datagram is counted as malformed and
  // nothing is delivered.
  EXPECT_FALSE(receiver.Receive(Datagram{0x00, 0x07, 0x09, 0xAA}, record));
  EXPECT_TRUE(seqs.empty());
  EXPECT_EQ(receiver.malformed(), 1u);
}

TEST(UdpEndpoint, AddressesAreNumericOnly) {
  EXPECT_EQ(UdpAddress::Parse("127.0.0.1", 5060)->host(), "127.0.0.1");
  EXPECT_EQ(UdpAddress::Parse("127.0.0.1", 5060)->port(), 5060);
  EXPECT_TRUE(UdpAddress::Parse("::1", 9)->ipv6());
  EXPECT_EQ(UdpAddress::Parse("::1", 9)->host(), "::1");
  // The port is a separate argument, so text that contains one is refused, as are a host name, an
  // incomplete address and a zone mark with no zone after it.
  for (const char* bad : {"localhost", "1.2.3", "", "127.0.0.1:5060", "::1%"}) {
    EXPECT_FALSE(UdpAddress::Parse(bad, 1)) << bad;
  }
  EXPECT_EQ(*UdpAddress::Parse("127.0.0.1", 7), *UdpAddress::Parse("127.0.0.1", 7));
  // Two sockets on one host differ only in their port, so equality has to include it.
  EXPECT_FALSE(*UdpAddress::Parse("127.0.0.1", 7) == *UdpAddress::Parse("127.0.0.1", 8));
}

TEST(UdpEndpoint, DrainsEveryWaitingDatagramWithItsSource) {
  std::string error;
  auto receiver = UdpSocket::Open(*UdpAddress::Parse("127.0.0.1", 0), error);
  auto sender = UdpSocket::Open(*UdpAddress::Parse("127.0.0.1", 0), error);
  ASSERT_TRUE(receiver && sender) << error;
  // The socket asked for port 0, so local() must report the port the system assigned; the sends
  // below depend on it.
  EXPECT_NE(receiver->local().port(), 0);
  EXPECT_GT(receiver->receive_buffer(), 0);
  std::set<std::uint8_t> seen;
  std::size_t drained = 0;
  // Loopback delivers within sendto, but the wait is bounded by datagrams, not by time.
  for (std::uint8_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(sender->SendTo(Datagram{i, 1, 2, 3}, receiver->local()));
  }
  for (int round = 0; round < 1000 && seen.size() < 200; ++round) {
    drained += receiver->Drain([&](Bytes datagram, const UdpAddress& from) {
      EXPECT_EQ(from, sender->local());
      EXPECT_EQ(datagram.size(), 4u);
      seen.insert(datagram[0]);
    });
  }
  EXPECT_EQ(seen.size(), 200u);
  // The set ignores repeats while this total counts them, so both being 200 means each datagram
  // was handed over exactly once.
  EXPECT_EQ(drained, 200u);
  // With nothing waiting, Drain returns 0 at once instead of blocking.
  EXPECT_EQ(receiver->Drain([](Bytes, const UdpAddress&) {}), 0u);
  // Taken ports are refused with a reason.
  EXPECT_FALSE(UdpSocket::Open(receiver->local(), error));
  EXPECT_NE(error.find("cannot bind"), std::string::npos) << error;
}

}  // namespace
}  // namespace casfax::line::sip
