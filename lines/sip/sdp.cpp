/*
 * Reads and writes the session descriptions (SDP) that set up audio and T.38 fax streams, and
 * settles the T.38 parameters two ends share. ParseSdp cuts the body into lines, checks their form
 * and hands each to Reader, which builds the description; a line's meaning depends on the media
 * line before it, so order matters. The first failure stores its reason in the caller's error
 * string and ends the parse with no description. AgreeT38 then combines a parsed far stream with
 * the local one, and WriteSdp turns a local stream into text.
 */
#include "lines/sip/sdp.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>

namespace casfax::line::sip {
namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter: std::tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits on single spaces; an empty field (two spaces, a space at either end) is refused.
std::optional<std::vector<std::string_view>> Fields(std::string_view text) {
  // The fields are views into the caller's text and last only as long as it does. "a b " is
  // refused: after b the remaining text is empty, and so is the field taken from it.
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t space = text.find(' ');
    const std::string_view field = text.substr(0, space);
    if (field.empty()) return std::nullopt;
    fields.push_back(field);
    if (space == std::string_view::npos) return fields;
    text.remove_prefix(space + 1);
  }
}

// A plain decimal number (digits only) no larger than `max`.
std::optional<std::uint64_t> Number(std::string_view text, std::uint64_t max) {
  // Ten digits cannot overflow 64 bits, so the range is left to the comparison with max. Leading
  // zeros count towards the ten: 0000000080 is 80, but one more zero is refused. The check on end
  // refuses trailing characters, as in 80a.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

// "IN IP4 <address>" or "IN IP6 <address>", the address numeric and of that family.
std::optional<std::string> Connection(std::string_view value) {
  const auto fields = Fields(value);
  if (!fields || fields->size() != 3 || (*fields)[0] != "IN") return std::nullopt;
  // inet_pton needs a terminated string, which a view into the body is not; hence the copy. The
  // buffer has the size of an IPv6 address, so it holds either family. A suffix such as /127 makes
  // inet_pton refuse the address.
  const std::string address((*fields)[2]);
  std::array<unsigned char, sizeof(in6_addr)> raw{};
  const int family = (*fields)[1] == "IP4" ? AF_INET : (*fields)[1] == "IP6" ? AF_INET6 : -1;
  if (family < 0 || inet_pton(family, address.c_str(), raw.data()) != 1) return std::nullopt;
  return address;
}

// The state carried from line to line while parsing. Once in_media is set it stays set and
// description.media is not empty, which is what makes the calls to media.back() valid. ParseSdp
// fills the fields by position, so a change in their order must be made there too.
struct Reader {
  std::string& error;
  SessionDescription description;
  std::optional<std::string> session_address;
  bool in_media = false;
  std::set<std::string> t38_seen;  // T.38 attributes of the current stream, lower case

  // Returns false so that a handler can store the reason and give up in one statement.
  bool Fail(std::string why) {
    error = std::move(why);
    return false;
  }

  bool Media(std::string_view value) {
    const auto fields = Fields(value);
    if (!fields || fields->size() < 4)
      return Fail("a media line needs a port, a protocol and formats");
    // Port 0 is accepted here, and Find later passes over such a stream. A port with a count, like
    // 5004/2, is refused because Number takes digits only.
    const auto port = Number((*fields)[1], 65535);
    if (!port) return Fail("a media port is not a port: " + std::string((*fields)[1]));
    MediaDescription media;
    media.port = static_cast<std::uint16_t>(*port);
    const std::string_view kind = (*fields)[0];
    const std::string_view protocol = (*fields)[2];
    // T.38 needs exactly the four fields of "image 4000 udptl t38"; audio may list several payload
    // types, so "audio 5004 RTP/AVP 0 8" stores 0 and 8.
    if (kind == "image" && EqualsIgnoringCase(protocol, "udptl") && fields->size() == 4 &&
        EqualsIgnoringCase((*fields)[3], "t38")) {
      media.kind = MediaKind::kT38;
    } else if (kind == "audio" && protocol == "RTP/AVP") {
      media.kind = MediaKind::kAudio;
      for (std::size_t i = 3; i < fields->size(); ++i) {
        const auto payload = Number((*fields)[i], 127);
        if (!payload)
          return Fail("an RTP payload type is not a number: " + std::string((*fields)[i]));
        media.payloads.push_back(static_cast<int>(*payload));
      }
    }
    // A stream of neither kind is stored as well, with the default kind, so that the c= and a=
    // lines after it attach to it and not to the stream before.
    description.media.push_back(std::move(media));
    in_media = true;
    t38_seen.clear();
    return true;
  }

  // Stores one T.38 attribute in the stream. Names are matched in lower case, and a malformed
  // value of a known attribute fails the whole description, while an unknown attribute is skipped
  // whatever its value.
  bool T38Attribute(MediaDescription& media, std::string_view name, std::string_view value) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto numeric = [&](std::uint64_t max) { return Number(value, max); };
    bool known = true;
    if (lower == "t38faxversion") {
      const auto version = numeric(255);
      if (!version) return Fail("T38FaxVersion is not a version: " + std::string(value));
      media.t38_version = static_cast<int>(*version);
    } else if (lower == "t38maxbitrate") {
      const auto rate = numeric(1000000);
      if (!rate || *rate == 0) return Fail("T38MaxBitRate is not a rate: " + std::string(value));
      media.max_bit_rate = static_cast<int>(*rate);
    } else if (lower == "t38faxratemanagement") {
      if (EqualsIgnoringCase(value, "transferredTCF")) {
        media.transferred_tcf = true;
      } else if (EqualsIgnoringCase(value, "localTCF")) {
        media.transferred_tcf = false;
      } else {
        return Fail("T38FaxRateManagement is neither transferredTCF nor localTCF");
      }
    } else if (lower == "t38faxmaxdatagram") {
      const auto size = numeric(65535);
      // AgreeT38 takes a size of 0 to mean that none was given, so a written 0 must not get
      // through.
      if (!size || *size == 0)
        return Fail("T38FaxMaxDatagram is not a size: " + std::string(value));
      media.max_datagram = static_cast<std::size_t>(*size);
    } else if (lower == "t38faxudpec") {
      if (EqualsIgnoringCase(value, "t38UDPRedundancy")) {
        media.error_correction = T38ErrorCorrection::kRedundancy;
      } else if (EqualsIgnoringCase(value, "t38UDPFEC")) {
        media.error_correction = T38ErrorCorrection::kFec;
      } else if (EqualsIgnoringCase(value, "t38UDPNoEC")) {
        media.error_correction = T38ErrorCorrection::kNone;
      } else {
        return Fail("T38FaxUdpEC names no known error correction: " + std::string(value));
      }
    } else {
      known = false;  // T38FaxMaxBuffer, the transcoding flags: nothing this end uses
    }
    // The value has already been stored by now, but a repeat fails the parse, so an overwritten
    // value never reaches the caller. Unknown names may repeat.
    if (known && !t38_seen.insert(lower).second) return Fail(std::string(name) + " given twice");
    return true;
  }

  bool Attribute(std::string_view value) {
    // Attributes before the first media line, or under a stream that is not T.38, are accepted
    // unread.
    if (!in_media || description.media.back().kind != MediaKind::kT38) return true;
    const std::size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    // Without a colon the argument is empty: a bare T38MaxBitRate then fails in Number, while a
    // flag this end does not know passes.
    const std::string_view argument =
        colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (EqualsIgnoringCase(name, "x-casfax-unpaced")) {
      description.media.back().unpaced = true;
      return true;
    }
    if (name.size() < 3 || !EqualsIgnoringCase(name.substr(0, 3), "t38")) return true;
    return T38Attribute(description.media.back(), name, argument);
  }

  bool Line(char type, std::string_view value) {
    switch (type) {
      case 'c': {
        auto address = Connection(value);
        if (!address) return Fail("a connection line is not IN IP4/IP6 and a numeric address");
        // Before the first media line the address serves the whole session; after it, only the
        // latest stream. A repeated line replaces the earlier address.
        if (in_media) {
          description.media.back().address = std::move(*address);
        } else {
          session_address = std::move(*address);
        }
        return true;
      }
      case 'm':
        return Media(value);
      case 'a':
        return Attribute(value);
      default:
        return true;
    }
  }
};

}  // namespace

