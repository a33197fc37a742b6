// reschedule, abort, answer, diag and mark-read: the manager's controls, one command each.
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/live.h"

namespace casfax::tool {
namespace {

struct RescheduleArgs {
  LONG handle = 0;
  std::string at;
};

int Reschedule(const RescheduleArgs& args) {
  const Schedule when = ParseSchedule(args.at);
  const std::string what = "rescheduling event " + std::to_string(args.handle);
  CheckCas(what, FAXSETEVENTD(args.handle, when.date));
  CheckCas(what, FAXSETEVENTT(args.handle, when.time));
  std::cout << "event " << args.handle << " goes out at " << FormatWhen(when.date, when.time)
            << "\n";
  return 0;
}

int Abort() {
  const LONG handle = CheckCas("abort", FAXABORTCEVENT());
  std::cout << "aborted event " << handle << "\n";
  return 0;
}

struct AnswerArgs {
  std::string mode;
  std::optional<int> rings;
};

int Answer(const AnswerArgs& args) {
  if (args.mode == "off" && args.rings) throw UsageError("--rings goes with 'answer on' only");
  const BYTE rings = args.mode == "on" ? static_cast<BYTE>(args.rings.value_or(1)) : 0;
  FAXRECSTATE(1, rings);
  CheckReplyAx("setting automatic answering");
  if (rings == 0) {
    std::cout << "automatic answering is off\n";
  } else {
    std::cout << "automatic answering is on, after " << int{rings}
              << (rings == 1 ? " ring\n" : " rings\n");
  }
  return 0;
}

// The board reports 0040h while its self-test runs.
constexpr LONG kDiagnosticsRunning = 0x0040;

int Diagnose(Session& session) {
  CheckCas("starting the diagnostics", FAXDIAGS(1));
  std::cout << "diagnostics started\n" << std::flush;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  LONG result = kDiagnosticsRunning;
  while ((result = FAXDIAGS(0)) == kDiagnosticsRunning) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw ToolError("the diagnostics did not finish within two minutes");
    }
    if (session.manual_clock()) {
      session.Advance(1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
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
  CheckCas("marking the cover page of event " + std::to_string(args.handle),
           FAXSETCVRSTAT(args.handle, args.unread ? 0 : 1));
  std::cout << "cover page of event " << args.handle << " marked "
            << (args.unread ? "unread" : "read") << "\n";
  return 0;
}

}  // namespace

void AddControlCommands(Commands& commands) {
  auto [reschedule, reschedule_args] = commands.Add<RescheduleArgs>(
      {"reschedule", "reschedule HANDLE --at \"YYYY-MM-DD HH:MM\"",
       "Change when a waiting fax goes out. A time already past sends it at once.",
       "  casfax reschedule 12 --at \"2024-03-16 08:00\"\n"},
      Reschedule);
  AddHandle(reschedule, reschedule_args->handle, "The task's handle");
  reschedule->add_option("--at", reschedule_args->at, "New local date and time")
      ->required()
      ->type_name("\"YYYY-MM-DD HH:MM\"");

  commands.Add({"abort", "abort", "Abort the fax being sent right now; it goes to the log.",
                "  casfax abort\n"},
               [](Session&) { return Abort(); });

  auto [answer, answer_args] = commands.Add<AnswerArgs>(
      {"answer", "answer on [--rings N] | off",
       "Switch automatic answering of incoming calls on or off.",
       "  casfax answer on --rings 3\n  casfax answer off\n"},
      Answer);
  answer->add_option("MODE", answer_args->mode, "on or off")
      ->required()
      ->type_name("")
      ->check(CLI::IsMember({"on", "off"}).description(""));
  answer->add_option("--rings", answer_args->rings, "Answer after this many rings (default 1)")
      ->check(CLI::Range(1, 255).description(""))
      ->type_name("N");

  commands.Add({"diag", "diag",
                "Run the fax board's self-test and wait for its result.", "  casfax diag\n"},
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
