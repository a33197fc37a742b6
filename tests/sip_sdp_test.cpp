// Session descriptions: what this station writes reads back as written, what gateways send is
// read for what a fax call needs, and malformed descriptions are refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lines/sip/sdp.h"

namespace casfax::line::sip {
namespace {

// Takes only bodies that should parse. A refusal is recorded with its reason and the body, but
// EXPECT does not end the test, so an empty description is returned in place of the missing one.
// Streams looked up in the result are therefore checked before use.
SessionDescription Parsed(const std::string& body) {
  std::string error;
  const auto description = ParseSdp(body, error);
  EXPECT_TRUE(description) << error << "\n" << body;
  return description.value_or(SessionDescription{});
}

TEST(Sdp, WhatThisStationWritesReadsBack) {
  // Only address and port are set here, so the image line and the attribute values expected below
  // also pin the defaults of LocalMedia: T.38, 14400 bit/s, 400-byte datagrams and redundancy.
  LocalMedia t38;
  t38.address = "127.0.0.1";
  t38.port = 40000;
  const std::string written = WriteSdp(t38, 42, 7);
  // The second and third arguments of WriteSdp, 42 and 7, must appear in that order in the origin
  // line.
  EXPECT_NE(written.find("o=casfax 42 7 IN IP4 127.0.0.1\r\n"), std::string::npos);
  EXPECT_NE(written.find("m=image 40000 udptl t38\r\n"), std::string::npos);
  // Each string ends in CRLF, so a longer value such as 144001 would not match the 14400 entry.
  for (const char* attribute :
       {"a=T38FaxVersion:0\r\n", "a=T38MaxBitRate:14400\r\n",
        "a=T38FaxRateManagement:transferredTCF\r\n", "a=T38FaxMaxDatagram:400\r\n",
        "a=T38FaxUdpEC:t38UDPRedundancy\r\n"}) {
    EXPECT_NE(written.find(attribute), std::string::npos) << attribute;
  }
  const SessionDescription read = Parsed(written);
  ASSERT_EQ(read.media.size(), 1u);
  // Find gives a null pointer when no usable stream of that kind exists, so a fatal check has to
  // come before the dereferences.
  const MediaDescription* image = read.Find(MediaKind::kT38);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->address, "127.0.0.1");
  EXPECT_EQ(image->port, 40000);
  EXPECT_EQ(image->max_bit_rate, 14400);
  EXPECT_TRUE(image->transferred_tcf);
  EXPECT_EQ(image->max_datagram, 400u);
  EXPECT_EQ(image->error_correction, T38ErrorCorrection::kRedundancy);

  LocalMedia audio;
  audio.kind = MediaKind::kAudio;
  // The parser refuses an IPv6 address labelled IP4, so this round trip works only if the writer
  // picks the address type from the address.
  audio.address = "::1";
  audio.port = 40002;
  const SessionDescription read_audio = Parsed(WriteSdp(audio, 1, 1));
  const MediaDescription* stream = read_audio.Find(MediaKind::kAudio);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->address, "::1");
  // Vectors compare element by element, so the order of the payload types is checked as well as
  // the set.
  EXPECT_EQ(stream->payloads, (std::vector<int>{kPcmu, kPcma}));
  EXPECT_EQ(read_audio.Find(MediaKind::kT38), nullptr);
}

