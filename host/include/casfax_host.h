// casfax host runtime: the services the library stands on, and the seams through which a host
// plugs a fax manager in and a test breaks things on purpose.
//
// The library reaches interrupts, memory addresses, files, the clock and the transfer list only
// through these functions. Divisions: interrupt vectors; far addresses; dates and times and
// their clock seam; byte files and their fault-injection seam; the record list.
#ifndef CASFAX_CASFAX_HOST_H_
#define CASFAX_CASFAX_HOST_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "casfax.h"

namespace casfax::host {

// ---------------------------------------------------------------------------------------------
// Interrupt vectors.

// A handler receives a copy of the register block as the caller loaded it (AX..DX, the four
// further words, the segment words) and answers by changing AX..DX; its return value is the
// 16-bit value that CallInterrupt hands back.
using InterruptHandler = std::function<USHORT(Registers&)>;

// Installs handler on vector and returns the one it replaces; an empty handler clears the vector.
InterruptHandler SetInterruptVector(USHORT vector, InterruptHandler handler);

// Issues interrupt vector with registers: the handler sees a copy of the whole block, and only
// AX, BX, CX and DX of its answer are copied back. With no handler on the vector, registers are
// left as they were and the result is 0.
USHORT CallInterrupt(USHORT vector, Registers& registers);

// ---------------------------------------------------------------------------------------------
// Far addresses: how a DS:DX pair names memory on a host without segments.

// Registers a memory area and returns its 32-bit far address (segment in the high word, offset
// 0 in the low word). The same start address always gets the same far address while it is
// registered, and again when it is registered anew; registering it again with another length only
// updates the length. The registry holds at most kFarSlots areas at once; past that, the result
// is 0, which names nothing.
ULONG FarAddress(const void* address, std::size_t length);

// Forgets the area registered at address; pairs that named it resolve to nothing from now on.
void ReleaseFar(const void* address);

// The memory from the byte that segment:offset names to the end of its registered area; empty
// when the pair names no registered area or points past its end.
std::span<std::byte> ResolveFar(USHORT segment, USHORT offset);

inline constexpr std::size_t kFarSlots = 4096;

// Registers a caller's area for the lifetime of the guard, the length of one library call. An
// area that was already registered keeps its entry, and its old length comes back at the end.
class ScopedFarAddress {
 public:
  ScopedFarAddress(const void* address, std::size_t length);
  ~ScopedFarAddress();
  ScopedFarAddress(const ScopedFarAddress&) = delete;
  ScopedFarAddress& operator=(const ScopedFarAddress&) = delete;

  ULONG address() const { return far_; }

 private:
  const void* start_;
  bool made_entry_ = false;
  std::size_t previous_length_ = 0;  // the length to restore when the entry was there before
  ULONG far_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Dates and times.
//
// Date numbers: days since 1970-01-01 (0 = 1 January 1970), so
// std::chrono::sys_days{std::chrono::days{n}} is the same day. Time numbers: seconds since
// midnight (0 = 00:00:00). Today and Clock read local time.

LONG Today();
LONG Clock();
LONG YearOf(LONG date);
LONG MonthOf(LONG date);
LONG DayOf(LONG date);
// Out-of-range month or day carries over, as mktime does: month 13 is January of the next year,
// day 0 the last day of the month before. The result wraps to 32 bits.
LONG DateOf(LONG month, LONG day, LONG year);
// "hh:mm:ss"; a time outside one day is taken modulo 86400.
std::string FormatTime(LONG time);
// The inverse of FormatTime on "hh:mm:ss". The three fields are the runs between the colons,
// each read as a decimal number up to its first non-digit (so "09:05:30" and "123:4:5" both
// read); a missing field counts as 0.
LONG ParseTime(std::string_view text);

// Test seam: while the guard lives, Today and Clock take the calendar time from `now` (seconds
// since the epoch, as std::time gives them) instead of the system clock, still read as local
// time. Guards nest: each puts back the source it replaced.
class ScopedClockSource {
 public:
  explicit ScopedClockSource(std::function<std::time_t()> now);
  ~ScopedClockSource();
  ScopedClockSource(const ScopedClockSource&) = delete;
  ScopedClockSource& operator=(const ScopedClockSource&) = delete;

