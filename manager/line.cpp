// Plans and progress of simulated calls. A call dials (connect time per attempt; a busy number is
// tried again after the retry wait), then sends the cover page and each file's pages at the
// resolution's time per page. A hang-up after page k stops the sending there.
#include "manager/line.h"

#include <algorithm>

namespace casfax::manager::detail {

// Works out the whole call in advance without changing the task: time until the far end answers,
// pages that will go over, final status and where the fax ends up. ProgressAt then needs only this
// plan and an elapsed time. Negative times in the line model count as 0, so no stage of a call
// runs backwards.
Plan PlanCall(const TaskImage& task, const Options& options, std::uint8_t rings) {
  const LineModel& line = options.line;
  Plan plan;
  plan.connect = std::max<LocalSeconds>(0, line.connect_seconds);
  plan.per_page = std::max<LocalSeconds>(
      0, task.header.TransferType == 0 ? line.seconds_per_page_fine : line.seconds_per_page_normal);
  const std::uint32_t total = task.header.TotalPages;
  const std::string dialled = DialledDigits(FieldText(task.header.Phone).value_or("")).value_or("");

  const auto outcome = std::find_if(options.outcomes.begin(), options.outcomes.end(),
                                    [&](const Outcome& o) {
                                      return DialledDigits(o.number).value_or("") == dialled;
                                    });
  // Listed outcomes are tried before the station's own number, so an entry for that number
  // overrides delivery to the receive queue. The first matching entry wins.
  if (outcome != options.outcomes.end()) {
    switch (outcome->kind) {
      case OutcomeKind::kBusy: {
        const LocalSeconds attempts = std::max(1, outcome->attempts);
        // The retry wait falls only between attempts: 3 attempts with 15 s to connect and 60 s
        // between them take 3 * 15 + 2 * 60 = 165 s.
        plan.connect = attempts * plan.connect +
                       (attempts - 1) * std::max<LocalSeconds>(0, line.retry_seconds);
        plan.final_status = Code(CasError::TooManyDialRetries);
        break;
      }
      case OutcomeKind::kNoAnswer:
        plan.final_status = Code(CasError::CannotGetThrough);
        break;
      case OutcomeKind::kRemoteIncompatible:
        // The far end does answer here, so ProgressAt reports kStatusSending once the connect time
        // is over, although the call ends in an error.
        plan.connected = true;
        plan.final_status = Code(CasError::RemoteIncompatible);
        break;
      case OutcomeKind::kHangUpAfterPage: {
        plan.connected = true;
        const std::uint32_t page = static_cast<std::uint32_t>(std::max(0, outcome->page));
        // With 5 pages in total, a hang-up after page 2 sends 2 and fails, while one after page 5
        // or later counts as delivered.
        if (page < total) {
          plan.pages = page;
          plan.final_status = Code(CasError::UnexpectedDisconnect);
        } else {
          plan.pages = total;  // the far end had everything before it hung up
          plan.delivery = Delivery::kSentFolder;
        }
        break;
      }
    }
  } else if (dialled == DialledDigits(options.station.number).value_or("")) {
    if (rings == 0) {
      plan.final_status = Code(CasError::CannotGetThrough);
    } else {
      plan.connected = true;
      plan.pages = total;
      plan.delivery = Delivery::kOwnReceiveQueue;
    }
  } else {
    plan.connected = true;
    plan.pages = total;
    plan.delivery = Delivery::kSentFolder;
  }
  // Three fine pages at 24 s after 15 s of connecting give 15 + 3 * 24 = 87 s.
  plan.duration = plan.connect + static_cast<LocalSeconds>(plan.pages) * plan.per_page;
  return plan;
}

// Keeps no state between calls: the same elapsed time gives the same answer, and a time past the
// end gives the call's final position.
Progress ProgressAt(const TaskImage& task, const Plan& plan, LocalSeconds elapsed) {
  Progress progress;
  elapsed = std::clamp<LocalSeconds>(elapsed, 0, plan.duration);
  progress.connected_for = elapsed;
  if (elapsed < plan.connect || !plan.connected) return progress;
  progress.status = kStatusSending;
  const LocalSeconds sending = elapsed - plan.connect;
  // A page time of 0 would divide by zero, so all planned pages count as sent at once. Otherwise
  // only whole pages count: 30 s at 12 s a page is 2.
  const std::uint32_t done = plan.per_page == 0
                                 ? plan.pages
                                 : static_cast<std::uint32_t>(std::min<LocalSeconds>(
                                       plan.pages, sending / plan.per_page));
  progress.pages_sent = done;
  // Walk the page sequence (cover page, then each file) up to the page on the line.
  std::uint32_t first_page = task.header.CoverFlag == 1 ? 1 : 0;
  // With a cover page, files of 2 and 3 pages cover pages 1-2 and 3-5, counted from 0. At 4 pages
  // done, the first file is sent and the second has 1 page out.
  for (std::size_t i = 0; i < task.files.size(); ++i) {
    const FileTransferRecord& file = task.files[i];
    const std::uint32_t end_page = first_page + file.PageCount;
    progress.current_file = i;
    if (done >= end_page) {
      ++progress.files_sent;
      first_page = end_page;
      // The last file stays current when complete, so current_file never points past the list.
      if (i + 1 < task.files.size()) continue;
      progress.bytes_in_current = file.FileSize;
      progress.pages_in_current = file.PageCount;
      break;
    }
    if (done >= first_page) {
      progress.pages_in_current = static_cast<std::uint16_t>(done - first_page);
      const LocalSeconds in_file = sending - static_cast<LocalSeconds>(first_page) * plan.per_page;
      const LocalSeconds file_time = static_cast<LocalSeconds>(file.PageCount) * plan.per_page;
      // Bytes grow with time, not by whole pages: 6000 bytes over 24 s stand at 4500 after 18 s.
      // The product is taken in 64 bits because size times seconds can exceed 32.
      progress.bytes_in_current =
          file_time == 0 ? 0
                         : static_cast<std::uint32_t>(
                               static_cast<std::uint64_t>(file.FileSize) *
                               static_cast<std::uint64_t>(std::clamp<LocalSeconds>(in_file, 0, file_time)) /
                               static_cast<std::uint64_t>(file_time));
    }
    break;
  }
  return progress;
}

// Overwrites the counters rather than adding to them, so it can be repeated on the same task as
// the call advances.
void ApplyProgress(TaskImage& task, const Progress& progress) {
  ControlRecord& h = task.header;
  const LocalSeconds t = progress.connected_for;
  h.ConnectSec = static_cast<BYTE>(t % 60);
  h.ConnectMin = static_cast<BYTE>(t / 60 % 60);
  // The hour field is one byte, so it stops at 255 instead of wrapping.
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
