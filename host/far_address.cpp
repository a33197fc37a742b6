// The far-address registry. Each registered area owns one slot of a fixed table, and its far
// address is the slot's segment with offset 0. The slot is chosen by hashing the start address
// and probing past slots that other live areas hold, so an address gets the same segment every
// time it is registered (unless a collision with a live area pushes it on), and the table never
// grows. A released slot resolves to nothing until an area is registered in it again.
#include <array>
#include <cstddef>
#include <functional>
#include <unordered_map>

#include "casfax_host.h"

namespace casfax::host {
namespace {

constexpr USHORT kFirstSegment = 0x1000;  // segment 0 (DS at load) never names an area

struct Slot {
  std::byte* start = nullptr;
  std::size_t length = 0;
};

std::array<Slot, kFarSlots>& Slots() {
  static std::array<Slot, kFarSlots> slots;
  return slots;
}

std::size_t HomeSlot(const void* address) { return std::hash<const void*>{}(address) % kFarSlots; }

// Where each live area sits, so that a lookup costs no probe.
std::unordered_map<const void*, std::size_t>& LiveSlots() {
  static std::unordered_map<const void*, std::size_t> live;
  return live;
}

// The first free slot on address's probe path; kFarSlots when the table is full.
std::size_t FreeSlot(const void* address) {
  const auto& slots = Slots();
  for (std::size_t i = 0, slot = HomeSlot(address); i < kFarSlots;
       ++i, slot = (slot + 1) % kFarSlots) {
    if (slots[slot].start == nullptr) return slot;
  }
  return kFarSlots;
}

ULONG FarOf(std::size_t slot) { return static_cast<ULONG>(kFirstSegment + slot) << 16; }

}  // namespace

ULONG FarAddress(const void* address, std::size_t length) {
  if (address == nullptr) return 0;
  auto& live = LiveSlots();
  auto it = live.find(address);
  std::size_t slot;
  if (it != live.end()) {
    slot = it->second;
  } else {
    slot = FreeSlot(address);
    if (slot == kFarSlots) return 0;
    live.emplace(address, slot);
  }
  Slots()[slot] = {static_cast<std::byte*>(const_cast<void*>(address)), length};
  return FarOf(slot);
}

void ReleaseFar(const void* address) {
  auto& live = LiveSlots();
  auto it = live.find(address);
  if (it == live.end()) return;
  Slots()[it->second] = {};
  live.erase(it);
}

std::span<std::byte> ResolveFar(USHORT segment, USHORT offset) {
  if (segment < kFirstSegment || std::size_t{segment} - kFirstSegment >= kFarSlots) return {};
  const Slot& slot = Slots()[segment - kFirstSegment];
  if (slot.start == nullptr || offset >= slot.length) return {};
  return {slot.start + offset, slot.length - offset};
}

ScopedFarAddress::ScopedFarAddress(const void* address, std::size_t length) : start_(address) {
  auto& live = LiveSlots();
  auto it = live.find(address);
  made_entry_ = it == live.end();
  if (!made_entry_) previous_length_ = Slots()[it->second].length;
  far_ = FarAddress(address, length);
}

ScopedFarAddress::~ScopedFarAddress() {
  if (made_entry_) {
    ReleaseFar(start_);
  } else {
    FarAddress(start_, previous_length_);
  }
}

}  // namespace casfax::host
