// The files of queue events: open, delete and move go to the manager; reading and closing an
// opened file go straight to the host's byte files, with the handle the manager handed back.
//
// FAXREAD keeps the observable behaviour of a loop of one-byte reads (each stopping the loop when
// it delivers nothing, each leaving its status in RTNVAL) but reads in as few calls as it can.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "cas/gateway/shapes.h"
#include "casfax.h"
#include "casfax_host.h"
#include "casfax_protocol.h"

namespace casfax {

LONG RTNVAL = 0;

namespace {

constexpr BYTE kLastQueue = 2;
constexpr LONG kBadQueue = -1;
constexpr LONG kDefaultFileNumber = 0;
constexpr LONG kDefaultMoveFileNumber = 1;
constexpr std::size_t kPathTextSize = 80;
constexpr std::size_t kLargestRead = 0xFFFF;

// Reads up to wanted bytes into buffer, calling ReadFile again after each short read until the
// count is met or a read delivers nothing. Returns the number of bytes delivered.
//
// No caller can tell this from one-byte reads. The handle's position moves by exactly the bytes
// delivered either way, and both stop at the first read that delivers nothing (end of file or a
// failure), whose status is then the last one left in RTNVAL; when every byte arrives, the last
// read is the one that delivered the final byte. ReadFile writes nothing when it delivers
// nothing, so the buffer is untouched until a byte arrives.
std::size_t ReadInto(USHORT handle, char* buffer, std::size_t wanted) {
  std::size_t delivered = 0;
  while (delivered < wanted) {
    const auto chunk = static_cast<USHORT>(std::min(wanted - delivered, kLargestRead));
    USHORT got = 0;
    RTNVAL = host::ReadFile(handle, buffer + delivered, chunk, got);
    if (got == 0) break;
    delivered += std::min<std::size_t>(got, chunk);
  }
  return delivered;
}

// Turns every NUL of text into a blank, eight bytes at a time: in each word, the bytes that are
// zero get exactly their high bit set in `zeros` (no carry crosses a byte, so no other byte is
// marked), and shifting that bit down to 0x01 and multiplying by a blank ORs 20h into them alone.
void BlankNuls(std::span<char> text) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    const std::uint64_t zeros = ~(((word & kLow7) + kLow7) | word | kLow7);
    word |= (zeros >> 7) * std::uint64_t{' '};
    std::memcpy(text.data() + i, &word, sizeof word);
  }
  for (; i < text.size(); ++i) {
    if (text[i] == '\0') text[i] = ' ';
  }
}

}  // namespace

LONG FAXOPEN(LONG handle, std::optional<BYTE> queue, std::optional<LONG> fileNumber) {
  return gateway::AxOrBx(gateway::Call(gateway::EventFileRequest(gateway::kOpenFile, handle, queue,
                                                                 fileNumber, kDefaultFileNumber)));
}

LONG FAXREAD(LONG fileHandle, std::span<char> buffer, std::optional<LONG> count) {
  // A count above the buffer, a negative one among them (it reads as unsigned), reads the buffer
  // full.
  const std::size_t wanted =
      count ? std::min<std::size_t>(static_cast<ULONG>(*count), buffer.size()) : buffer.size();
  if (wanted == 0) return 0;
  const std::size_t delivered = ReadInto(gateway::Low16(fileHandle), buffer.data(), wanted);
  if (delivered == 0) return 0;
  // A NUL byte shows as a blank, and every position after the last byte is a blank.
  BlankNuls(buffer.first(delivered));
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(delivered), buffer.end(), ' ');
  return delivered == wanted ? 1 : 0;
}

LONG FAXCLOSE(LONG fileHandle) { return host::CloseFile(gateway::Low16(fileHandle)); }

LONG FAXDELETEONE(LONG handle, std::optional<BYTE> queue, std::optional<LONG> fileNumber) {
  return gateway::AxLong(gateway::Call(gateway::EventFileRequest(
      gateway::kDeleteFile, handle, queue, fileNumber, kDefaultFileNumber)));
}

LONG FAXDELETEALL(BYTE queue) {
  if (queue > kLastQueue) {
    // The refusal leaves the request words cleared, as a call would have started.
    gateway::ClearRequest();
    return kBadQueue;
  }
  return gateway::AxLong(gateway::Call(gateway::DxRequest(gateway::kDeleteAll, queue)));
}

LONG FAXMOVEFILE(LONG handle, std::string_view newPath, std::optional<LONG> fileNumber) {
  char path[kPathTextSize];
  protocol::StoreTerminated(path, newPath);
  gateway::Request request = gateway::AreaRequest(gateway::kMoveFile, path, sizeof path);
  request.bx = gateway::Low16(handle);
  request.cx = gateway::Low16(fileNumber.value_or(kDefaultMoveFileNumber));
  return gateway::AxLong(gateway::Call(request));
}

}  // namespace casfax
