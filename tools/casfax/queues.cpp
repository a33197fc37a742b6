// Queue access for the tool's commands. A control file is read through the handle FAXOPEN hands
// back, with the byte-file service itself rather than FAXREAD: FAXREAD turns every NUL into a
// blank, which would make the record's binary fields unreadable.
#include "tools/casfax/queues.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "casfax_host.h"
#include "tools/casfax/session.h"

namespace casfax::tool {
namespace {

// A control file holds at most 7FFFh file records; anything far larger is not a control file.
constexpr std::size_t kControlFileLimit = kControlHeaderSize + sizeof(ControlRecord::CoverText) +
                                          protocol::kMaxFiles * protocol::kFileRecordSize;

}  // namespace

std::string_view QueueName(BYTE queue) {
  switch (queue) {
    case kTaskQueue:
      return "tasks";
    case kReceiveQueue:
      return "received";
    case kLogQueue:
      return "log";
    default:
      return "unknown";
  }
}

std::string QueuePhrase(BYTE queue) {
  switch (queue) {
    case kTaskQueue:
      return "the task queue";
    case kReceiveQueue:
      return "the receive queue";
    case kLogQueue:
      return "the log queue";
    default:
      return "queue " + std::to_string(queue);
  }
}

BYTE ParseQueue(std::string_view text) {
  if (text == "tasks" || text == "task" || text == "0") return kTaskQueue;
  if (text == "received" || text == "receive" || text == "1") return kReceiveQueue;
  if (text == "log" || text == "2") return kLogQueue;
  throw UsageError("unknown queue '" + std::string(text) + "': use tasks, received or log");
}

std::vector<SHORT> WalkQueue(BYTE queue, LONG status_filter, bool reverse) {
  std::vector<SHORT> handles;
  const std::string what = "reading " + QueuePhrase(queue);
  for (SHORT handle = FAXFINDFIRST(status_filter, reverse ? 1 : 0, queue);;
       handle = FAXFINDNEXT(queue)) {
    if (handle == static_cast<SHORT>(CasError::NoMoreEvents)) break;
    CheckCas(what, handle);
    handles.push_back(handle);
    // A manager that never ends a walk would otherwise keep the tool here for good.
    if (handles.size() > 0x7FFF) throw ToolError(what + " failed: the walk does not end");
  }
  return handles;
}

std::optional<BYTE> FindQueue(LONG handle) {
  for (BYTE queue : {kTaskQueue, kReceiveQueue, kLogQueue}) {
    FAXGETEVENTD(handle, queue);
    if (static_cast<SHORT>(REGISTERS.AX) >= 0) return queue;
  }
  return std::nullopt;
}

BYTE LocateEvent(LONG handle) {
  if (std::optional<BYTE> queue = FindQueue(handle)) return *queue;
  throw ToolError("no event " + std::to_string(handle) + " in any queue");
}

namespace {

// Closes a file the manager opened on every way out, a throwing sink among them.
struct Closer {
  LONG file;
  ~Closer() { FAXCLOSE(file); }
};

// Reads up to `count` bytes of an open file into `out`: fewer only where the file ends.
std::size_t ReadInto(LONG file, std::byte* out, std::size_t count, LONG handle, LONG number) {
  std::size_t done = 0;
  while (done < count) {
    USHORT read = 0;
    const auto chunk = static_cast<USHORT>(std::min<std::size_t>(count - done, 0xFFFF));
    const USHORT error = host::ReadFile(static_cast<USHORT>(file), out + done, chunk, read);
    if (error != 0) {
      throw ToolError("reading file " + std::to_string(number) + " of event " +
                      std::to_string(handle) + " failed: DOS error " + std::to_string(error));
    }
    if (read == 0) break;
    done += read;
  }
  return done;
}

}  // namespace

// The header first: it says how long the record is (its cover text, then its file records), so
// the read ends there, and a small control file costs one read of the file.
std::optional<Event> TryReadEvent(LONG handle, BYTE queue) {
  const std::string what = "reading event " + std::to_string(handle);
  const LONG file = FAXOPEN(handle, queue, 0);
  if (file == static_cast<LONG>(CasError::BadEventHandle)) return std::nullopt;
  CheckCas(what, file);
  const Closer closer{file};
  std::vector<std::byte> bytes(kControlHeaderSize);
  std::size_t size = ReadInto(file, bytes.data(), bytes.size(), handle, 0);
  if (size == kControlHeaderSize) {
    ControlRecord header{};
    std::memcpy(&header, bytes.data(), kControlHeaderSize);
    const std::size_t records =
        std::max<std::size_t>(static_cast<USHORT>(header.FtrOffset), kControlHeaderSize);
    const auto count = static_cast<std::size_t>(std::max<SHORT>(header.FileCount, 0));
    // Past the limit it is no control file: what is there shows as one cut short.
    const std::size_t whole =
        std::min(records + count * sizeof(FileTransferRecord), kControlFileLimit);
    bytes.resize(whole);
    size += ReadInto(file, bytes.data() + size, whole - size, handle, 0);
  }
  bytes.resize(size);
  Event event;
  event.handle = static_cast<SHORT>(handle);
  event.queue = queue;
  event.record = DecodeControlFile(bytes);
  // Packed DOS date and time, as the manager's date and time functions unpack them.
  const unsigned date = event.record.control.SendDate;
  const unsigned time = event.record.control.SendTime;
  event.date = host::DateOf(static_cast<LONG>(date >> 5 & 0x0F), static_cast<LONG>(date & 0x1F),
                            static_cast<LONG>(1980 + (date >> 9)));
  event.time = static_cast<LONG>((time >> 11) * 3600 + (time >> 5 & 0x3F) * 60 + (time & 0x1F) * 2);
  return event;
}

Event ReadEvent(LONG handle, BYTE queue) {
  std::optional<Event> event = TryReadEvent(handle, queue);
  if (!event) {
    CheckCas("reading event " + std::to_string(handle),
             static_cast<LONG>(CasError::BadEventHandle));
  }
  return std::move(*event);
}

void ReadEventFile(LONG handle, BYTE queue, LONG number,
                   const std::function<void(std::span<const std::byte>)>& sink) {
  const std::string what =
      "opening file " + std::to_string(number) + " of event " + std::to_string(handle);
  const Closer closer{CheckCas(what, FAXOPEN(handle, queue, number))};
  std::array<std::byte, 8192> buffer;
  while (const std::size_t read =
             ReadInto(closer.file, buffer.data(), buffer.size(), handle, number)) {
    sink(std::span<const std::byte>(buffer.data(), read));
    if (read < buffer.size()) break;  // the file ended
  }
}

}  // namespace casfax::tool