// Finds the first stream of the kind that is in use, as port 0 marks one that is refused or
// switched off. The pointer leads into the media vector and is valid only while that is left
// unchanged.
const MediaDescription* SessionDescription::Find(MediaKind kind) const {
  const auto found = std::find_if(media.begin(), media.end(), [&](const MediaDescription& m) {
    return m.kind == kind && m.port != 0;
  });
  return found == media.end() ? nullptr : &*found;
}

std::optional<SessionDescription> ParseSdp(std::string_view body, std::string& error) {
  if (body.size() > kMaxSdpBytes) {
    error = "the session description is longer than " + std::to_string(kMaxSdpBytes) + " bytes";
    return std::nullopt;
  }
  Reader reader{error, {}, {}, false, {}};
  std::set<char> session_lines;
  bool first = true;
  // Each pass removes at least one byte, so the loop ends. For a body of "v=0\r\n", end is 4, the
  // line is "v=0\r" and all five bytes go; without a newline, end is the body's size and the rest
  // is the last line.
  while (!body.empty()) {
    // Every line should end in CRLF; a bare LF, or none after the last line, is taken as well.
    const std::size_t end = std::min(body.find('\n'), body.size());
    std::string_view line = body.substr(0, end);
    body.remove_prefix(std::min(end + 1, body.size()));
    // Only one CR is taken off; a second would stay in the line and be refused below as a control
    // character. An empty line fails the length check that follows.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    static constexpr std::string_view kTypes = "vosiuepcbtrzkam";
    if (line.size() < 2 || line[1] != '=' || kTypes.find(line[0]) == std::string_view::npos) {
      error = "not a session description line: " + std::string(line.substr(0, 40));
      return std::nullopt;
    }
    // Text only: a control byte inside a line (a NUL, a stray CR) would read differently to
    // every program that looks at it.
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      // Tabs are refused too. The cast lets bytes from 0x80 up pass, so UTF-8 text is accepted.
      error = "a session description line holds a control character";
      return std::nullopt;
    }
    const char type = line[0];
    const std::string_view value = line.substr(2);
    if (first && (type != 'v' || value != "0")) {
      error = "a session description starts with v=0";
      return std::nullopt;
    }
    first = false;
    // Tested before the line is handled, so that a t= line, for example, found only after a media
    // line does not count as the session's.
    if (!reader.in_media) session_lines.insert(type);
    if (!reader.Line(type, value)) return std::nullopt;
  }
  for (const char needed : {'v', 'o', 's', 't'}) {
    if (session_lines.count(needed) == 0) {
      error = std::string("the session description has no ") + needed + "= line";
      return std::nullopt;
    }
  }
  // Done after the last line because a stream's own c= line follows its m= line. The session's
  // address only fills a gap, and a stream with port 0 may go without one.
  for (MediaDescription& media : reader.description.media) {
    if (media.address.empty() && reader.session_address) media.address = *reader.session_address;
    if (media.address.empty() && media.port != 0) {
      error = "a media stream has no connection address";
      return std::nullopt;
    }
  }
  // The move is needed: a member of a local object is not moved on return by itself, and the
  // streams would be copied.
  return std::move(reader.description);
}

