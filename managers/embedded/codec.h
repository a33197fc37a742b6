// Shared vocabulary of the embedded manager: the protocol's words it uses, CAS error results,
// packed DOS stamps of the manager's local clock, small text records and dialled numbers.
#ifndef CASFAX_MANAGERS_EMBEDDED_CODEC_H_
#define CASFAX_MANAGERS_EMBEDDED_CODEC_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "casfax.h"
#include "casfax_manager.h"
#include "casfax_protocol.h"

namespace casfax::manager::detail {

// The protocol's words (casfax_protocol.h), by the names the manager's sources use.
using protocol::FieldText;
using protocol::kControlHeaderSize;
using protocol::kExternalDataSize;
using protocol::kFileDeleted;
using protocol::kFileMoved;
using protocol::kFileOpened;
using protocol::kFileRecordSize;
using protocol::kFileUntouched;
using protocol::kHardwareStatusSize;
using protocol::kLogQueue;
using protocol::kMaxFaxBytes;
using protocol::kMaxFileBytes;
using protocol::kMaxFiles;
using protocol::kMaxHandle;
using protocol::kQueueCount;
using protocol::kReceiveQueue;
using protocol::kStatusAborted;
using protocol::kStatusAreaSize;
using protocol::kStatusDialled;
using protocol::kStatusDone;
using protocol::kStatusSending;
using protocol::kStatusWaiting;
using protocol::kTaskQueue;
using protocol::kTypeDcx;
using protocol::kTypePcx;
using protocol::kTypeText;
using protocol::Queue;
using protocol::StoreVerbatim;

// A CAS error as the register word carries it.
constexpr SHORT Code(CasError error) { return static_cast<SHORT>(error); }
// DOS extended error `dos` as a fatal DOS error (class 03h), negated.
constexpr SHORT DosFailure(USHORT dos) { return static_cast<SHORT>(-(0x0300 | (dos & 0xFF))); }

// A value or the negative CAS error that stopped it.
template <typename T>
struct Result {
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(CasError e) : error(Code(e)) {}  // NOLINT
  static Result Failure(SHORT code) {
    Result r{T{}};
    r.error = code;
    return r;
  }
  bool ok() const { return error == 0; }
  T value{};
  SHORT error = 0;
};

// Local seconds as the packed DOS date and time (seconds rounded down to even).
struct Stamp {
  USHORT date = 0;
  USHORT time = 0;
};
Stamp PackLocal(LocalSeconds seconds);
// The local second a packed stamp names; nullopt when its month or day cannot be a date.
std::optional<LocalSeconds> UnpackLocal(USHORT date, USHORT time);
// Queue order: by date, then time, each compared as the packed word.
constexpr std::uint32_t SortKey(USHORT date, USHORT time) {
  return static_cast<std::uint32_t>(date) << 16 | time;
}

// Reads a small record the spool keeps as text: the line `magic` ("casfax-call 1"), then "key
// value" lines, each handed to `field`, which says whether it takes it. False when the text is
// not such a record or a field is refused.
bool ReadKeyValues(std::string_view text, std::string_view magic,
                   const std::function<bool(std::string_view key, std::string_view value)>& field);

// An event handle as the spool's file names carry it: four hex digits ("002A").
std::string HandleName(USHORT handle);

// The digits a number dials (0-9, * and #), the part that matches numbers against each other.
// nullopt when the number is empty, holds no digit, or holds a character no dialler knows.
std::optional<std::string> DialledDigits(std::string_view phone);
// A folder name for dialled digits: the digits themselves, with * as S and # as H.
std::string FolderName(std::string_view digits);

// Little-endian reads from untrusted bytes; the caller has checked the bounds.
std::uint16_t Read16(std::span<const std::byte> bytes, std::size_t at);
std::uint32_t Read32(std::span<const std::byte> bytes, std::size_t at);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_CODEC_H_
