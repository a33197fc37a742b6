// watch: follows the line until the task queue is empty; `send --wait` follows it the same way
// until its own faxes have left. On a terminal it draws a progress bar of the event in progress;
// otherwise it prints a plain line whenever something changes. Each task that leaves the queue
// is reported with the status the log holds for it. With the manual clock, the loop moves the
// clock on itself: a second per step, and straight to the next task's time when the line is
// idle.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/interrupt.h"
#include "tools/casfax/live.h"
#include "tools/casfax/queues.h"

namespace casfax::tool {
namespace {

struct WatchArgs {
  double timeout = 0;  // real seconds; 0 = no limit
};

constexpr int kBarWidth = 24;
constexpr int kMinBarWidth = 8;

// The progress of the event in progress, with a bar `bar_width` wide in it (none when 0).
std::string ProgressLine(const CurrentEvent& current, int bar_width) {
  const ControlRecord& control = current.control;
  std::string line = "event " + std::to_string(current.handle) + " to " +
                     Printable(TerminatedText(control.Phone)) + "  " +
                     StatusWords(control.EventStatus);
  if (bar_width > 0) {
    const int filled =
        control.TotalPages == 0
            ? 0
            : static_cast<int>(std::min(Packed(control.PagesSent), Packed(control.TotalPages)) *
                               bar_width / control.TotalPages);
    line += "  [" + std::string(filled, '#') + std::string(bar_width - filled, '-') + "]";
  }
  // Progress in the fax's pages: the bytes of the document a page was made of say nothing of
  // how far the call is.
  line += "  " + std::to_string(control.PagesSent) + "/" + std::to_string(control.TotalPages) +
          " pages";
  line += "  connected " + FormatDuration(ConnectSeconds(control));
  return line;
}

// The progress line for the terminal. A redrawn line must not wrap, or the carriage return no
// longer reaches its start: on a narrow terminal the bar shrinks, then goes, before the facts
// are cut.
std::string TerminalLine(const CurrentEvent& current) {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col <= 1) {
    return ProgressLine(current, kBarWidth);
  }
  const int room = static_cast<int>(size.ws_col) - 1;
  const int bare = static_cast<int>(ProgressLine(current, 0).size());
  const int bar = std::min(kBarWidth, room - bare - 4);  // "  [" and "]"
  std::string line = ProgressLine(current, bar >= kMinBarWidth ? bar : 0);
  if (static_cast<int>(line.size()) > room) line.resize(static_cast<std::size_t>(room));
  return line;
}

// The end of a task that left the queue, as the log tells it. Returns the status the log holds
// for it, or nothing when it left without reaching the log (someone removed it).
std::optional<SHORT> ReportFinished(Session& session, SHORT handle, std::ostream& out) {
  if (FindQueue(handle) != kLogQueue) {
    out << "event " << handle << " left the task queue\n";
    return std::nullopt;
  }
  const Event event = ReadEvent(handle, kLogQueue);
  const ControlRecord& control = event.record.control;
  out << "event " << handle << " " << StatusWords(control.EventStatus) << ": " << control.PagesSent
      << " of " << control.TotalPages << " pages to " << Printable(TerminatedText(control.Phone))
      << ", call time " << FormatDuration(CallSeconds(control, session.manager().Report(handle)))
      << "\n";
  return control.EventStatus;
}

// When a task is due; nothing when the manager does not say.
std::optional<manager::LocalSeconds> DueOf(SHORT handle) {
  const LONG date = FAXGETEVENTD(handle);
  const LONG time = FAXGETEVENTT(handle);
  if (static_cast<SHORT>(REGISTERS.AX) < 0) return std::nullopt;
  return manager::LocalSeconds{date} * 86400 + time;
}

// FollowLine's state from one look at the line to the next: the tasks it waits for and what it
// last showed.
class LineFollower {
 public:
  LineFollower(Session& session, const std::optional<std::set<SHORT>>& only)
      : session_(session),
        only_(only),
        terminal_(isatty(STDOUT_FILENO) == 1),
        known_(only.value_or(std::set<SHORT>{})) {}

  FollowResult Run(double timeout) {
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      const std::vector<SHORT> tasks = WalkQueue(kTaskQueue);
      ReportLeft(tasks);
      if (known_.empty()) {
        ClearBar();
        return result_;
      }
      if (Interruption::Received() != 0) {
        ClearBar();
        throw ToolError("interrupted: stopped waiting; " + StillQueued() +
                            " ('casfax rm HANDLE' withdraws a fax)",
                        Interruption::ExitStatus());
      }
      if (timeout > 0 &&
          std::chrono::steady_clock::now() - started > std::chrono::duration<double>(timeout)) {
        ClearBar();
        throw ToolError("watch gave up after " + std::to_string(static_cast<int>(timeout)) +
                        " seconds with " + std::to_string(tasks.size()) +
                        (tasks.size() == 1 ? " task" : " tasks") + " still in the queue");
      }
      const std::optional<CurrentEvent> current = ReadCurrentEvent();
      if (current && Followed(current->handle)) ShowProgress(*current);
      const std::optional<manager::LocalSeconds> next =
          tasks.empty() ? std::nullopt : DueOf(tasks.front());
      if (!current && !session_.manual_clock()) ShowWaiting(tasks);
      MoveOn(next, current.has_value());
    }
  }

