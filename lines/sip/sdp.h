// Session descriptions: the SDP this station writes for its offers and answers (T.38 over UDPTL,
// or G.711 audio over RTP), and a strict reader for what a far end sends. Only what a fax call
// needs is read; anything malformed is refused rather than guessed at.
#ifndef CASFAX_LINES_SIP_SDP_H_
#define CASFAX_LINES_SIP_SDP_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casfax::line::sip {

// The largest SDP body read: a fax call's descriptions are a few hundred bytes.
inline constexpr std::size_t kMaxSdpBytes = 16 * 1024;

inline constexpr int kPcmu = 0;  // RTP payload types of G.711
inline constexpr int kPcma = 8;

enum class MediaKind : std::uint8_t { kT38, kAudio, kOther };
enum class T38ErrorCorrection : std::uint8_t { kNone, kRedundancy, kFec };

// Redundant copies sent in each datagram where both ends use t38UDPRedundancy: three keep every
// page through 5 % loss.
inline constexpr int kDefaultRedundancy = 3;

// What the two ends agreed for T.38, and how this end sends.
struct T38Parameters {
  int version = 0;                      // T38FaxVersion
  int max_bit_rate = 14400;             // T38MaxBitRate: the fastest image rate used
  bool transferred_tcf = true;          // T38FaxRateManagement: transferredTCF (else localTCF)
  std::size_t max_datagram = 400;       // T38FaxMaxDatagram the far end takes
  int redundancy = kDefaultRedundancy;  // earlier IFPs copied into each datagram
  // Paced: IFPs go out at the rate the modems would carry them, as gateways expect. Unpaced:
  // everything as fast as it is made, only for a far end that expects it.
  bool paced = true;
};

// One m= stream as far as a fax call cares.
struct MediaDescription {
  MediaKind kind = MediaKind::kOther;
  std::string address;     // numeric address of the stream (its c=, or the session's)
  std::uint16_t port = 0;  // 0: the stream is refused or disabled
  // T.38 (MediaKind::kT38); what an offer leaves out keeps these values.
  int t38_version = 0;
  int max_bit_rate = 14400;
  bool transferred_tcf = true;   // T38FaxRateManagement
  std::size_t max_datagram = 0;  // T38FaxMaxDatagram; 0: not given
  T38ErrorCorrection error_correction = T38ErrorCorrection::kNone;
  bool unpaced = false;  // the far end is a station of this system that takes unpaced T.38
  // Audio (MediaKind::kAudio): the RTP payload types, in the far end's order of preference.
  std::vector<int> payloads;

  friend bool operator==(const MediaDescription&, const MediaDescription&) = default;
};

struct SessionDescription {
  std::vector<MediaDescription> media;
  // The first stream of a kind with a port; nullptr when there is none.
  const MediaDescription* Find(MediaKind kind) const;
};

// Reads an SDP body. Refused, with `error` saying why: a body past kMaxSdpBytes, a line that is
// not `x=value` or holds a control character, a version other than 0, a missing o=/s=/t=, a port or
// number that is not decimal in range, a connection address that is not numeric, a stream with no
// address, a T.38 attribute given twice or with a value it cannot have.
std::optional<SessionDescription> ParseSdp(std::string_view body, std::string& error);

// What this station describes for one stream.
struct LocalMedia {
  MediaKind kind = MediaKind::kT38;
  std::string address;  // where the stream really listens, numeric
  std::uint16_t port = 0;
  // T.38
  int max_bit_rate = 14400;
  bool transferred_tcf = true;
  std::size_t max_datagram = 400;  // what this end takes
  T38ErrorCorrection error_correction = T38ErrorCorrection::kRedundancy;
  // Announces (a=x-casfax-unpaced) that this end takes T.38 as fast as it is made; only two ends
  // that both announce it send so.
  bool unpaced = false;
  // Audio: payload types offered or answered, PCMU and PCMA only.
  std::vector<int> payloads = {kPcmu, kPcma};
};

// What this end uses for T.38 against `far`'s description: version 0 (the one this end speaks),
// the lower rate, the far end's rate management and datagram size (this end's when it gives
// none), redundancy only when both ends name it. Paced unless both ends announce unpaced.
T38Parameters AgreeT38(const MediaDescription& far, const LocalMedia& ours);

// The SDP for `media`, with o= carrying `session_id` and `version` (a version goes up with every
// change of a call's description).
std::string WriteSdp(const LocalMedia& media, std::uint64_t session_id, std::uint64_t version);

}  // namespace casfax::line::sip

#endif  // CASFAX_LINES_SIP_SDP_H_
