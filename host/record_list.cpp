// The record list behind the transfer list. Every operation costs O(log n) or less, however
// long the list grows:
//
// - records live in a slab indexed by insertion id, so append order is id order and a record's
//   number is the count of live ids up to and including its own; the slab is a deque, so a
//   stored record never moves while it lives;
// - a Fenwick tree over the live flags turns a number into an id (select) in O(log n);
// - a hash map from key (QFileName, viewed in place in the stored record) to the first and last
//   live id carrying it, with the ids of one key chained in id order, yields the lowest-numbered
//   match without a scan and without reordering anything;
// - when removed records outnumber live ones, the slab is compacted and the indexes rebuilt, so
//   the memory held stays proportional to the live records (amortised O(1) per removal).
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "casfax_host.h"

namespace casfax::host {
namespace {

using Record = std::array<std::byte, kListRecordSize>;
using Id = std::uint32_t;

constexpr Id kNoId = std::numeric_limits<Id>::max();
constexpr std::size_t kKeyOffset = offsetof(FileTransferRecord, QFileName);
constexpr std::size_t kKeySize = sizeof(FileTransferRecord::QFileName);
constexpr std::size_t kCompactFloor = 1024;  // never compact a slab smaller than this

constexpr std::size_t LowBit(std::size_t i) { return i & (~i + 1); }

// The key of a record: its QFileName up to the first NUL, all 80 bytes when there is none.
std::string_view KeyOf(std::span<const std::byte, kListRecordSize> record) {
  const char* key = reinterpret_cast<const char*>(record.data() + kKeyOffset);
  const void* nul = std::memchr(key, '\0', kKeySize);
  return {key, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - key) : kKeySize};
}

class RecordList {
 public:
  LONG count() const { return static_cast<LONG>(live_); }
  LONG error() const { return error_; }

  void Reset() { *this = RecordList{}; }

  void Append(LONG position, std::span<const std::byte, kListRecordSize> record) {
    if (position != count() + 1) {
      error_ = kListBadPosition;
      return;
    }
    Store(record);
    ++live_;
    error_ = 0;
  }

  void Get(LONG number, std::span<std::byte, kListRecordSize> record) {
    if (number < 1 || number > count()) {
      Fail(kListBadNumber);
      return;
    }
    Load(Select(static_cast<std::size_t>(number)), record);
  }

  void FindByName(std::span<std::byte, kListRecordSize> record) {
    const auto it = by_key_.find(KeyOf(record));
    if (it == by_key_.end()) {
      Fail(kListNotFound);
      return;
    }
    Load(it->second.first, record);
  }

  void DeleteCurrent() {
    if (!current_) {
      error_ = kListNoCurrent;
      return;
    }
    const Id id = *current_;
    current_.reset();
    Unchain(id);
    links_[id].alive = false;
    Add(id, -1);
    --live_;
    error_ = 0;
    if (slab_.size() >= kCompactFloor && slab_.size() > 2 * live_) Compact();
  }

 private:
  struct Link {
    Id previous = kNoId;  // the live ids before and after this one with the same key
    Id next = kNoId;
    bool alive = true;
  };
  struct Chain {
    Id first;
    Id last;
  };

  // Adds a record as the newest id, live, at the end of its key's chain.
  void Store(std::span<const std::byte, kListRecordSize> record) {
    const auto id = static_cast<Id>(slab_.size());
    Record& stored = slab_.emplace_back();
    std::memcpy(stored.data(), record.data(), kListRecordSize);
    links_.emplace_back();
    GrowTree();
    const auto [it, made] = by_key_.try_emplace(KeyOf(stored), Chain{id, id});
    if (!made) {
      links_[it->second.last].next = id;
      links_[id].previous = it->second.last;
      it->second.last = id;
    }
  }

  void Unchain(Id id) {
    const Link& link = links_[id];
    const auto it = by_key_.find(KeyOf(slab_[id]));
    if (link.previous == kNoId && link.next == kNoId) {
      by_key_.erase(it);
      return;
    }
    if (link.previous == kNoId) {
      it->second.first = link.next;
    } else {
      links_[link.previous].next = link.next;
    }
    if (link.next == kNoId) {
      it->second.last = link.previous;
    } else {
      links_[link.next].previous = link.previous;
    }
  }

  void Load(Id id, std::span<std::byte, kListRecordSize> record) {
    std::memcpy(record.data(), slab_[id].data(), kListRecordSize);
    current_ = id;
    error_ = 0;
  }

  // A failed lookup leaves no record current, so a following ListDeleteCurrent cannot remove a
  // record the caller was not looking for.
  void Fail(LONG error) {
    current_.reset();
    error_ = error;
  }

  // Fenwick tree over the live flags, 1-based: tree_[i - 1] counts the live ids in
  // (i - lowbit(i), i]. Growing by one live id sums the nodes that cover the rest of its range.
  void GrowTree() {
    const std::size_t i = tree_.size() + 1;
    std::int32_t sum = 1;
    for (std::size_t j = i - 1; j > i - LowBit(i); j -= LowBit(j)) sum += tree_[j - 1];
    tree_.push_back(sum);
  }

  void Add(Id id, std::int32_t delta) {
    for (std::size_t i = std::size_t{id} + 1; i <= tree_.size(); i += LowBit(i)) {
      tree_[i - 1] += delta;
    }
  }

  // The id of the live record numbered `number` (1..live_).
  Id Select(std::size_t number) const {
    std::size_t position = 0;
    auto remaining = static_cast<std::int32_t>(number);
    for (std::size_t step = std::bit_floor(tree_.size()); step > 0; step >>= 1) {
      const std::size_t next = position + step;
      if (next <= tree_.size() && tree_[next - 1] < remaining) {
        position = next;
        remaining -= tree_[next - 1];
      }
    }
    return static_cast<Id>(position);  // the 1-based slot position + 1, as a 0-based id
  }

  void Compact() {
    RecordList compacted;
    for (std::size_t id = 0; id < slab_.size(); ++id) {
      if (links_[id].alive) compacted.Store(slab_[id]);
    }
    compacted.live_ = live_;
    compacted.error_ = error_;
    *this = std::move(compacted);
  }

  std::deque<Record> slab_;
  std::vector<Link> links_;
  std::vector<std::int32_t> tree_;
  std::unordered_map<std::string_view, Chain> by_key_;  // views into slab_
  std::size_t live_ = 0;
  std::optional<Id> current_;
  LONG error_ = 0;
};

RecordList& List() {
  static RecordList list;
  return list;
}

}  // namespace

void ListReset() { List().Reset(); }
LONG ListCount() { return List().count(); }
void ListGet(LONG number, std::span<std::byte, kListRecordSize> record) {
  List().Get(number, record);
}
void ListAppend(LONG position, std::span<const std::byte, kListRecordSize> record) {
  List().Append(position, record);
}
void ListFindByName(std::span<std::byte, kListRecordSize> record) { List().FindByName(record); }
void ListDeleteCurrent() { List().DeleteCurrent(); }
LONG ListError() { return List().error(); }

}  // namespace casfax::host