T38Parameters AgreeT38(const MediaDescription& far, const LocalMedia& ours) {
  T38Parameters agreed;
  // The slower end sets the rate: 14400 from the far end and 9600 here give 9600.
  agreed.max_bit_rate = std::min(far.max_bit_rate, ours.max_bit_rate);
  agreed.transferred_tcf = far.transferred_tcf;
  agreed.max_datagram = far.max_datagram != 0 ? far.max_datagram : ours.max_datagram;
  // Redundancy needs both ends; if either names FEC or no correction, the count is 0. Pacing is
  // likewise dropped only when both ends are unpaced.
  agreed.redundancy = far.error_correction == T38ErrorCorrection::kRedundancy &&
                              ours.error_correction == T38ErrorCorrection::kRedundancy
                          ? kDefaultRedundancy
                          : 0;
  agreed.paced = !(far.unpaced && ours.unpaced);
  return agreed;
}

// Writes one stream with a session-wide address. A colon in the address is what selects IP6, so it
// must be numeric, as ParseSdp would also demand. Every line ends in CRLF, and v, o, s and t all
// come before the media line, where ParseSdp looks for them.
std::string WriteSdp(const LocalMedia& media, std::uint64_t session_id, std::uint64_t version) {
  const std::string family = media.address.find(':') != std::string::npos ? "IP6" : "IP4";
  std::string sdp = "v=0\r\no=casfax " + std::to_string(session_id) + " " +
                    std::to_string(version) + " IN " + family + " " + media.address +
                    "\r\ns=casfax\r\nc=IN " + family + " " + media.address + "\r\nt=0 0\r\n";
  if (media.kind == MediaKind::kT38) {
    sdp += "m=image " + std::to_string(media.port) + " udptl t38\r\n";
    sdp += "a=T38FaxVersion:0\r\n";
    sdp += "a=T38MaxBitRate:" + std::to_string(media.max_bit_rate) + "\r\n";
    sdp += std::string("a=T38FaxRateManagement:") +
           (media.transferred_tcf ? "transferredTCF" : "localTCF") + "\r\n";
    sdp += "a=T38FaxMaxDatagram:" + std::to_string(media.max_datagram) + "\r\n";
    // With any other setting the attribute is left out, so the text does not mention error
    // correction.
    if (media.error_correction == T38ErrorCorrection::kRedundancy) {
      sdp += "a=T38FaxUdpEC:t38UDPRedundancy\r\n";
    }
    if (media.unpaced) sdp += "a=x-casfax-unpaced\r\n";
  } else {
    sdp += "m=audio " + std::to_string(media.port) + " RTP/AVP";
    // Appended piece by piece: g++ 12 at -O3 misreads `" " + std::to_string(...)` as overlapping.
    for (const int payload : media.payloads) {
      sdp += ' ';
      sdp += std::to_string(payload);
    }
    sdp += "\r\n";
    for (const int payload : media.payloads) {
      sdp += "a=rtpmap:";
      sdp += std::to_string(payload);
      // Any payload other than kPcma is labelled PCMU, so media.payloads must hold only those two
      // types.
      sdp += payload == kPcma ? " PCMA/8000\r\n" : " PCMU/8000\r\n";
    }
    sdp += "a=ptime:20\r\na=sendrecv\r\n";
  }
  return sdp;
}

}  // namespace casfax::line::sip
