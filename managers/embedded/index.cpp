// Queue order and find walks over it.
#include "managers/embedded/index.h"

namespace casfax::manager::detail {

// Keeps one slot per handle, one sorted set per queue and a running file total per queue in step
// with each other. Put and Erase change all three together. A find walk is only a saved filter,
// direction and key, so FindFirst and FindNext both end in Step, which finds its place in the set
// afresh. Clear leaves the walks as they are.
void Index::Clear() {
  for (auto& entry : entries_) entry.reset();
  for (auto& order : order_) order.clear();
  files_.fill(0);
}

void Index::Put(USHORT handle, const Entry& entry) {
  // The handle may already sit under another key or queue; without this its old key would stay in
  // the set and its files would count twice.
  Erase(handle);
  entries_[handle] = entry;
  order_[entry.queue].insert({entry.key, handle});
  files_[entry.queue] += entry.files;
}

void Index::Erase(USHORT handle) {
  if (auto& old = entries_[handle]) {
    order_[old->queue].erase({old->key, handle});
    files_[old->queue] -= old->files;
    old.reset();
  }
}

const Entry* Index::Find(USHORT handle) const {
  if (handle == 0 || handle > kMaxHandle || !entries_[handle]) return nullptr;
  return &*entries_[handle];
}

const Entry* Index::Find(USHORT handle, Queue queue) const {
  const Entry* entry = Find(handle);
  return entry != nullptr && entry->queue == queue ? entry : nullptr;
}

std::optional<USHORT> Index::FindFirst(Queue queue, USHORT filter, bool reverse,
                                       const StatusOf& status) {
  walks_[queue] = Walk{true, filter, reverse, std::nullopt};
  return Step(queue, status);
}

Result<USHORT> Index::FindNext(Queue queue, const StatusOf& status) {
  if (!walks_[queue].active) return CasError::FindNextWithoutFirst;
  if (const auto found = Step(queue, status)) return *found;
  return CasError::NoMoreEvents;
}

std::optional<USHORT> Index::Step(Queue queue, const StatusOf& status) {
  Walk& walk = walks_[queue];
  const std::set<Key>& order = order_[queue];
  auto matches = [&](const Key& key) {
    return walk.filter == 0xFFFF ||
           static_cast<USHORT>(status(key.second, *entries_[key.second])) == walk.filter;
  };
  if (!walk.reverse) {
    auto it = walk.last ? order.upper_bound(*walk.last) : order.begin();
    for (; it != order.end(); ++it) {
      // Moves on even when the filter rejects the event, so a later step does not look at it
      // again.
      walk.last = *it;
      if (matches(*it)) return it->second;
    }
  } else {
    // The loop steps back before reading, so it starts strictly below the last key, even if that
    // key has since been erased.
    auto it = walk.last ? order.lower_bound(*walk.last) : order.end();
    while (it != order.begin()) {
      --it;
      walk.last = *it;
      if (matches(*it)) return it->second;
    }
  }
  return std::nullopt;
}

}  // namespace casfax::manager::detail
