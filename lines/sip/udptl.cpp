#include "lines/sip/udptl.h"

#include <algorithm>

namespace casfax::line::sip {
namespace {

constexpr std::uint8_t kRedundancyChoice = 0x00;
constexpr std::uint8_t kFecChoice = 0x80;

// Reads the datagram front to back; every read checks what is left first.
class Reader {
 public:
  explicit Reader(Bytes bytes) : bytes_(bytes) {}

  bool Byte(std::uint8_t& out) {
    if (at_ >= bytes_.size()) return false;
    out = bytes_[at_++];
    return true;
  }
  // A length determinant of one or two bytes; the fragmented form (11xxxxxx) is refused.
  bool Length(std::size_t& out) {
    std::uint8_t first = 0;
    if (!Byte(first)) return false;
    if ((first & 0x80) == 0) {
      out = first;
      return true;
    }
    if ((first & 0xC0) != 0x80) return false;
    std::uint8_t second = 0;
    if (!Byte(second)) return false;
    out = (static_cast<std::size_t>(first & 0x3F) << 8) | second;
    return true;
  }
  bool Take(std::size_t count, Bytes& out) {
    if (count > bytes_.size() - at_) return false;
    out = bytes_.subspan(at_, count);
    at_ += count;
    return true;
  }
  // A length determinant and that many bytes, at least one.
  bool Field(Bytes& out) {
    std::size_t length = 0;
    return Length(length) && length > 0 && Take(length, out);
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

std::size_t LengthBytes(std::size_t length) { return length < 0x80 ? 1 : 2; }

void AppendLength(std::vector<std::uint8_t>& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(static_cast<std::uint8_t>(0x80 | (length >> 8)));
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
  }
}

void AppendField(std::vector<std::uint8_t>& out, Bytes field) {
  AppendLength(out, field.size());
  out.insert(out.end(), field.begin(), field.end());
}

}  // namespace

std::optional<UdptlPacket> ParseUdptl(Bytes datagram) {
  Reader reader(datagram);
  UdptlPacket packet;
  std::uint8_t high = 0;
  std::uint8_t low = 0;
  std::uint8_t choice = 0;
  if (!reader.Byte(high) || !reader.Byte(low) || !reader.Field(packet.primary) ||
      !reader.Byte(choice)) {
    return std::nullopt;
  }
  packet.seq = static_cast<std::uint16_t>((high << 8) | low);
  if (choice == kRedundancyChoice) {
    std::size_t count = 0;
    if (!reader.Length(count)) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) {
      Bytes copy;
      if (!reader.Field(copy)) return std::nullopt;
      if (i < packet.secondary.size()) packet.secondary[i] = copy;
    }
    packet.secondary_count = static_cast<int>(std::min(count, packet.secondary.size()));
  } else if (choice == kFecChoice) {
    // fec-npackets (an unconstrained integer: its length, then its bytes) and the parity blocks.
    Bytes npackets;
    std::size_t blocks = 0;
    if (!reader.Field(npackets) || !reader.Length(blocks)) return std::nullopt;
    for (std::size_t i = 0; i < blocks; ++i) {
      Bytes block;
      if (!reader.Field(block)) return std::nullopt;
    }
    packet.fec = true;
  } else {
    return std::nullopt;
  }
  if (!reader.AtEnd()) return std::nullopt;
  return packet;
}

UdptlSender::UdptlSender(int redundancy, std::size_t max_datagram)
    : redundancy_(std::clamp(redundancy, 0, kMaxRedundancy)),
      max_datagram_(std::min(max_datagram, kMaxIfpBytes)) {}

Bytes UdptlSender::Frame(Bytes ifp) {
  // Sequence number, the primary, the choice and the count of copies (always one byte here).
  const std::size_t base = 2 + LengthBytes(ifp.size()) + ifp.size() + 2;
  if (ifp.empty() || base > max_datagram_) return {};
  std::size_t size = base;
  std::size_t copies = 0;
  while (copies < history_.size()) {
    const std::size_t copy = LengthBytes(history_[copies].size()) + history_[copies].size();
    if (size + copy > max_datagram_) break;
    size += copy;
    ++copies;
  }
  datagram_.clear();
  datagram_.push_back(static_cast<std::uint8_t>(next_seq_ >> 8));
  datagram_.push_back(static_cast<std::uint8_t>(next_seq_ & 0xFF));
  AppendField(datagram_, ifp);
  datagram_.push_back(kRedundancyChoice);
  AppendLength(datagram_, copies);
  for (std::size_t i = 0; i < copies; ++i) AppendField(datagram_, history_[i]);
  ++next_seq_;
  if (redundancy_ > 0) {
    if (history_.size() == static_cast<std::size_t>(redundancy_)) history_.pop_back();
    history_.insert(history_.begin(), std::vector<std::uint8_t>(ifp.begin(), ifp.end()));
  }
  return datagram_;
}

bool UdptlReceiver::Receive(Bytes datagram, const Deliver& deliver) {
  const std::optional<UdptlPacket> packet = ParseUdptl(datagram);
  if (!packet) {
    ++malformed_;
    return false;
  }
  const std::uint16_t seq = packet->seq;
  // Distance from the next expected number, modulo 2^16: negative is behind the stream.
  const int ahead = expected_ ? static_cast<std::int16_t>(seq - *expected_) : 0;
  if (ahead < 0 && ahead >= -kResyncDistance) return true;  // a repeat or a late one
  // The first datagram, or the sender starting over: its copies are the IFPs just before it.
  const int missing = (!expected_ || ahead < 0) ? packet->secondary_count : ahead;
  for (int back = missing; back >= 1; --back) {
    const auto missing_seq = static_cast<std::uint16_t>(seq - back);
    if (back <= packet->secondary_count) {
      if (expected_ && ahead >= 0) ++recovered_;
      deliver(missing_seq, packet->secondary[back - 1]);
    } else {
      ++lost_;
    }
  }
  deliver(seq, packet->primary);
  expected_ = static_cast<std::uint16_t>(seq + 1);
  return true;
}

}  // namespace casfax::line::sip
