/*
 * Turns the line's view of a call, pages through and the fraction of the current page, into the
 * counters of its task. ProgressOf walks the page sequence to find the current file, and
 * ApplyProgress then writes the result over the header and every file record, so applying a newer
 * progress replaces the older one.
 */
#include "managers/embedded/progress.h"

#include <algorithm>
#include <cmath>

namespace casfax::manager::detail {

Progress ProgressOf(const TaskImage& task, const line::CallStatus& call) {
  Progress progress;
  progress.connected_for = call.elapsed;
  if (!call.sending) return progress;
  progress.status = kStatusSending;
  const std::uint32_t done = call.pages_through;
  progress.pages_sent = done;
  // Walk the page sequence (cover page, then each file) up to the page on the line.
  std::uint32_t first_page = task.header.CoverFlag == 1 ? 1 : 0;
  for (std::size_t i = 0; i < task.files.size(); ++i) {
    const FileTransferRecord& file = task.files[i];
    const std::uint32_t end_page = first_page + file.PageCount;
    progress.current_file = i;
    // With a cover and files of 2 and 3 pages, 4 pages through finish the first file (end_page 3)
    // and leave the second with 4 - 3 = 1 page; half of the next page sent makes 1.5 / 3, half its
    // bytes.
    if (done >= end_page) {
      ++progress.files_sent;
      first_page = end_page;
      if (i + 1 < task.files.size()) continue;
      progress.bytes_in_current = file.FileSize;
      progress.pages_in_current = file.PageCount;
      break;
    }
    // False while the cover page is still on the line: the first file is current, with nothing
    // sent.
    if (done >= first_page) {
      progress.pages_in_current = static_cast<std::uint16_t>(done - first_page);
      const double fraction =
          file.PageCount == 0 ? 0.0
                              : (progress.pages_in_current + call.page_fraction) / file.PageCount;
      progress.bytes_in_current = static_cast<std::uint32_t>(
          std::min<double>(file.FileSize, std::floor(file.FileSize * fraction)));
    }
    break;
  }
  return progress;
}

void ApplyProgress(TaskImage& task, const Progress& progress) {
  ControlRecord& h = task.header;
  const LocalSeconds t = progress.connected_for;
  h.ConnectSec = static_cast<BYTE>(t % 60);
  h.ConnectMin = static_cast<BYTE>(t / 60 % 60);
  // Hours stop at 255, the most a BYTE holds.
  h.ConnectHour = static_cast<BYTE>(std::min<LocalSeconds>(255, t / 3600));
  h.PagesSent = progress.pages_sent;
  h.FilesSent = progress.files_sent;
  for (std::size_t i = 0; i < task.files.size(); ++i) {
    FileTransferRecord& file = task.files[i];
    if (i < progress.files_sent) {
      file.BytesSent = file.FileSize;
      file.PagesSent = file.PageCount;
    } else if (i == progress.current_file) {
      file.BytesSent = progress.bytes_in_current;
      file.PagesSent = progress.pages_in_current;
    } else {
      file.BytesSent = 0;
      file.PagesSent = 0;
    }
  }
}

}  // namespace casfax::manager::detail
