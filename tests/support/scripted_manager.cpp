/*
 * Plays the manager's side of an interrupt from a prepared list of steps. The constructor hooks
 * the vector, and from then on each interrupt lands in Answer, which uses the number of requests
 * recorded so far as the index of the step to check and reply from. Mismatches are non-fatal test
 * failures, so the calling code still gets its reply. The destructor puts the old handler back and
 * reports steps that were not reached.
 */
#include "support/scripted_manager.h"

#include <gtest/gtest.h>

#include <utility>

namespace casfax::testing {

ScriptedManager::ScriptedManager(std::vector<Step> script, USHORT vector)
    : script_(std::move(script)), vector_(vector) {
  // The handler captures this, so the object must outlive its installation. Nested managers on one
  // vector must be destroyed in reverse order to restore the right handler.
  previous_ = host::SetInterruptVector(vector_, [this](Registers& r) { return Answer(r); });
}

ScriptedManager::~ScriptedManager() {
  host::SetInterruptVector(vector_, std::move(previous_));
  for (std::size_t i = requests_.size(); i < script_.size(); ++i) {
    ADD_FAILURE() << "scripted manager: step " << i << " (function 0x" << std::hex
                  << int{script_[i].function} << ") was never requested";
  }
}

USHORT ScriptedManager::Answer(Registers& r) {
  const std::size_t index = requests_.size();
  // Recorded before any check or reply, so requests() holds the registers as they arrived.
  requests_.push_back(r);
  if (index >= script_.size()) {
    ADD_FAILURE() << "scripted manager: unexpected request " << index << " AX=0x" << std::hex
                  << r.AX << " beyond the end of the script";
    return 0;
  }
  const Step& step = script_[index];
  SCOPED_TRACE(::testing::Message() << "scripted manager step " << index << " (function 0x"
                                    << std::hex << int{step.function} << ")");
  EXPECT_EQ(r.AX & 0xFF, step.function) << "AL";
  EXPECT_EQ(r.AX >> 8, step.multiplex) << "AH";
  EXPECT_EQ(r.BX, step.bx) << "BX";
  EXPECT_EQ(r.CX, step.cx) << "CX";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.Spare[i], 0) << "further word " << i;
  if (step.ds) {
    EXPECT_EQ(r.DS, *step.ds) << "DS";
  }
  if (step.area != nullptr) {
    const std::span<std::byte> area = host::ResolveFar(r.DS, r.DX);
    EXPECT_EQ(static_cast<const void*>(area.data()), step.area) << "DS:DX";
    if (step.area_length) {
      EXPECT_EQ(area.size(), *step.area_length) << "registered length";
    }
  } else {
    EXPECT_EQ(r.DX, step.dx) << "DX";
  }
  // Runs before the replies are stored, so a reply field set in the step overrides what the action
  // wrote to that register.
  if (step.during) step.during(r);
  if (step.reply_ax) r.AX = *step.reply_ax;
  if (step.reply_bx) r.BX = *step.reply_bx;
  if (step.reply_cx) r.CX = *step.reply_cx;
  if (step.reply_dx) r.DX = *step.reply_dx;
  return step.result;
}

}  // namespace casfax::testing
