// The record list behind the transfer list. Every operation costs O(log n), however long the
// list grows:
//
// - records live in a slab indexed by insertion id, so append order is id order and a record's
//   number is the count of live ids up to and including its own;
// - a Fenwick tree over the live flags turns a number into an id (select) in O(log n);
// - a hash map from key (QFileName) to the ordered set of live ids carrying it yields the
//   lowest-numbered match without a scan and without reordering anything;
// - when removed records outnumber live ones, the slab is compacted and the tree rebuilt, so the
//   memory held stays proportional to the live records (amortised O(1) per removal).
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "casfax_host.h"

namespace casfax::host {
namespace {

using Record = std::array<std::byte, kListRecordSize>;
using Id = std::uint32_t;

constexpr std::size_t kKeyOffset = offsetof(FileTransferRecord, QFileName);
constexpr std::size_t kKeySize = sizeof(FileTransferRecord::QFileName);
constexpr std::size_t kCompactFloor = 1024;  // never compact a slab smaller than this

constexpr std::size_t LowBit(std::size_t i) { return i & (~i + 1); }

std::string KeyOf(std::span<const std::byte, kListRecordSize> record) {
  const char* key = reinterpret_cast<const char*>(record.data() + kKeyOffset);
  const void* nul = std::memchr(key, '\0', kKeySize);
  return std::string(key, nul ? static_cast<const char*>(nul) : key + kKeySize);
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
    const Id id = static_cast<Id>(slab_.size());
    Record stored;
    std::memcpy(stored.data(), record.data(), kListRecordSize);
    slab_.push_back(stored);
    alive_.push_back(1);
    GrowTree();
    by_key_[KeyOf(record)].insert(id);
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
    Load(*it->second.begin(), record);
  }

  void DeleteCurrent() {
    if (!current_) {
      error_ = kListNoCurrent;
      return;
    }
    const Id id = *current_;
    current_.reset();
    const auto it = by_key_.find(KeyOf(slab_[id]));
    it->second.erase(id);
    if (it->second.empty()) by_key_.erase(it);
    alive_[id] = 0;
    Add(id, -1);
    --live_;
    error_ = 0;
    if (slab_.size() >= kCompactFloor && slab_.size() > 2 * live_) Compact();
  }

 private:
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

  // Fenwick tree over alive_, 1-based: tree_[i] sums alive_ over ids (i - lowbit(i), i].
  void GrowTree() {
    const std::size_t i = slab_.size();  // the new id's 1-based index
    std::int32_t sum = alive_[i - 1];
    // The range (i - lowbit(i), i - 1] is covered by the nodes that step down from i - 1.
    const std::size_t low = i - LowBit(i);
    for (std::size_t j = i - 1; j > low; j -= LowBit(j)) sum += tree_[j - 1];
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
    return static_cast<Id>(position);  // 0-based id of the (position + 1)-th slot
  }

  void Compact() {
    std::vector<Record> slab;
    slab.reserve(live_);
    for (std::size_t id = 0; id < slab_.size(); ++id) {
      if (alive_[id] != 0) slab.push_back(slab_[id]);
    }
    slab_ = std::move(slab);
    alive_.assign(slab_.size(), 1);
    tree_.clear();
    tree_.reserve(slab_.size());
    by_key_.clear();
    for (std::size_t id = 0; id < slab_.size(); ++id) {
      tree_.push_back(static_cast<std::int32_t>(LowBit(id + 1)));  // every slot is live
      by_key_[KeyOf(slab_[id])].insert(static_cast<Id>(id));
    }
  }

  std::vector<Record> slab_;
  std::vector<std::uint8_t> alive_;
  std::vector<std::int32_t> tree_;
  std::unordered_map<std::string, std::set<Id>> by_key_;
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
void ListGet(LONG number, std::span<std::byte, kListRecordSize> record) { List().Get(number, record); }
void ListAppend(LONG position, std::span<const std::byte, kListRecordSize> record) {
  List().Append(position, record);
}
void ListFindByName(std::span<std::byte, kListRecordSize> record) { List().FindByName(record); }
void ListDeleteCurrent() { List().DeleteCurrent(); }
LONG ListError() { return List().error(); }

}  // namespace casfax::host
