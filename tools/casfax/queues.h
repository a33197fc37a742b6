// Looking into the manager's queues through the exported functions: walking a queue, finding
// which queue holds an event, and reading an event's schedule and control file.
#ifndef CASFAX_TOOLS_CASFAX_QUEUES_H_
#define CASFAX_TOOLS_CASFAX_QUEUES_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casfax.h"
#include "tools/casfax/formats.h"

namespace casfax::tool {

// "tasks", "received", "log".
std::string_view QueueName(BYTE queue);
// "the task queue", "the receive queue", "the log queue", for messages.
std::string QueuePhrase(BYTE queue);
// Reads a queue name (tasks, received, log, with a few plain variants) or its number 0-2.
BYTE ParseQueue(std::string_view text);

// The handles of a queue in the manager's order, earliest first unless reverse.
std::vector<SHORT> WalkQueue(BYTE queue, LONG status_filter = 0xFFFF, bool reverse = false);

// The queue that holds an event, or nothing when no queue knows the handle.
std::optional<BYTE> FindQueue(LONG handle);
// The same, throwing "no event N in any queue" for an unknown handle.
BYTE LocateEvent(LONG handle);

struct Event {
  SHORT handle = 0;
  BYTE queue = 0;
  LONG date = 0;  // date number of the event's date and time
  LONG time = 0;  // time number
  EventRecord record;
};

// Reads an event's control file, and its date and time from it (they are what the manager
// orders the queue by), with one request; throws ToolError when the manager refuses.
Event ReadEvent(LONG handle, BYTE queue);
// The same, or nothing when the queue holds no event of that handle (it left meanwhile).
std::optional<Event> TryReadEvent(LONG handle, BYTE queue);

// Streams file `number` of an event, as the manager opens it, to `sink` in chunks. The bytes are
// read exactly through the byte-file service behind the manager's handle.
void ReadEventFile(LONG handle, BYTE queue, LONG number,
                   const std::function<void(std::span<const std::byte>)>& sink);

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_QUEUES_H_
