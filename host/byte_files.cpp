// Byte files: DOS-style 16-bit handles over POSIX descriptors, with DOS error codes for every
// failure and a per-handle read buffer so that one-byte reads cost no system call each.
//
// Divisions: the handle table; the fault seam that tests arm through ScopedFileFault; the file
// services themselves. Handles are 1..7FFFh, the lowest free one is handed out first, and every
// descriptor is opened close-on-exec and released by CloseFile whatever closing reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "casfax_host.h"

namespace casfax::host {
namespace {

// ---------------------------------------------------------------------------------------------
// The handle table.

constexpr USHORT kMaxHandle = 0x7FFF;
constexpr std::size_t kReadBufferSize = 8192;

struct OpenEntry {
  int fd = -1;
  bool writable = false;
  // Bytes read ahead from the descriptor and not yet handed to the caller: buffer[begin, end).
  // The descriptor's offset is therefore `end - begin` bytes past the caller's position.
  std::unique_ptr<std::byte[]> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;

  std::size_t Buffered() const { return end - begin; }
};

struct HandleTable {
  std::vector<OpenEntry> entries;  // entries[h - 1] is handle h
  std::set<USHORT> free;           // released handles below entries.size(), lowest first
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

OpenEntry* Lookup(USHORT handle) {
  auto& entries = Table().entries;
  if (handle == 0 || handle > entries.size()) return nullptr;
  OpenEntry& entry = entries[handle - 1];
  return entry.fd < 0 ? nullptr : &entry;
}

// The handle the next open will get, or 0 when all are in use. Reserve before touching the file
// system, so a full table never leaves a created file behind.
USHORT NextHandle() {
  const HandleTable& table = Table();
  if (!table.free.empty()) return *table.free.begin();
  if (table.entries.size() >= kMaxHandle) return 0;
  return static_cast<USHORT>(table.entries.size() + 1);
}

void Occupy(USHORT handle, int fd, bool writable) {
  HandleTable& table = Table();
  if (handle > table.entries.size()) table.entries.resize(handle);
  table.free.erase(handle);
  table.entries[handle - 1] =
      OpenEntry{.fd = fd, .writable = writable, .buffer = nullptr, .begin = 0, .end = 0};
}

void Release(USHORT handle) {
  HandleTable& table = Table();
  table.entries[handle - 1] = OpenEntry{};
  table.free.insert(handle);
  // Trim released handles off the top so the table shrinks back when files are closed.
  while (!table.entries.empty() && table.entries.back().fd < 0) {
    table.free.erase(static_cast<USHORT>(table.entries.size()));
    table.entries.pop_back();
  }
}

// ---------------------------------------------------------------------------------------------
// The fault seam.

struct FaultState {
  unsigned generation = 0;  // which guard is armed; 0 when none
  FileOp op = FileOp::kCreate;
  unsigned nth = 0;
  USHORT error = 0;
  bool short_write = false;
  USHORT short_bytes = 0;
  bool fired = false;
  std::array<unsigned, 6> calls{};
};

FaultState& Fault() {
  static FaultState state;
  return state;
}

struct Injected {
  USHORT error = 0;                   // fail with this code, doing nothing
  std::optional<USHORT> short_bytes;  // or write only this many bytes
};

// Counts one call of op and says whether the armed fault strikes it.
std::optional<Injected> CountCall(FileOp op) {
  FaultState& state = Fault();
  if (state.generation == 0) return std::nullopt;
  const unsigned number = ++state.calls[static_cast<std::size_t>(op)];
  if (state.fired || op != state.op || number != state.nth) return std::nullopt;
  state.fired = true;
  if (state.short_write) return Injected{.error = 0, .short_bytes = state.short_bytes};
  return Injected{.error = state.error, .short_bytes = std::nullopt};
}

unsigned Arm(FileOp op, unsigned nth, USHORT error, bool short_write, USHORT bytes) {
  static unsigned last_generation = 0;
  FaultState& state = Fault();
  state = FaultState{};
  state.generation = ++last_generation;
  state.op = op;
  state.nth = nth;
  state.error = error;
  state.short_write = short_write;
  state.short_bytes = bytes;
  return state.generation;
}

// ---------------------------------------------------------------------------------------------
// System calls, retried on EINTR.

// A name ends at its first NUL.
std::string NameOf(std::string_view name) { return std::string(name.substr(0, name.find('\0'))); }

ssize_t ReadSome(int fd, void* data, std::size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, data, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Reads until count bytes arrived or the file ended; the number read, or -1 with errno set when
// nothing could be read.
ssize_t ReadFull(int fd, std::byte* data, std::size_t count) {
  std::size_t total = 0;
  while (total < count) {
    const ssize_t n = ReadSome(fd, data + total, count - total);
    if (n < 0) return total > 0 ? static_cast<ssize_t>(total) : -1;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

// Hands count bytes to the operating system; 0, or the DOS code of the failure that stopped it
// with `written` bytes already in the file.
USHORT WriteAll(int fd, const std::byte* data, std::size_t count, std::size_t& written) {
  written = 0;
  while (written < count) {
    const ssize_t n = ::write(fd, data + written, count - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosErrorFromErrno(errno);
    }
    if (n == 0) return kDosDiskFull;  // no progress and no reason: the device took nothing
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The services.

USHORT DosErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return kDosFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kDosPathNotFound;
    case EMFILE:
    case ENFILE:
      return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY:
      return kDosAccessDenied;
    case EBADF:
      return kDosInvalidHandle;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kDosDiskFull;
    case EEXIST:
      return kDosFileExists;
    case EINVAL:
      return kDosInvalidParameter;
    default:
      // Includes 0: a failure whose cause is unknown is still a failure.
      return kDosGeneralFailure;
  }
}

USHORT CreateNewFile(std::string_view name, USHORT attribute, USHORT& handle) {
  handle = 0;
  if (const auto fault = CountCall(FileOp::kCreate)) return fault->error;
  const USHORT next = NextHandle();
  if (next == 0) return kDosTooManyOpenFiles;
  // The read-only attribute is the only one with a POSIX meaning; the new handle still writes.
  const mode_t mode = (attribute & 0x01) != 0 ? 0444 : 0666;
  const int fd = ::open(NameOf(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  // With O_CREAT a missing name can only mean a missing folder on the way to it.
  if (fd < 0) return errno == ENOENT ? kDosPathNotFound : DosErrorFromErrno(errno);
  Occupy(next, fd, true);
  handle = next;
  return 0;
}

USHORT OpenFile(std::string_view name, USHORT& handle) {
  handle = 0;
  if (const auto fault = CountCall(FileOp::kOpen)) return fault->error;
  const USHORT next = NextHandle();
  if (next == 0) return kDosTooManyOpenFiles;
  const int fd = ::open(NameOf(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return DosErrorFromErrno(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return DosErrorFromErrno(error);
  }
  Occupy(next, fd, false);
  handle = next;
  return 0;
}

USHORT AdoptFile(int fd, USHORT& handle) {
  handle = 0;
  const auto fault = CountCall(FileOp::kOpen);
  const USHORT next = NextHandle();
  if (fault || next == 0) {
    ::close(fd);
    return fault ? fault->error : kDosTooManyOpenFiles;
  }
  Occupy(next, fd, false);
  handle = next;
  return 0;
}

USHORT WriteFile(USHORT handle, const void* data, USHORT count, USHORT& written) {
  written = 0;
  const auto fault = CountCall(FileOp::kWrite);
  if (fault && !fault->short_bytes) return fault->error;
  OpenEntry* entry = Lookup(handle);
  if (entry == nullptr) return kDosInvalidHandle;
  if (!entry->writable) return kDosAccessDenied;
  // A zero count writes nothing (it does not truncate the file as DOS would).
  if (count == 0) return 0;
  if (data == nullptr) return kDosInvalidParameter;
  // Bytes read ahead belong after the caller's position: step the descriptor back over them
  // so the write lands where the caller's reads left off.
  if (entry->Buffered() > 0) {
    if (::lseek(entry->fd, -static_cast<off_t>(entry->Buffered()), SEEK_CUR) < 0) {
      return DosErrorFromErrno(errno);
    }
    entry->begin = entry->end = 0;
  }
  const std::size_t to_write = fault ? std::min<std::size_t>(count, *fault->short_bytes) : count;
  std::size_t done = 0;
  const USHORT result = WriteAll(entry->fd, static_cast<const std::byte*>(data), to_write, done);
  written = static_cast<USHORT>(done);
  return result;
}

USHORT ReadFile(USHORT handle, void* data, USHORT count, USHORT& read) {
  read = 0;
  if (const auto fault = CountCall(FileOp::kRead)) return fault->error;
  OpenEntry* entry = Lookup(handle);
  if (entry == nullptr) return kDosInvalidHandle;
  if (count == 0) return 0;
  if (data == nullptr) return kDosInvalidParameter;

  auto* out = static_cast<std::byte*>(data);
  std::size_t total = std::min<std::size_t>(count, entry->Buffered());
  if (total > 0) {
    std::memcpy(out, entry->buffer.get() + entry->begin, total);
    entry->begin += total;
  }
  std::size_t wanted = count - total;
  // A failure after some bytes were delivered is reported by the next call, so no byte that
  // reached the caller's memory goes unreported.
  if (wanted >= kReadBufferSize) {
    const ssize_t n = ReadFull(entry->fd, out + total, wanted);
    if (n < 0) {
      if (total == 0) return DosErrorFromErrno(errno);
    } else {
      total += static_cast<std::size_t>(n);
    }
  } else {
    // A small read goes through the buffer: each refill asks for a whole buffer's worth and
    // takes what one system call gives, and refills go on until the count is met or the file
    // ends.
    while (wanted > 0) {
      if (!entry->buffer) entry->buffer = std::make_unique<std::byte[]>(kReadBufferSize);
      const ssize_t n = ReadSome(entry->fd, entry->buffer.get(), kReadBufferSize);
      if (n < 0) {
        if (total == 0) return DosErrorFromErrno(errno);
        break;
      }
      if (n == 0) break;
      const std::size_t taken = std::min(wanted, static_cast<std::size_t>(n));
      std::memcpy(out + total, entry->buffer.get(), taken);
      entry->begin = taken;
      entry->end = static_cast<std::size_t>(n);
      total += taken;
      wanted -= taken;
    }
  }
  read = static_cast<USHORT>(total);
  return 0;
}

SHORT CloseFile(USHORT handle) {
  const auto fault = CountCall(FileOp::kClose);
  OpenEntry* entry = Lookup(handle);
  if (entry == nullptr) return fault ? static_cast<SHORT>(fault->error) : kDosInvalidHandle;
  // Linux releases the descriptor even when close reports EINTR, so it is never retried.
  const int closed = ::close(entry->fd);
  const int error = errno;
  Release(handle);
  if (fault) return static_cast<SHORT>(fault->error);
  if (closed != 0 && error != EINTR) return static_cast<SHORT>(DosErrorFromErrno(error));
  return 0;
}

USHORT DeleteFile(std::string_view name) {
  if (const auto fault = CountCall(FileOp::kDelete)) return fault->error;
  if (::unlink(NameOf(name).c_str()) != 0) return DosErrorFromErrno(errno);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// ScopedFileFault.

ScopedFileFault::ScopedFileFault(FileOp op, unsigned nth, USHORT error)
    : generation_(Arm(op, nth, error, false, 0)) {}

ScopedFileFault::ScopedFileFault(ShortTag, unsigned nth, USHORT bytes)
    : generation_(Arm(FileOp::kWrite, nth, 0, true, bytes)) {}

ScopedFileFault ScopedFileFault::ShortWrite(unsigned nth, USHORT bytes) {
  return ScopedFileFault(ShortTag{}, nth, bytes);
}

ScopedFileFault::~ScopedFileFault() {
  // A guard that was replaced by a newer one leaves the newer one armed.
  if (Fault().generation == generation_) Fault() = FaultState{};
}

bool ScopedFileFault::fired() const { return Fault().generation == generation_ && Fault().fired; }

unsigned ScopedFileFault::calls(FileOp op) const {
  if (Fault().generation != generation_) return 0;
  return Fault().calls[static_cast<std::size_t>(op)];
}

}  // namespace casfax::host