TEST(Sdp, ReadsAGatewaysOffer) {
  // Audio refused (port 0) beside T.38, attributes in other spellings and ones not used here,
  // the stream's own address over the session's, bare LF line ends.
  const SessionDescription read = Parsed(
      "v=0\no=gw 1 2 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
      "m=audio 0 RTP/AVP 8 0 101\na=rtpmap:101 telephone-event/8000\n"
      "m=image 5004 UDPTL T38\nc=IN IP4 192.0.2.9\nb=AS:64\na=t38faxversion:1\n"
      "a=T38MaxBitRate:9600\na=T38FaxRateManagement:localTCF\na=T38FaxMaxBuffer:1800\n"
      "a=T38FaxMaxDatagram:1440\na=T38FaxUdpEC:t38UDPFEC\na=T38FaxFillBitRemoval\n");
  // The refused audio stream still counts here: media holds every m= line in order, while Find
  // passes over streams with port 0.
  ASSERT_EQ(read.media.size(), 2u);
  EXPECT_EQ(read.media[0].kind, MediaKind::kAudio);
  EXPECT_EQ(read.media[0].payloads, (std::vector<int>{8, 0, 101}));
  EXPECT_EQ(read.Find(MediaKind::kAudio), nullptr);  // port 0: refused
  const MediaDescription* image = read.Find(MediaKind::kT38);
  ASSERT_NE(image, nullptr);
  // The session-level address was 192.0.2.1. The c= line below m=image replaces it for that
  // stream.
  EXPECT_EQ(image->address, "192.0.2.9");
  EXPECT_EQ(image->port, 5004);
  // The offer spells this attribute in lower case and the transport and format in upper case, so
  // matching must ignore case.
  EXPECT_EQ(image->t38_version, 1);
  EXPECT_EQ(image->max_bit_rate, 9600);
  EXPECT_FALSE(image->transferred_tcf);
  EXPECT_EQ(image->max_datagram, 1440u);
  EXPECT_EQ(image->error_correction, T38ErrorCorrection::kFec);
  // Another kind of stream is kept, as not for a fax.
  EXPECT_EQ(Parsed("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                   "m=video 5006 RTP/AVP 96\r\n")
                .media[0]
                .kind,
            MediaKind::kOther);
}

TEST(Sdp, RefusesMalformedDescriptions) {
  // A complete session part, the same one that parses with a video stream in the test above. A
  // case that appends to it can thus fail only through what it appends; cases about the session
  // part spell out their own.
  const std::string head =
      "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n";
  // The NUL case passes its length, 5 + 18 + 5 + 23 + 7 = 58 bytes, because a string built from
  // the pointer alone would stop at the NUL. The last case exceeds the size limit through its
  // filler, which alone is kMaxSdpBytes long.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not version 0", "v=1\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n"},
      {"no origin", "v=0\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"},
      {"no timing", "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n"},
      {"no equals", head + "m image 5004 udptl t38\r\n"},
      {"unknown line type", head + "x=1\r\n"},
      {"empty line", "v=0\r\n\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nt=0 0\r\n"},
      {"port past 65535", head + "m=image 65536 udptl t38\r\n"},
      {"signed port", head + "m=image +5004 udptl t38\r\n"},
      {"port with a count", head + "m=image 5004/2 udptl t38\r\n"},
      {"media line too short", head + "m=image 5004 udptl\r\n"},
      {"two spaces", head + "m=image  5004 udptl t38\r\n"},
      {"payload not a number", head + "m=audio 5004 RTP/AVP PCMU\r\n"},
      {"payload past 127", head + "m=audio 5004 RTP/AVP 128\r\n"},
      {"host name", "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 gw.example\r\nt=0 0\r\n"},
      {"IPv6 address as IP4", "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 ::1\r\nt=0 0\r\n"},
      {"multicast ttl", "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 224.2.1.1/127\r\nt=0 0\r\n"},
      {"no address for the stream",
       "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\nm=image 5004 udptl t38\r\n"},
      {"version not a number", head + "m=image 5004 udptl t38\r\na=T38FaxVersion:x\r\n"},
      {"rate zero", head + "m=image 5004 udptl t38\r\na=T38MaxBitRate:0\r\n"},
      {"datagram empty", head + "m=image 5004 udptl t38\r\na=T38FaxMaxDatagram:\r\n"},
      {"unknown rate management",
       head + "m=image 5004 udptl t38\r\na=T38FaxRateManagement:both\r\n"},
      {"unknown error correction", head + "m=image 5004 udptl t38\r\na=T38FaxUdpEC:magic\r\n"},
      {"attribute given twice",
       head + "m=image 5004 udptl t38\r\na=T38MaxBitRate:9600\r\na=T38MaxBitRate:14400\r\n"},
      {"NUL inside an address",
       std::string("v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 192.0.2.1\0:1\r\nt=0 0\r\n", 58)},
      {"CR inside a line", head + "m=image 5004\r udptl t38\r\n"},
      {"too long", head + "a=" + std::string(kMaxSdpBytes, 'x') + "\r\n"},
  };
  for (const auto& [name, body] : cases) {
    // Declared inside the loop so that a reason left by an earlier case cannot satisfy the check
    // for this one.
    std::string error;
    EXPECT_FALSE(ParseSdp(body, error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
}

TEST(Sdp, AgreesOnT38) {
  LocalMedia ours;
  MediaDescription far;
  far.kind = MediaKind::kT38;
  far.max_bit_rate = 9600;
  far.transferred_tcf = false;
  far.max_datagram = 1440;
  far.error_correction = T38ErrorCorrection::kRedundancy;
  T38Parameters agreed = AgreeT38(far, ours);
  EXPECT_EQ(agreed.version, 0);
  // The lower rate wins: 9600 from the far end against 14400 here. Further down, 33600 against
  // 14400 gives 14400.
  EXPECT_EQ(agreed.max_bit_rate, 9600);
  EXPECT_FALSE(agreed.transferred_tcf);
  // The far end's size is taken even though this end announces only 400, since it limits what is
  // sent towards the far end.
  EXPECT_EQ(agreed.max_datagram, 1440u);
  EXPECT_EQ(agreed.redundancy, kDefaultRedundancy);
  EXPECT_TRUE(agreed.paced);
  // No datagram size given: this end's; FEC (not spoken here) or none: no copies.
  far.max_datagram = 0;
  far.max_bit_rate = 33600;
  far.error_correction = T38ErrorCorrection::kFec;
  agreed = AgreeT38(far, ours);
  EXPECT_EQ(agreed.max_bit_rate, 14400);
  EXPECT_EQ(agreed.max_datagram, ours.max_datagram);
  EXPECT_EQ(agreed.redundancy, 0);

  // Unpaced only when both ends announce it; what one writes, the other reads.
  ours.unpaced = true;
  // The far description has not announced it, so this end's wish alone changes nothing.
  EXPECT_TRUE(AgreeT38(far, ours).paced);
  LocalMedia announcing = ours;
  announcing.address = "127.0.0.1";
  announcing.port = 40000;
  const SessionDescription read = Parsed(WriteSdp(announcing, 1, 1));
  ASSERT_NE(read.Find(MediaKind::kT38), nullptr);
  EXPECT_TRUE(read.Find(MediaKind::kT38)->unpaced);
  EXPECT_FALSE(AgreeT38(*read.Find(MediaKind::kT38), ours).paced);
  ours.unpaced = false;
  // The reverse of the check above: the far end announces unpaced sending and this end does not,
  // so the result is paced again.
  EXPECT_TRUE(AgreeT38(*read.Find(MediaKind::kT38), ours).paced);
}

}  // namespace
}  // namespace casfax::line::sip
