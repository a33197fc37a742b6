// The in-memory view of the three queues: for each event its queue, order key and status, kept
// in queue order, and the find walks (functions 05h and 06h) that callers run over them.
//
// A walk remembers the key it returned last and goes on from the next key past it, so a queue
// that changes between two steps neither repeats nor skips an event that stayed in it.
#ifndef CASFAX_MANAGERS_EMBEDDED_INDEX_H_
#define CASFAX_MANAGERS_EMBEDDED_INDEX_H_

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "managers/embedded/codec.h"

namespace casfax::manager::detail {

struct Entry {
  Queue queue = kTaskQueue;
  std::uint32_t key = 0;    // SortKey of the event's date and time
  SHORT status = 0;         // as stored in its control file
  std::uint16_t files = 0;  // received files still in the spool (receive queue)
};

class Index {
 public:
  using Key = std::pair<std::uint32_t, USHORT>;  // order key, then handle

  void Clear();
  void Put(USHORT handle, const Entry& entry);
  void Erase(USHORT handle);
  const Entry* Find(USHORT handle) const;
  const Entry* Find(USHORT handle, Queue queue) const;
  std::size_t Count(Queue queue) const { return order_[queue].size(); }
  // Files still in the spool over the queue's events, kept as events come and go.
  std::uint32_t Files(Queue queue) const { return files_[queue]; }
  const std::set<Key>& Order(Queue queue) const { return order_[queue]; }

  // Status a walk sees for an event (the one on the line is not what its file says).
  using StatusOf = std::function<SHORT(USHORT handle, const Entry&)>;

  // Starts a walk; returns the first match, or nullopt when there is none.
  std::optional<USHORT> FindFirst(Queue queue, USHORT filter, bool reverse, const StatusOf& status);
  // Continues the walk on queue; NoMoreEvents at the end, FindNextWithoutFirst before a start.
  Result<USHORT> FindNext(Queue queue, const StatusOf& status);

 private:
  struct Walk {
    bool active = false;
    USHORT filter = 0xFFFF;
    bool reverse = false;
    std::optional<Key> last;  // nothing returned yet: start at the queue's edge
  };
  std::optional<USHORT> Step(Queue queue, const StatusOf& status);

  std::vector<std::optional<Entry>> entries_ = std::vector<std::optional<Entry>>(kMaxHandle + 1);
  std::array<std::set<Key>, kQueueCount> order_;
  std::array<std::uint32_t, kQueueCount> files_{};
  std::array<Walk, kQueueCount> walks_;
};

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_INDEX_H_
