// Counting failed calls and deciding on redials; the dials file's text; the engine's redial step.
#include "managers/embedded/redial.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "managers/embedded/codec.h"
#include "managers/embedded/engine.h"
#include "managers/embedded/pages.h"

namespace casfax::manager::detail {
namespace fs = std::filesystem;
namespace {

// A failure a new call may mend: the line, or no room here for the call's pages (a full disk may
// have room later); not the far end's refusal of the fax.
bool Redialable(SHORT status) {
  return status == Code(CasError::TooManyDialRetries) || status == DosFailure(host::kDosDiskFull) ||
         status == Code(CasError::CannotGetThrough) ||
         status == Code(CasError::UnexpectedDisconnect);
}

constexpr LocalSeconds kMaxSeconds = 100LL * 366 * 86400;
constexpr unsigned kMaxCount = 1'000'000;

}  // namespace

std::string EncodeDials(const DialState& s) {
  std::string out = "casfax-dials 1\n";
  const auto put = [&](std::string_view key, long long value) {
    out += key;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
  };
  put("max_dials", s.limits.max_dials);
  put("wait", s.limits.wait_seconds);
  put("max_tries", s.limits.max_tries);
  put("give_up", s.limits.give_up_seconds);
  put("dials", s.dials);
  put("tries", s.tries);
  put("first", s.first_dial);
  put("last", s.last_dial);
  put("failure", s.last_failure);
  // Only once a call broke off after pages: a record without them reads as the earlier ones.
  if (s.kept != 0 || s.kept_before != 0) {
    put("kept", s.kept);
    put("kept_before", s.kept_before);
  }
  return out;
}

std::optional<DialState> DecodeDials(std::span<const std::byte> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  DialState s;
  unsigned seen = 0;
  const bool read =
      ReadKeyValues(text, "casfax-dials 1", [&](std::string_view key, std::string_view digits) {
        long long value = 0;
        const auto [p, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error != std::errc{} || p != digits.data() + digits.size()) return false;
        const bool count = value >= 0 && value <= kMaxCount;
        const bool seconds = value >= 0 && value <= kMaxSeconds;
        const bool moment = value >= 0 && value <= 1LL << 40;
        bool ok = false;
        unsigned bit = 0;
        const auto as_count = static_cast<unsigned>(value);
        if (key == "max_dials")
          ok = count, s.limits.max_dials = as_count, bit = 1;
        else if (key == "wait")
          ok = seconds, s.limits.wait_seconds = value, bit = 2;
        else if (key == "max_tries")
          ok = count, s.limits.max_tries = as_count, bit = 4;
        else if (key == "give_up")
          ok = seconds, s.limits.give_up_seconds = value, bit = 8;
        else if (key == "dials")
          ok = count, s.dials = as_count, bit = 16;
        else if (key == "tries")
          ok = count, s.tries = as_count, bit = 32;
        else if (key == "first")
          ok = moment, s.first_dial = value, bit = 64;
        else if (key == "last")
          ok = moment, s.last_dial = value, bit = 128;
        else if (key == "failure")
          ok = value >= -0x7FFF && value <= 0, bit = 256;
        else if (key == "kept")
          ok = count, s.kept = as_count, bit = 512;
        else if (key == "kept_before")
          ok = count, s.kept_before = as_count, bit = 1024;
        if (key == "failure") s.last_failure = static_cast<SHORT>(value);
        if (!ok || (seen & bit) != 0) return false;
        seen |= bit;
        return true;
      });
  if (!read || (seen & 511) != 511 || s.kept_before > s.kept) return std::nullopt;
  return s;
}

std::optional<LocalSeconds> CountFailedCall(DialState& s, SHORT status, std::uint32_t pages,
                                            std::uint32_t confirmed, LocalSeconds dialled,
                                            LocalSeconds end) {
  const bool broke_after_pages = pages > 0;
  if (s.dials == 0 || s.last_dial != dialled) {
    ++s.dials;
    if (broke_after_pages) ++s.tries;
    if (s.first_dial == 0) s.first_dial = dialled;
    s.last_dial = dialled;
    s.last_failure = status;
    s.kept_before = s.kept;
    s.kept = std::max(s.kept, std::min<std::uint32_t>(confirmed, kMaxCount));
  }
  if (!Redialable(status) || s.dials >= s.limits.max_dials) return std::nullopt;
  if (broke_after_pages && s.tries >= s.limits.max_tries) return std::nullopt;
  const LocalSeconds next = end + std::max<LocalSeconds>(0, s.limits.wait_seconds);
  if (s.limits.give_up_seconds > 0 && next > s.first_dial + s.limits.give_up_seconds) {
    return std::nullopt;
  }
  return next;
}

std::uint32_t ResumeAfter(const DialState& s, LocalSeconds dialled) {
  return s.dials > 0 && s.last_dial == dialled ? s.kept_before : s.kept;
}

// ---------------------------------------------------------------------------------------------
// The engine's side: the dials file of an event, putting a failed call's task back, and the
// copies of a send's files that sending it again starts from.

void Engine::SetRedials(const Redials& redials) {
  options_.redials = redials;
  own_redials_ = true;
}

std::optional<DialState> Engine::Dials(USHORT handle) const {
  const auto bytes = spool_.ReadData(HandleName(handle) + ".dials");
  if (!bytes) return std::nullopt;
  return DecodeDials(*bytes);
}

std::optional<fs::path> Engine::SubmittedFile(USHORT handle, unsigned number) const {
  for (const Queue queue : {kTaskQueue, kLogQueue}) {
    const auto task = Load(queue, handle);
    if (!task) continue;
    if (number > task->files.size()) return std::nullopt;
    const BYTE type = number == 0 ? kTypePcx : task->files[number - 1].FileType;
    if (number > 0 && task->files[number - 1].FileStatus == kFileDeleted) return std::nullopt;
    // Handed out by name: only a regular file the manager could have written there (no link).
    const fs::path path = spool_.DataPath(handle, number, type);
    const int fd = spool_.OpenForReading(path);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return path;
  }
  return std::nullopt;
}

// A redial leaves a state a restart understands at each step: what the far end kept moves to
// data/, the dials file counts the call once (by its dialling time) with the pages the next call
// resumes after, then the control file is due again with its progress cleared, then the state
// forgets the call. A process taking over before the last step finds the call on the line
// ended and comes here again, which counts nothing twice and stores the same.
bool Engine::Redial(TaskImage task, SHORT status, LocalSeconds end) {
  const USHORT handle = state_.running;
  const line::CallStatus call = *CallAt(end);
  const std::uint32_t kept = call.end ? call.end->pages_kept : call.pages_through;
  DialState dials = Dials(handle).value_or(DialState{options_.redials});
  const std::uint32_t first = ResumeAfter(dials, state_.running_start);
  const std::uint32_t confirmed = call.end ? call.end->pages_confirmed : first;
  const std::optional<LocalSeconds> next = CountFailedCall(
      dials, status, kept - std::min(kept, first), confirmed, state_.running_start, end);
  // What the far end has of the fax goes with the task for the call that resumes it (a process
  // that stopped after this finds it moved already).
  if (next && dials.kept > 0 && !call.files.pages.empty() && spool_.Exists(call.files.pages)) {
    spool_.Remove(spool_.KeptPagesPath(handle));
    spool_.Adopt(call.files.pages, spool_.KeptPagesPath(handle));
  }
  const std::string text = EncodeDials(dials);
  spool_.WriteAtomic(spool_.DialsPath(handle), std::as_bytes(std::span(text)));
  if (!next) return false;
  line_->Abort({handle, state_.running_start});
  Touch(kTaskQueue);
  ApplyProgress(task, Progress{});
  std::memset(task.header.RemoteCsid, 0, sizeof task.header.RemoteCsid);
  const Stamp due = PackLocal(*next);
  task.header.SendDate = due.date;
  task.header.SendTime = due.time;
  Store(kTaskQueue, handle, task);
  FreeLine(end);
  ClearCall(handle);
  return true;
}

}  // namespace casfax::manager::detail
