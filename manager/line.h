// The simulated line: how a call to a number goes (its plan) and where it stands at any second
// after it was dialled (its progress). Both are pure functions of the task, the options and the
// elapsed time, so any process that reads the spool computes the same picture.
#ifndef CASFAX_MANAGER_LINE_H_
#define CASFAX_MANAGER_LINE_H_

#include <cstdint>

#include "manager/codec.h"
#include "manager/parse.h"

namespace casfax::manager::detail {

enum class Delivery { kNone, kOwnReceiveQueue, kSentFolder };

struct Plan {
  LocalSeconds connect = 0;      // until the far end answered (all attempts for a busy line)
  LocalSeconds per_page = 0;
  std::uint32_t pages = 0;       // pages that go over the line, the cover page included
  LocalSeconds duration = 0;     // from dialling to hanging up
  SHORT final_status = kStatusDone;
  Delivery delivery = Delivery::kNone;
  bool connected = false;        // the far end answered, so it has a station id
};

// How a call with this task goes: the outcome table first, then the own number (answered only
// with automatic answering on), then any other number, which takes the fax.
Plan PlanCall(const TaskImage& task, const Options& options, std::uint8_t rings);

struct Progress {
  SHORT status = kStatusDialled;  // dialled, then sending
  std::uint32_t pages_sent = 0;
  std::uint16_t files_sent = 0;
  std::size_t current_file = 0;   // the file on the line, or the first one before it
  std::uint32_t bytes_in_current = 0;
  std::uint16_t pages_in_current = 0;
  LocalSeconds connected_for = 0; // elapsed time of the call
};

// Where the call stands `elapsed` seconds after dialling (clamped to its duration).
Progress ProgressAt(const TaskImage& task, const Plan& plan, LocalSeconds elapsed);

// Writes a progress into the task's counters: connect time, pages and files sent, per-file bytes
// and pages.
void ApplyProgress(TaskImage& task, const Progress& progress);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGER_LINE_H_