 private:
  std::function<std::time_t()> previous_;
};

// ---------------------------------------------------------------------------------------------
// Byte files, with DOS-style 16-bit handles (1..7FFFh) over the operating system's descriptors
// and DOS error codes for every failure. A name is read up to its first NUL.

inline constexpr USHORT kDosFileNotFound = 2;
inline constexpr USHORT kDosPathNotFound = 3;
inline constexpr USHORT kDosTooManyOpenFiles = 4;
inline constexpr USHORT kDosAccessDenied = 5;
inline constexpr USHORT kDosInvalidHandle = 6;
inline constexpr USHORT kDosWriteFault = 29;
inline constexpr USHORT kDosReadFault = 30;
inline constexpr USHORT kDosGeneralFailure = 31;
inline constexpr USHORT kDosDiskFull = 39;
inline constexpr USHORT kDosFileExists = 80;
inline constexpr USHORT kDosInvalidParameter = 87;

// Creates a new empty file for writing and reading; kDosFileExists when the name exists, and the
// existing file is not touched. 0 or a DOS error code.
USHORT CreateNewFile(std::string_view name, USHORT attribute, USHORT& handle);
// Opens an existing file for reading. 0 or a DOS error code.
USHORT OpenFile(std::string_view name, USHORT& handle);
// Gives a descriptor the caller opened for reading a handle, as OpenFile would have; the handle
// owns it from then on. When no handle is free the descriptor is closed. 0 or a DOS error code.
USHORT AdoptFile(int fd, USHORT& handle);
// Hands all count bytes to the operating system before it returns; written < count reports a
// short write at once (never later at CloseFile). 0 or a DOS error code.
USHORT WriteFile(USHORT handle, const void* data, USHORT count, USHORT& written);
// Reads up to count bytes; read = 0 at end of file or on a failure. Reads are buffered per
// handle, so one-byte reads are cheap. 0 or a DOS error code.
USHORT ReadFile(USHORT handle, void* data, USHORT count, USHORT& read);
// Closes the handle (its descriptor is released even when closing reports a failure); 0 on
// success, else a DOS error code.
SHORT CloseFile(USHORT handle);
// Removes a file. 0 or a DOS error code.
USHORT DeleteFile(std::string_view name);

// The DOS error code for an operating-system errno.
USHORT DosErrorFromErrno(int error);

// Test seam: makes one call of the byte-file services fail while the guard lives. The calls of
// kind `op` are counted from 1 from the guard's construction; call number `nth` fails with `error`
// and does nothing (a failed Close still releases its descriptor). ShortWrite makes write number
// `nth` hand only `bytes` bytes to the file and report that count with result 0. Guards do not
// nest: a new one replaces the armed one.
enum class FileOp { kCreate, kOpen, kWrite, kRead, kClose, kDelete };

class ScopedFileFault {
 public:
  ScopedFileFault(FileOp op, unsigned nth, USHORT error = kDosAccessDenied);
  static ScopedFileFault ShortWrite(unsigned nth, USHORT bytes);
  ~ScopedFileFault();
  ScopedFileFault(ScopedFileFault&&) = delete;
  ScopedFileFault& operator=(ScopedFileFault&&) = delete;

  // Whether the armed call was reached.
  bool fired() const;
  // How many calls of each kind the services made since the guard was armed.
  unsigned calls(FileOp op) const;

 private:
  struct ShortTag {};
  ScopedFileFault(ShortTag, unsigned nth, USHORT bytes);

  unsigned generation_;  // tells this guard's arming from a newer guard's
};

// ---------------------------------------------------------------------------------------------
// The record list that holds the transfer list: 128-byte records numbered from 1 in the order
// they were appended, moved through a caller's record buffer. A record's key is its QFileName
// field (offset 0Fh, up to its NUL within 80 bytes); lookup by key costs no scan of the list.
// ListError is 0 after a successful ListAppend, ListGet, ListFindByName or ListDeleteCurrent,
// else one of the codes below.

inline constexpr std::size_t kListRecordSize = 128;
inline constexpr LONG kListNotFound = 1;     // no record has that key
inline constexpr LONG kListNoCurrent = 2;    // ListDeleteCurrent with no current record
inline constexpr LONG kListBadPosition = 3;  // ListAppend at a position other than count + 1
inline constexpr LONG kListBadNumber = 4;    // ListGet of a number outside 1..count

void ListReset();
LONG ListCount();
// Copies record `number` into record and makes it current.
void ListGet(LONG number, std::span<std::byte, kListRecordSize> record);
// Stores record as record number `position`, which must be ListCount() + 1.
void ListAppend(LONG position, std::span<const std::byte, kListRecordSize> record);
// Finds the lowest-numbered record whose key equals record's key, loads it into record and makes
// it current. A lookup never reorders the list.
void ListFindByName(std::span<std::byte, kListRecordSize> record);
// Removes the current record; the rest stay numbered 1 to count, in their order.
void ListDeleteCurrent();
LONG ListError();

}  // namespace casfax::host

#endif  // CASFAX_CASFAX_HOST_H_
