// The catalogue's format: a header (magic, generation, journal epoch and length, boot id, the
// queue folders' stamps, count),
// one 11-byte record per event (handle, queue, order key, status, files), all little-endian, and
// an FNV-1a checksum of everything before it.
#include "managers/embedded/catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <bitset>
#include <cstring>

namespace casfax::manager::detail {
namespace {

// Flattens the event index, with a mark of the spool state that goes with it, into one byte image
// and rebuilds both from such an image. Encoding and decoding share the little-endian helpers and
// the sizes below, but each spells out the field positions itself, so a layout change has to be
// made in both. Decoding checks size and checksum before it touches the index, and returns the
// mark without comparing it to anything.
constexpr std::uint64_t kCatalogueMagic = 0x3130'474C'5441'4343;  // "CCATLG01"
// This adds up to 144: the boot id starts at 32, the nine stamps at 68 and the count at 140. A
// different number of stamps in the mark needs a new size here.
constexpr std::size_t kHeaderBytes = 8 + 8 + 8 + 8 + 36 + 9 * 8 + 4;
constexpr std::size_t kRecordBytes = 2 + 1 + 4 + 2 + 2;

std::uint64_t Fnv(std::span<const std::byte> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const std::byte b : bytes) hash = (hash ^ static_cast<std::uint8_t>(b)) * 0x100000001b3ULL;
  return hash;
}

void Put(std::vector<std::byte>& out, std::uint64_t value, int bytes) {
  // Lowest byte first: 0x1234 in two bytes becomes 34 12.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i) & 0xFF));
}

// Does no bounds check; callers make sure that at + bytes lies within the input.
std::uint64_t Get(std::span<const std::byte> in, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[at + i])) << (8 * i);
  }
  return value;
}

}  // namespace

std::array<char, 36> BootId() {
  // Read once per process, then reused.
  static const std::array<char, 36> boot = [] {
    std::array<char, 36> id{};
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return id;
    // A short or failed read is zeroed so that no partial id is kept.
    if (::read(fd, id.data(), id.size()) != static_cast<ssize_t>(id.size())) id.fill(0);
    ::close(fd);
    return id;
  }();
  return boot;
}

std::vector<std::byte> EncodeCatalogue(const Index& index, const CatalogueMark& mark) {
  std::size_t count = 0;
  for (const Queue queue : {kTaskQueue, kReceiveQueue, kLogQueue}) count += index.Count(queue);
  std::vector<std::byte> out;
  out.reserve(kHeaderBytes + count * kRecordBytes + 8);
  Put(out, kCatalogueMagic, 8);
  Put(out, mark.generation, 8);
  Put(out, mark.journal.epoch, 8);
  Put(out, static_cast<std::uint64_t>(mark.journal.end), 8);
  for (const char c : mark.boot) out.push_back(static_cast<std::byte>(c));
  for (const std::uint64_t stamp : mark.folders) Put(out, stamp, 8);
  Put(out, count, 4);
  for (const Queue queue : {kTaskQueue, kReceiveQueue, kLogQueue}) {
    for (const auto& [key, handle] : index.Order(queue)) {
      // Dereferenced unchecked: each handle in a queue's order must also be found in the index.
      const Entry& entry = *index.Find(handle);
      Put(out, handle, 2);
      Put(out, queue, 1);
      Put(out, key, 4);
      Put(out, static_cast<USHORT>(entry.status), 2);
      Put(out, entry.files, 2);
    }
  }
  // The checksum is computed before Put appends it, so it covers exactly the bytes already
  // written.
  Put(out, Fnv(out), 8);
  return out;
}

std::optional<CatalogueMark> DecodeCatalogue(std::span<const std::byte> bytes, Index& index) {
  if (bytes.size() < kHeaderBytes + 8 || Get(bytes, 0, 8) != kCatalogueMagic) return std::nullopt;
  const std::uint64_t count = Get(bytes, kHeaderBytes - 4, 4);
  // The size must match exactly: two records need 144 + 22 + 8 = 174 bytes.
  if (count > kMaxHandle || bytes.size() != kHeaderBytes + count * kRecordBytes + 8) {
    return std::nullopt;
  }
  const std::size_t body = bytes.size() - 8;
  if (Get(bytes, body, 8) != Fnv(bytes.first(body))) return std::nullopt;
  CatalogueMark mark;
  mark.generation = Get(bytes, 8, 8);
  mark.journal.epoch = Get(bytes, 16, 8);
  mark.journal.end = static_cast<off_t>(Get(bytes, 24, 8));
  std::memcpy(mark.boot.data(), bytes.data() + 32, mark.boot.size());
  for (std::size_t i = 0; i < mark.folders.size(); ++i) {
    mark.folders[i] = Get(bytes, 32 + mark.boot.size() + 8 * i, 8);
  }
  // From here the old contents are gone, and a rejected record leaves the index holding just the
  // records before it.
  index.Clear();
  std::bitset<kMaxHandle + 1> seen;
  for (std::size_t at = kHeaderBytes; at < body; at += kRecordBytes) {
    const auto handle = static_cast<USHORT>(Get(bytes, at, 2));
    const auto queue = static_cast<std::uint8_t>(Get(bytes, at + 2, 1));
    // The range tests come before seen[handle] because the bitset has no bit past kMaxHandle.
    if (handle == 0 || handle > kMaxHandle || seen[handle] || queue >= kQueueCount) {
      return std::nullopt;
    }
    seen[handle] = true;
    Entry entry;
    entry.queue = static_cast<Queue>(queue);
    entry.key = static_cast<std::uint32_t>(Get(bytes, at + 3, 4));
    // The cast restores the sign: -1 is stored as FF FF and reads back as -1.
    entry.status = static_cast<SHORT>(Get(bytes, at + 7, 2));
    entry.files = static_cast<std::uint16_t>(Get(bytes, at + 9, 2));
    index.Put(handle, entry);
  }
  return mark;
}

}  // namespace casfax::manager::detail
