// Setting up, planning and following calls. A busy number is dialled again after the retry wait
// and never connects; every other call is a fax session, and once it has run its timeline says
// when the far end answered, when each page ended and when the line fell free.
#include "managers/embedded/line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace casfax::manager::detail {
namespace {

// Call time on the clock: `speed` seconds of call pass in one second of the clock.
LocalSeconds OnClock(double call_seconds, double speed) {
  // Written as a negated test so that NaN gives 0 too, as zero and negative times do.
  if (!(call_seconds > 0)) return 0;
  // Rounds up to whole seconds: 10.2 call seconds at speed 4 are 2.55 on the clock and count as 3.
  // A speed of zero or less is taken as 1.
  const double seconds = std::ceil(call_seconds / (speed > 0 ? speed : 1));
  // The cap comes before the cast, because converting a double that does not fit the integer type
  // is undefined.
  return seconds > 1e12 ? LocalSeconds{1'000'000'000'000} : static_cast<LocalSeconds>(seconds);
}

// The text of a session field kept on one line: printable ASCII only, bounded.
std::string OneLine(std::string_view text) {
  std::string out;
  // A line break inside the text would start a new line in the saved session, so it becomes '?'.
  // Bytes from 0x80 up fail one of the two tests whether char is signed or not.
  for (const char c : text.substr(0, 80)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

}  // namespace

// Decides before the call how it is meant to go. The configured outcomes are searched first, so
// one listed for the station's own number wins over answering it here; a number that matches
// neither is delivered to the sent folder.
CallSetup SetUpCall(const TaskImage& task, const Options& options, std::uint8_t rings) {
  CallSetup setup;
  const std::string dialled = DialledDigits(FieldText(task.header.Phone).value_or("")).value_or("");
  setup.answerer_ident = dialled;
  setup.file_transfer = task.header.TransferType == 2;
  const auto outcome = std::find_if(
      options.outcomes.begin(), options.outcomes.end(),
      [&](const Outcome& o) { return DialledDigits(o.number).value_or("") == dialled; });
  if (outcome != options.outcomes.end()) {
    switch (outcome->kind) {
      case OutcomeKind::kBusy:
        setup.busy = true;
        // At least one attempt, since PlanCall counts the waits as attempts less one.
        setup.busy_attempts = std::max(1, outcome->attempts);
        setup.failure = Code(CasError::TooManyDialRetries);
        break;
      case OutcomeKind::kNoAnswer:
        setup.fault = fax::LineFault::kNoAnswer;
        setup.failure = Code(CasError::CannotGetThrough);
        break;
      case OutcomeKind::kRemoteIncompatible:
        setup.fault = fax::LineFault::kRefuseResolution;
        setup.failure = Code(CasError::RemoteIncompatible);
        break;
      case OutcomeKind::kHangUpAfterPage: {
        const auto page = static_cast<std::uint32_t>(std::max(0, outcome->page));
        setup.delivery = Delivery::kSentFolder;  // when the far end had everything first
        // Hanging up is a fault only while pages remain after that point. With 3 pages in total,
        // page 2 breaks the call off, while page 3 sets no fault and the call can complete.
        if (page < task.header.TotalPages) {
          setup.fault = fax::LineFault::kHangUpAfterPage;
          setup.fault_page = page;
        }
        break;
      }
    }
  } else if (dialled == DialledDigits(options.station.number).value_or("")) {
    setup.answerer_ident = options.station.csid.substr(0, 20);
    // With rings at 0 the station does not pick up its own number, so the call ends like any
    // unanswered one.
    if (rings == 0) {
      setup.fault = fax::LineFault::kNoAnswer;
      setup.failure = Code(CasError::CannotGetThrough);
    } else {
      setup.delivery = Delivery::kOwnReceiveQueue;
    }
  } else {
    setup.delivery = Delivery::kSentFolder;
  }
  return setup;
}

// Turns the setup and, once there is one, the session result into a timeline in clock seconds from
// the start of the call. Busy and file transfer calls are settled from the setup alone and return
// before the result is looked at.
Plan PlanCall(const TaskImage& task, const Options& options, const CallSetup& setup,
              const std::optional<fax::SessionResult>& result) {
  const LineModel& line = options.line;
  Plan plan;
  plan.total = task.header.TotalPages;
  if (setup.busy) {
    const LocalSeconds attempts = setup.busy_attempts;
    plan.known = true;
    // Each attempt takes the connect time, with a retry wait between attempts but none after the
    // last: 3 attempts of 5 seconds with waits of 60 give 15 + 120 = 135.
    plan.connect = attempts * std::max<LocalSeconds>(0, line.connect_seconds) +
                   (attempts - 1) * std::max<LocalSeconds>(0, line.retry_seconds);
    plan.duration = plan.connect;
    plan.final_status = setup.failure;
    return plan;
  }
  if (setup.file_transfer) {  // no session: the far end answers and refuses, or never answers
    plan.known = true;
    plan.connected = setup.fault != fax::LineFault::kNoAnswer;
    plan.far_ident = plan.connected ? setup.answerer_ident : std::string();
    plan.connect = plan.duration = std::max<LocalSeconds>(0, line.connect_seconds);
    plan.final_status =
        plan.connected ? Code(CasError::RemoteNoFileTransfer) : Code(CasError::CannotGetThrough);
    return plan;
  }
  // Until the session has a result the plan stays unknown, with only the total filled in, and
  // ProgressAt reports nothing but the elapsed time.
  if (!result) return plan;
  plan.known = true;
  plan.connected = result->answered;
  plan.far_ident = result->far_ident;
  plan.duration = OnClock(result->duration_seconds, line.speed);
  // An unanswered call has its connect time at its very end.
  plan.connect = plan.connected ? OnClock(result->connect_seconds, line.speed) : plan.duration;
  for (const double end : result->page_seconds) {
    // Keeps every page end at or after the connect time, which ProgressAt uses as the start of the
    // first page.
    plan.page_ends.push_back(std::max(plan.connect, OnClock(end, line.speed)));
  }
  // The call must not end before its last page does, or ProgressAt, which clamps to the duration,
  // would not reach that page end.
  if (!plan.page_ends.empty()) plan.duration = std::max(plan.duration, plan.page_ends.back());
  plan.pages = std::min(result->pages_received, plan.total);
  if (result->ok()) {
    plan.pages = plan.total;
    plan.delivery = setup.delivery;
    plan.final_status = kStatusDone;
  } else if (setup.fault != fax::LineFault::kNone) {
    // A fault that was set up names its own error; the general errors below are for sessions that
    // failed without one.
    plan.final_status = setup.failure;
  } else {
    plan.final_status =
        plan.connected ? Code(CasError::UnexpectedDisconnect) : Code(CasError::CannotGetThrough);
  }
  return plan;
}

// Works out the state from the elapsed time alone, keeping nothing between calls, so it can be
// asked for any moment in any order.
Progress ProgressAt(const TaskImage& task, const Plan& plan, LocalSeconds elapsed) {
  Progress progress;
  if (!plan.known) {
    progress.connected_for = std::max<LocalSeconds>(0, elapsed);
    return progress;
  }
  // Any time past the end gives the final state, and a negative one gives the start.
  elapsed = std::clamp<LocalSeconds>(elapsed, 0, plan.duration);
  progress.connected_for = elapsed;
  if (elapsed < plan.connect || !plan.connected) return progress;
  progress.status = kStatusSending;
  const bool over = elapsed >= plan.duration;
  // Once the call is over the plan's page count decides, not the number of page ends, so a failed
  // call shows what the far end received.
  std::uint32_t done = over ? plan.pages : 0;
  if (!over) {
    while (done < plan.page_ends.size() && plan.page_ends[done] <= elapsed) ++done;
    done = std::min(done, plan.total);
  }
  progress.pages_sent = done;
  // How far the page on the line has gone, from when the page before it ended.
  const LocalSeconds page_start = done == 0                       ? plan.connect
                                  : done <= plan.page_ends.size() ? plan.page_ends[done - 1]
                                                                  : plan.duration;
  // With connect at 10, page ends at 40, 70 and 100 and 55 seconds elapsed, one page is done, the
  // next runs from 40 to 70 and partial is 0.5.
  const LocalSeconds page_end = done < plan.page_ends.size() ? plan.page_ends[done] : plan.duration;
  const double partial =
      over || page_end <= page_start
          ? 0.0
          : static_cast<double>(elapsed - page_start) / static_cast<double>(page_end - page_start);
  // Walk the page sequence (cover page, then each file) up to the page on the line.
  std::uint32_t first_page = task.header.CoverFlag == 1 ? 1 : 0;
  for (std::size_t i = 0; i < task.files.size(); ++i) {
    const FileTransferRecord& file = task.files[i];
    const std::uint32_t end_page = first_page + file.PageCount;
    progress.current_file = i;
    // A file with no pages counts as sent as soon as the pages before it are done.
    if (done >= end_page) {
      ++progress.files_sent;
      first_page = end_page;
      // After the last file there is no next one to move to, so it stays the current file with its
      // full figures.
      if (i + 1 < task.files.size()) continue;
      progress.bytes_in_current = file.FileSize;
      progress.pages_in_current = file.PageCount;
      break;
    }
    // While the cover page is on the line done is still below first_page, and the first file keeps
    // its initial figures.
    if (done >= first_page) {
      progress.pages_in_current = static_cast<std::uint16_t>(done - first_page);
      // Bytes are spread evenly over the file's pages. If the half-sent page above is the first of
      // 2 in a 1000-byte file, the fraction is 0.25 and 250 bytes show as sent.
      const double fraction =
          file.PageCount == 0 ? 0.0 : (progress.pages_in_current + partial) / file.PageCount;
      progress.bytes_in_current = static_cast<std::uint32_t>(
          std::min<double>(file.FileSize, std::floor(file.FileSize * fraction)));
    }
    break;
  }
  return progress;
}

// Files before files_sent get their full figures, the current one its partial figures and later
// ones zero, so figures left from an earlier moment do not survive.
void ApplyProgress(TaskImage& task, const Progress& progress) {
  ControlRecord& h = task.header;
  const LocalSeconds t = progress.connected_for;
  // 3725 seconds become 5 seconds, 2 minutes and 1 hour. Hours stop at 255, the most a BYTE holds,
  // instead of wrapping.
  h.ConnectSec = static_cast<BYTE>(t % 60);
  h.ConnectMin = static_cast<BYTE>(t / 60 % 60);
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

// Writes one "key value" line per field under a header line, the form DecodeSession reads back; a
// key added here must be added there too, since unknown keys are refused. Times keep three
// decimals.
std::string EncodeSession(const fax::SessionResult& r) {
  std::string out = "casfax-call 1\n";
  char line[160];
  auto put = [&](const char* key, double value) {
    std::snprintf(line, sizeof line, "%s %.3f\n", key, value);
    out += line;
  };
  auto put_int = [&](const char* key, long long value) {
    std::snprintf(line, sizeof line, "%s %lld\n", key, value);
    out += line;
  };
  put_int("stopped", r.stopped);
  put_int("completion", r.completion);
  // The texts are appended directly instead of going through the fixed line buffer.
  out += "completion_text " + OneLine(r.completion_text) + "\n";
  put_int("far_completion", r.far_completion);
  put_int("answered", r.answered);
  out += "far_ident " + OneLine(r.far_ident) + "\n";
  put("connect", r.connect_seconds);
  put_int("pages_received", r.pages_received);
  put("duration", r.duration_seconds);
  put_int("bit_rate", r.bit_rate);
  put_int("ecm", r.ecm_used);
  put_int("bad_rows", r.bad_rows);
  for (const double page : r.page_seconds) put("page", page);
  return out;
}

std::optional<fax::SessionResult> DecodeSession(std::span<const std::byte> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  fax::SessionResult r;
  unsigned seen = 0;  // one bit per field that must be there
  const bool read =
      ReadKeyValues(text, "casfax-call 1", [&](std::string_view key, std::string_view value) {
        auto number = [&](auto& out) {
          const auto [p, error] = std::from_chars(value.data(), value.data() + value.size(), out);
          // The whole value must be used up, so "12x" is refused and not read as 12.
          return error == std::errc{} && p == value.data() + value.size();
        };
        // The range test also turns away NaN and infinity, which from_chars accepts.
        auto seconds = [&](double& out) { return number(out) && out >= 0 && out < 1e9; };
        long long integer = 0;
        if (key == "page") {
          double page = 0;
          if (!seconds(page) || r.page_seconds.size() >= 0xFFFF) return false;
          r.page_seconds.push_back(page);
          return true;
        }
        if (key == "completion_text") {
          r.completion_text = OneLine(value);
          seen |= 1;
          return true;
        }
        if (key == "far_ident") {
          r.far_ident = OneLine(value);
          seen |= 2;
          return true;
        }
        if (key == "connect") {
          seen |= 4;
          return seconds(r.connect_seconds);
        }
        if (key == "duration") {
          seen |= 8;
          return seconds(r.duration_seconds);
        }
        // Checked in the wide type first, so that the cast to int below cannot change the value.
        if (!number(integer) || integer < -0x7FFFFFFFLL || integer > 0x7FFFFFFFLL) return false;
        const int value32 = static_cast<int>(integer);
        if (key == "stopped") {
          r.stopped = value32 != 0;
        } else if (key == "completion") {
          r.completion = value32;
          seen |= 16;
        } else if (key == "far_completion") {
          r.far_completion = value32;
        } else if (key == "answered") {
          r.answered = value32 != 0;
          seen |= 32;
        } else if (key == "pages_received" && integer >= 0) {
          r.pages_received = static_cast<std::uint32_t>(integer);
        } else if (key == "bit_rate") {
          r.bit_rate = value32;
        } else if (key == "ecm") {
          r.ecm_used = value32 != 0;
        } else if (key == "bad_rows") {
          r.bad_rows = value32;
        } else {
          // Reached by an unknown key and also by a negative pages_received, which fails its
          // condition above.
          return false;
        }
        return true;
      });
  // 63 is 1 + 2 + 4 + 8 + 16 + 32: both texts, connect, duration, completion and answered must be
  // there. Other fields may be absent and keep their defaults.
  if (!read || seen != 63) return std::nullopt;
  return r;
}

}  // namespace casfax::manager::detail
