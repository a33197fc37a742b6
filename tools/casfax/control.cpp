// reschedule, abort, answer, diag and mark-read: the manager's controls, one command each.
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/live.h"
#include "tools/casfax/queues.h"

namespace casfax::tool {
namespace {

// Carries out the commands that act on the manager's events and on the board, one function each.
// AddControlCommands binds every command's options to its argument struct, parsing fills that
// struct, and the function then reads it and calls the manager. Some manager calls report failure
// in their return value, others in the AX register, which must be read before another call
// replaces it. Failures become errors that say, where it can be found out, which queue the event
// is in or whether it is being sent. Each function returns 0 on success.
struct RescheduleArgs {
  LONG handle = 0;
  std::string at;
};

// The manager takes a task's date and its time in two calls, and the line may start the task
// between them when the first change makes it due. So the task is first parked at a moment no
// one reaches, where it cannot fall due, then given its time, then its date: the last call
// makes the whole change at once. A step that fails puts the schedule back as it was.
int Reschedule(Session& session, const RescheduleArgs& args) {
  // The clock is read once, so that parsing the time and testing whether it has passed use the
  // same moment.
  const manager::LocalSeconds now = session.Now();
  Schedule when = ParseWhen(args.at, now);
  const bool past = MomentOf(when) < now;
  // Splits seconds into a day number and the seconds within that day: 90000 becomes day 1 and
  // 3600, which is 01:00.
  if (past) when = {static_cast<LONG>(now / 86400), static_cast<LONG>(now % 86400)};
  const LONG handle = args.handle;
  const std::string what = "rescheduling event " + std::to_string(handle);
  const LONG old_date = FAXGETEVENTD(handle, kTaskQueue);
  // The reply is a signed 16-bit number, so an AX of 8000h or more means failure. If the event
  // turns up in another queue, the message can name it; otherwise the general check below reports
  // the error.
  if (static_cast<SHORT>(REGISTERS.AX) < 0) {
    if (const std::optional<BYTE> queue = FindQueue(handle); queue && *queue != kTaskQueue) {
      throw ToolError(what + " failed: it is in " + QueuePhrase(*queue) +
                      "; only a fax waiting in the task queue can be rescheduled");
    }
  }
  CheckReplyAx(what);
  // Both old values are read before anything is changed, since the steps below need them to undo a
  // partial change.
  const LONG old_time = FAXGETEVENTT(handle, kTaskQueue);
  CheckReplyAx(what);
  // Both ways through this throw, so no step after a refused one is reached. The result is passed
  // in because ReadCurrentEvent is asked afterwards, to tell a fax now being sent from other
  // causes.
  const auto refuse = [&](LONG result) {
    const std::optional<CurrentEvent> current = ReadCurrentEvent();
    if (result == static_cast<SHORT>(CasError::BoardBusy) && current && current->handle == handle) {
      throw ToolError(what + " failed: it is being sent right now ('casfax abort' stops it)");
    }
    throw ToolError(what + " failed: " + DescribeFailure(result));
  };
  // If this first step is refused, nothing has changed yet and there is nothing to put back.
  if (const LONG result = FAXSETEVENTD(handle, LastMoment().date); result < 0) refuse(result);
  if (const LONG result = FAXSETEVENTT(handle, when.time); result < 0) {
    FAXSETEVENTD(handle, old_date);
    refuse(result);
  }
  if (const LONG result = FAXSETEVENTD(handle, when.date); result < 0) {
    // Undoing keeps the same order as the change: the time goes back while the date is still the
    // far one, and the old date comes last. Restoring the date first could make the task due with
    // the new time.
    FAXSETEVENTT(handle, old_time);
    FAXSETEVENTD(handle, old_date);
    refuse(result);
  }
  // Read back from the manager, so the message shows the schedule it holds and not the one asked
  // for.
  const LONG date = FAXGETEVENTD(handle, kTaskQueue);
  const LONG time = FAXGETEVENTT(handle, kTaskQueue);
  std::cout << "event " << handle << " goes out "
            << (past ? "now (" + args.at + " has passed)" : "at " + FormatWhen(date, time)) << "\n";
  return 0;
}

struct AbortArgs {
  std::optional<LONG> handle;
};

// The manager aborts whichever fax is being sent; given a handle, the tool makes sure that fax is
// the one.
int Abort(const AbortArgs& args) {
  // Without a handle these checks are skipped and whatever is being sent is aborted. With one,
  // only a match with the current event gets past this block; every other case throws, with a
  // message that depends on the queue.
  if (args.handle) {
    const LONG asked = *args.handle;
    const std::string what = "abort: event " + std::to_string(asked);
    const std::optional<CurrentEvent> current = ReadCurrentEvent();
    if (!current || current->handle != asked) {
      const std::optional<BYTE> queue = FindQueue(asked);
      if (!queue) throw ToolError("abort: no event " + std::to_string(asked) + " in any queue");
      if (*queue == kTaskQueue) {
        throw ToolError(what +
                        " is not being sent right now; it waits in the task queue ('casfax rm " +
                        std::to_string(asked) + "' withdraws it)");
      }
      throw ToolError(what + " is in " + QueuePhrase(*queue) +
                      "; only the fax being sent can be aborted");
    }
  }
  const LONG handle = FAXABORTCEVENT();
  // This reply means that nothing is being sent. When a handle was given, the fax was still
  // current in the check above, so its call must have ended in between.
  if (handle == static_cast<SHORT>(CasError::BadEventHandle)) {
    throw ToolError(args.handle ? "abort: event " + std::to_string(*args.handle) +
                                      " is no longer being sent: its call ended"
                                : std::string("abort: no fax is being sent right now, so there is "
                                              "nothing to abort ('casfax rm HANDLE' withdraws a "
                                              "waiting fax)"));
  }
  CheckCas("abort", handle);
  // Prints the handle the manager returned, which is the only way to learn it when none was given.
  std::cout << "aborted event " << handle << "\n";
  return 0;
}

struct AnswerArgs {
  std::string mode;
  // Empty when --rings is not given, so "off --rings 3" can be refused while a plain "on" falls
  // back to 1.
  std::optional<int> rings;
};

int Answer(const AnswerArgs& args) {
  if (args.mode == "off" && args.rings) throw UsageError("--rings goes with 'answer on' only");
  // Zero rings stands for off, so "on" must never yield 0. The option's range of 1 to 255 sees to
  // that: 256 would be cut to 0 by the cast to BYTE.
  const BYTE rings = args.mode == "on" ? static_cast<BYTE>(args.rings.value_or(1)) : 0;
  FAXRECSTATE(1, rings);
  CheckReplyAx("setting automatic answering");
  if (rings == 0) {
    std::cout << "automatic answering is off\n";
  } else {
    // A BYTE would be written as a character; int{rings} makes 3 print as the digit.
    std::cout << "automatic answering is on, after " << int{rings}
              << (rings == 1 ? " ring\n" : " rings\n");
  }
  return 0;
}

// The board reports 0040h while its self-test runs.
constexpr LONG kDiagnosticsRunning = 0x0040;

// Starts the self-test with FAXDIAGS(1), then asks for its state with FAXDIAGS(0) until the reply
// is something other than "running".
int Diagnose(Session& session) {
  CheckCas("starting the diagnostics", FAXDIAGS(1));
  // Flushed at once because the wait that follows can last up to two minutes.
  std::cout << "diagnostics started\n" << std::flush;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  LONG result = kDiagnosticsRunning;
  while ((result = FAXDIAGS(0)) == kDiagnosticsRunning) {
    // Looked at only after a "running" reply, so a result that arrives late is still reported. The
    // limit is real time, even under a manual clock.
    if (std::chrono::steady_clock::now() > deadline) {
      throw ToolError("the diagnostics did not finish within two minutes");
    }
    // Under a manual clock the session's time moves only when told to, so the loop advances it
    // rather than sleeping.
    if (session.manual_clock()) {
      session.Advance(1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  // A failed self-test is an answer, not a tool error: it is printed and gives exit code 1, while
  // running out of time throws.
  if (result < 0) {
    std::cout << "diagnostics failed: " << DescribeDiagnostics(result) << "\n";
    return 1;
  }
  std::cout << "diagnostics passed\n";
  return 0;
}

struct MarkArgs {
  LONG handle = 0;
  bool unread = false;
};

int MarkRead(const MarkArgs& args) {
  // The manager is given 1 for read and 0 for unread, so without --unread the page is marked read.
  CheckCas("marking the cover page of event " + std::to_string(args.handle),
           FAXSETCVRSTAT(args.handle, args.unread ? 0 : 1));
  std::cout << "cover page of event " << args.handle << " marked "
            << (args.unread ? "unread" : "read") << "\n";
  return 0;
}

}  // namespace

// Each args pointer leads into an object owned by the function stored in `commands`, so it stays
// valid for as long as `commands` does. Parsing writes through it and the command later reads the
// same object.
void AddControlCommands(Commands& commands) {
  auto [reschedule, reschedule_args] = commands.Add<RescheduleArgs>(
      {"reschedule", "reschedule HANDLE --at TIME",
       "Change when a waiting fax goes out. A time already past sends it at once.\n"
       "TIME is \"HH:MM\" (today), \"tomorrow HH:MM\", \"now\", \"now + 30 minutes\"\n"
       "(or seconds, hours, days), or \"YYYY-MM-DD HH:MM\".",
       "  casfax reschedule 12 --at \"2024-03-16 08:00\"\n"
       "  casfax reschedule 12 --at \"tomorrow 07:30\"\n"
       "  casfax reschedule 12 --at now\n"},
      Reschedule);
  AddHandle(reschedule, reschedule_args->handle, "The task's handle");
  reschedule->add_option("--at", reschedule_args->at, "New local time")
      ->required()
      ->type_name("TIME");

  // Abort takes no Session, and Add notices this from its signature and passes the arguments
  // alone.
  auto [abort, abort_args] =
      commands.Add<AbortArgs>({"abort", "abort [HANDLE]",
                               "Abort the fax being sent right now; it goes to the log.\n"
                               "Given a handle, only when that fax is the one being sent.",
                               "  casfax abort\n  casfax abort 12\n"},
                              Abort);
  AddHandle(abort, abort_args->handle, "The fax to abort, as list shows it");

  auto [answer, answer_args] =
      commands.Add<AnswerArgs>({"answer", "answer on [--rings N] | off",
                                "Switch automatic answering of incoming calls on or off.",
                                "  casfax answer on --rings 3\n  casfax answer off\n"},
                               Answer);
  // The match is case-sensitive, so Answer can compare the mode with exactly "on" and "off".
  answer->add_option("MODE", answer_args->mode, "on or off")
      ->required()
      ->type_name("")
      ->check(CLI::IsMember({"on", "off"}).description(""));
  answer->add_option("--rings", answer_args->rings, "Answer after this many rings (default 1)")
      ->check(CLI::Range(1, 255).description(""))
      ->type_name("N");

  // There are no arguments to fill, so this uses the plain Add, without an Args type.
  commands.Add(
      {"diag", "diag", "Run the fax board's self-test and wait for its result.", "  casfax diag\n"},
      [](Session& session) { return Diagnose(session); });

  auto [mark, mark_args] = commands.Add<MarkArgs>(
      {"mark-read", "mark-read HANDLE [--unread]",
       "Mark the cover page of a received or logged fax as read (or unread).",
       "  casfax mark-read 14\n"},
      MarkRead);
  AddHandle(mark, mark_args->handle, "The event's handle");
  mark->add_flag("--unread", mark_args->unread, "Mark it unread instead");
}

}  // namespace casfax::tool
