// Queue access for the tool's commands. A control file is read through the handle FAXOPEN hands
// back, with the byte-file service itself rather than FAXREAD: FAXREAD turns every NUL into a
// blank, which would make the record's binary fields unreadable.
#include "tools/casfax/queues.h"

#include <array>

#include "casfax_host.h"
#include "tools/casfax/session.h"

namespace casfax::tool {
namespace {

// A control file holds at most 7FFFh file records; anything far larger is not a control file.
constexpr std::size_t kControlFileLimit = kControlHeaderBytes + 2880 + 0x7FFF * 128;

}  // namespace

std::string_view QueueName(BYTE queue) {
  switch (queue) {
    case kTaskQueue: return "tasks";
    case kReceiveQueue: return "received";
    case kLogQueue: return "log";
    default: return "unknown";
  }
}

std::string QueuePhrase(BYTE queue) {
  switch (queue) {
    case kTaskQueue: return "the task queue";
    case kReceiveQueue: return "the receive queue";
    case kLogQueue: return "the log queue";
    default: return "queue " + std::to_string(queue);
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

// Streams the file the manager opened as `file` to `sink`, and closes it. A read comes back short
// only at the end of the file or before a failure the next read would report; `to_short_read`
// stops there, for a file whose content shows whether it is whole (a control file).
void StreamFile(LONG file, LONG handle, LONG number,
                const std::function<void(std::span<const std::byte>)>& sink,
                bool to_short_read = false) {
  // Closed on every way out, a throwing sink among them.
  struct Closer {
    LONG file;
    ~Closer() { FAXCLOSE(file); }
  } closer{file};
  std::array<std::byte, 8192> buffer;
  for (;;) {
    USHORT read = 0;
    const USHORT error =
        host::ReadFile(static_cast<USHORT>(file), buffer.data(), buffer.size(), read);
    if (error != 0) {
      throw ToolError("reading file " + std::to_string(number) + " of event " +
                      std::to_string(handle) + " failed: DOS error " + std::to_string(error));
    }
    if (read == 0) break;
    sink(std::span<const std::byte>(buffer.data(), read));
    if (to_short_read && read < buffer.size()) break;
  }
}

}  // namespace

std::optional<Event> TryReadEvent(LONG handle, BYTE queue) {
  const std::string what = "reading event " + std::to_string(handle);
  const LONG file = FAXOPEN(handle, queue, 0);
  if (file == static_cast<LONG>(CasError::BadEventHandle)) return std::nullopt;
  CheckCas(what, file);
  std::vector<std::byte> bytes;
  StreamFile(file, handle, 0, [&](std::span<const std::byte> chunk) {
    if (bytes.size() + chunk.size() > kControlFileLimit) {
      throw ToolError(what + " failed: its control file is too large");
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  }, true);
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
    CheckCas("reading event " + std::to_string(handle), static_cast<LONG>(CasError::BadEventHandle));
  }
  return std::move(*event);
}

void ReadEventFile(LONG handle, BYTE queue, LONG number,
                   const std::function<void(std::span<const std::byte>)>& sink) {
  const std::string what = "opening file " + std::to_string(number) + " of event " +
                           std::to_string(handle);
  StreamFile(CheckCas(what, FAXOPEN(handle, queue, number)), handle, number, sink);
}

}  // namespace casfax::tool