 private:
  bool Followed(SHORT handle) const { return !only_ || only_->count(handle) != 0; }

  // "event 4 stays in the task queue", "events 4, 5 stay in the task queue".
  std::string StillQueued() const {
    std::string handles;
    for (const SHORT handle : known_) {
      handles += (handles.empty() ? "" : ", ") + std::to_string(handle);
    }
    return (known_.size() == 1 ? "event " + handles + " stays" : "events " + handles + " stay") +
           " in the task queue";
  }

  void ClearBar() {
    if (terminal_ && !shown_.empty()) std::cout << "\r\033[K";
    if (terminal_) shown_.clear();
  }

  // Reports each task followed that is no longer among `tasks`, then follows the new ones
  // (every task, when not only some).
  void ReportLeft(const std::vector<SHORT>& tasks) {
    const std::set<SHORT> waiting(tasks.begin(), tasks.end());
    for (auto it = known_.begin(); it != known_.end();) {
      if (waiting.count(*it) != 0) {
        ++it;
        continue;
      }
      ClearBar();
      // A task someone removed is no failure of the line's, but a sender waiting for it was
      // not served.
      if (const std::optional<SHORT> status = ReportFinished(session_, *it, std::cout);
          !status && only_) {
        result_.failed.emplace_back(*it, "it was removed from the task queue before it went out");
      } else if (status && *status != 0) {
        result_.failed.emplace_back(*it, StatusWords(*status));
      }
      it = known_.erase(it);
    }
    if (!only_) known_.insert(tasks.begin(), tasks.end());
  }

  void ShowProgress(const CurrentEvent& current) {
    if (terminal_) {
      const std::string line = TerminalLine(current);
      if (line != shown_) std::cout << "\r\033[K" << line << std::flush;
      shown_ = line;
      return;
    }
    // Plain output gets a line per step of the fax, not per tick of its connect time.
    const ControlRecord& control = current.control;
    const std::string step = std::to_string(current.handle) + " " +
                             std::to_string(control.EventStatus) + " " +
                             std::to_string(control.PagesSent);
    if (step != shown_) std::cout << ProgressLine(current, 0) << "\n" << std::flush;
    shown_ = step;
  }

  // With the line idle, says when the first task followed is due, if that is a real wait: a fax
  // sent "now" can be stored up to a second ahead, as packed times count in two-second steps.
  void ShowWaiting(const std::vector<SHORT>& tasks) {
    const auto first =
        std::find_if(tasks.begin(), tasks.end(), [this](SHORT handle) { return Followed(handle); });
    if (first == tasks.end()) return;
    const auto due = DueOf(*first);
    if (!due || *due - session_.Now() <= 1) return;
    const std::string line =
        "event " + std::to_string(*first) + " waits until " +
        FormatWhen(static_cast<LONG>(*due / 86400), static_cast<LONG>(*due % 86400));
    if (line == shown_) return;
    ClearBar();
    std::cout << line << "\n" << std::flush;
    shown_ = line;
  }

  // Lets the line move on: the real clock by waiting; a manual clock by a second, or straight to
  // the next task's time when the line is idle until then, or not at all while the call's
  // session is worked out, so that the line shows each step of it.
  void MoveOn(const std::optional<manager::LocalSeconds>& next, bool line_busy) {
    if (!session_.manual_clock()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    if (session_.manager().SessionPending()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (!line_busy && next && *next > session_.Now()) {
      session_.AdvanceTo(*next);
    } else {
      session_.Advance(1);
    }
    if (terminal_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  Session& session_;
  const std::optional<std::set<SHORT>>& only_;
  const bool terminal_;
  std::set<SHORT> known_;
  std::string shown_;  // the progress last drawn or printed
  FollowResult result_;
};

int Watch(Session& session, const WatchArgs& args) {
  const FollowResult result = FollowLine(session, std::nullopt, args.timeout);
  std::cout << "The task queue is empty.\n";
  return result.failed.empty() ? 0 : 1;
}

}  // namespace

FollowResult FollowLine(Session& session, const std::optional<std::set<SHORT>>& only,
                        double timeout) {
  return LineFollower(session, only).Run(timeout);
}

void AddWatchCommand(Commands& commands) {
  auto [watch, watch_args] = commands.Add<WatchArgs>(
      {"watch", "watch [--timeout SECONDS]",
       "Follow the line until every waiting fax has gone out.\n"
       "Shows the fax in progress (pages sent, connect time) and how each one\n"
       "ended. Exits with status 1 when any of them failed.",
       "  casfax watch\n"
       "  casfax --fast-line --manual-clock watch\n"},
      Watch);
  watch->add_option("--timeout", watch_args->timeout, "Give up after this many seconds")
      ->check(CLI::Validator(
          [](std::string& text) {
            double seconds = -1;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (error != std::errc{} || end != text.data() + text.size() || !(seconds >= 0)) {
              return "the timeout must be a number of seconds, 0 or more, not '" + text + "'";
            }
            return std::string();
          },
          ""))
      ->type_name("SECONDS");
}

}  // namespace casfax::tool
