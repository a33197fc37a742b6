// libFuzzer target for the SDP reader: every body is read or refused with a reason, and what
// this station writes back for a stream it read reads again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lines/sip/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace casfax::line::sip;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto description = ParseSdp(body, error);
  if (!description) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  for (const MediaDescription& media : description->media) {
    if (media.port != 0 && media.address.empty()) __builtin_trap();
    if (media.kind != MediaKind::kT38 || media.port == 0) continue;
    LocalMedia answer;
    answer.address = media.address;
    answer.port = media.port;
    const T38Parameters agreed = AgreeT38(media, answer);
    answer.max_bit_rate = agreed.max_bit_rate;
    answer.transferred_tcf = agreed.transferred_tcf;
    if (!ParseSdp(WriteSdp(answer, 1, 1), error)) __builtin_trap();
  }
  return 0;
}
