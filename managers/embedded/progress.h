// How the call on the line shows in its task's counters: what the line says of it (pages through,
// how far the page on the line has gone) walked over the task's files.
#ifndef CASFAX_MANAGERS_EMBEDDED_PROGRESS_H_
#define CASFAX_MANAGERS_EMBEDDED_PROGRESS_H_

#include <cstddef>
#include <cstdint>

#include "lines/line.h"
#include "managers/embedded/codec.h"
#include "managers/embedded/parse.h"

namespace casfax::manager::detail {

struct Progress {
  SHORT status = kStatusDialled;  // dialled, then sending
  std::uint32_t pages_sent = 0;
  std::uint16_t files_sent = 0;
  std::size_t current_file = 0;  // the file on the line, or the first one before it
  std::uint32_t bytes_in_current = 0;
  std::uint16_t pages_in_current = 0;
  LocalSeconds connected_for = 0;  // elapsed time of the call
};

Progress ProgressOf(const TaskImage& task, const line::CallStatus& call);

// Writes a progress into the task's counters: connect time, pages and files sent, per-file bytes
// and pages.
void ApplyProgress(TaskImage& task, const Progress& progress);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_PROGRESS_H_
