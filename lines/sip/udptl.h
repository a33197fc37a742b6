// UDPTL: the framing that carries T.38 IFP packets over UDP. Each datagram holds a 16-bit
// sequence number, the IFP packet it is about (the primary) and, for error recovery, either
// copies of the IFPs sent just before it (redundancy) or parity over them (FEC). The framing
// follows the aligned PER encoding of T.38's UDPTLPacket: lengths are length determinants (one
// byte below 128, two bytes with the top bits 10 below 16384; fragmented lengths are never
// needed by a datagram and are refused).
//
// The parser reads network input: every length is checked against the datagram before a byte of
// it is read, and a datagram that does not end where its last field ends is refused.
#ifndef CASFAX_LINES_SIP_UDPTL_H_
#define CASFAX_LINES_SIP_UDPTL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace casfax::line::sip {

using Bytes = std::span<const std::uint8_t>;

// The largest IFP (and so the largest datagram) this framing handles: a length determinant of two
// bytes reaches 16383, and no datagram a T.38 peer announces (T38FaxMaxDatagram) comes near it.
inline constexpr std::size_t kMaxIfpBytes = 16383;
// Redundant copies a sender may be asked to add, and the most a received datagram's copies are
// looked at (a datagram may carry more; the older ones are checked for bounds and not used).
inline constexpr int kMaxRedundancy = 8;

// One parsed datagram; the spans point into the datagram it was parsed from.
struct UdptlPacket {
  std::uint16_t seq = 0;
  Bytes primary;
  // The copies it carries of the IFPs before it: secondary[0] is seq - 1, secondary[1] seq - 2...
  std::array<Bytes, kMaxRedundancy> secondary{};
  int secondary_count = 0;  // of those, the ones filled in (at most kMaxRedundancy)
  bool fec = false;         // error recovery by FEC: no copies, only the primary is usable
};

// Parses one datagram; nullopt when it is not a well-formed UDPTL packet (a length past its end,
// an empty IFP, bytes after the last field, a fragmented length).
std::optional<UdptlPacket> ParseUdptl(Bytes datagram);

// Frames IFPs as numbered datagrams with redundant copies of the ones sent before.
class UdptlSender {
 public:
  // `redundancy` copies of earlier IFPs go with each (0..kMaxRedundancy, clamped), as long as
  // the datagram stays within `max_datagram` bytes: the oldest copies are left out first.
  UdptlSender(int redundancy, std::size_t max_datagram);

  // Frames `ifp` as the next packet. The same datagram is what every repeat of this IFP sends (a
  // repeat carries the same sequence number; the receiver drops it). Empty when the IFP itself
  // does not fit in max_datagram (nothing is numbered then).
  Bytes Frame(Bytes ifp);

  std::uint16_t next_seq() const { return next_seq_; }

 private:
  int redundancy_;
  std::size_t max_datagram_;
  std::uint16_t next_seq_ = 0;
  std::vector<std::vector<std::uint8_t>> history_;  // most recent first, at most redundancy_
  std::vector<std::uint8_t> datagram_;
};

// Turns received datagrams back into the IFP stream: each IFP once, in order, those lost on the
// way recovered from the copies later datagrams carry where they can be.
class UdptlReceiver {
 public:
  // Called for each IFP, with its sequence number, oldest first.
  using Deliver = std::function<void(std::uint16_t seq, Bytes ifp)>;

  // Hands over what `datagram` makes newly available. False for a malformed datagram (nothing is
  // delivered from it). A repeat or a late datagram delivers nothing; a sequence number far
  // behind the stream (more than kResyncDistance) is taken as the sender starting over.
  bool Receive(Bytes datagram, const Deliver& deliver);

  // IFPs known lost: skipped in the sequence and not in any copy that came after.
  std::uint64_t lost() const { return lost_; }
  // IFPs delivered from a redundant copy because their own datagram never came.
  std::uint64_t recovered() const { return recovered_; }
  // Datagrams refused as malformed.
  std::uint64_t malformed() const { return malformed_; }

  static constexpr int kResyncDistance = 1024;

 private:
  std::optional<std::uint16_t> expected_;  // the next sequence number not yet delivered
  std::uint64_t lost_ = 0;
  std::uint64_t recovered_ = 0;
  std::uint64_t malformed_ = 0;
};

}  // namespace casfax::line::sip

#endif  // CASFAX_LINES_SIP_UDPTL_H_
