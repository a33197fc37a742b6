// Shared vocabulary of the embedded manager: queue numbers, CAS error results, packed DOS stamps
// of the manager's local clock, fixed-size text fields and dialled numbers.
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

namespace casfax::manager::detail {

// A control file begins with this much of ControlRecord; cover text and transfer records follow.
inline constexpr std::size_t kHeaderSize = offsetof(ControlRecord, CoverText);
inline constexpr std::size_t kFtrSize = sizeof(FileTransferRecord);
inline constexpr std::size_t kStatusAreaSize = 512;
inline constexpr std::size_t kExternalDataSize = 256;
inline constexpr std::size_t kHardwareStatusSize = 128;
inline constexpr USHORT kMaxHandle = 0x7FFF;
// The most files an event can have: a control file counts them in a signed word.
inline constexpr std::size_t kMaxFiles = 0x7FFF;

enum Queue : BYTE { kTaskQueue = 0, kReceiveQueue = 1, kLogQueue = 2 };
inline constexpr int kQueueCount = 3;

// Event status values a control file holds.
inline constexpr SHORT kStatusDone = 0;
inline constexpr SHORT kStatusWaiting = 1;
inline constexpr SHORT kStatusDialled = 2;
inline constexpr SHORT kStatusSending = 3;
inline constexpr SHORT kStatusAborted = 5;

// File status bytes of a transfer record.
inline constexpr BYTE kFileUntouched = 0;
inline constexpr BYTE kFileOpened = 1;
inline constexpr BYTE kFileMoved = 2;
inline constexpr BYTE kFileDeleted = 3;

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

// The text of a NUL-terminated field: up to its NUL; nullopt when the field holds none.
template <std::size_t N>
std::optional<std::string_view> FieldText(const char (&field)[N]) {
  const void* nul = std::memchr(field, 0, N);
  if (nul == nullptr) return std::nullopt;
  return std::string_view(field, static_cast<const char*>(nul) - field);
}

// Stores text into a NUL-terminated field of N bytes: at most N - 1 characters, rest zero.
template <std::size_t N>
void StoreField(char (&field)[N], std::string_view text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N - 1));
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
