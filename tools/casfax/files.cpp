// cat, move, rm and purge: the files of events, read, moved out of the spool, or deleted, and
// whole queues emptied. Every change goes through the manager, which owns the spool.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/live.h"
#include "tools/casfax/queues.h"

namespace casfax::tool {
namespace {

struct EventFileArgs {
  LONG handle = 0;
  std::optional<LONG> number;
  std::optional<std::string> queue;
  std::string path;
};

BYTE QueueOf(const EventFileArgs& args) {
  return args.queue ? ParseQueue(*args.queue) : LocateEvent(args.handle);
}

// Only a received event has data files of its own; a task or log event has just its control
// file, number 0. Refuses any other number for those, with what to do instead.
void CheckOwnFile(const EventFileArgs& args, BYTE queue, LONG number, std::string_view instead) {
  if (queue != kReceiveQueue && number != 0) {
    throw ToolError("event " + std::to_string(args.handle) + " is in " + QueuePhrase(queue) +
                    ", where events have no files of their own but the control file (number "
                    "0); " +
                    std::string(instead));
  }
}

int Cat(const EventFileArgs& args) {
  const BYTE queue = QueueOf(args);
  // The control file is binary: printed only when asked for by number.
  CheckOwnFile(args, queue, args.number.value_or(1),
               "'casfax show " + std::to_string(args.handle) + "' lists the files it sends");
  ReadEventFile(args.handle, queue, args.number.value_or(1), [](std::span<const std::byte> chunk) {
    std::cout.write(reinterpret_cast<const char*>(chunk.data()),
                    static_cast<std::streamsize>(chunk.size()));
  });
  std::cout.flush();
  return 0;
}

int Move(const EventFileArgs& args) {
  const std::string path = ManagerPath(args.path, "the target");
  const LONG number = args.number.value_or(1);
  CheckCas("moving file " + std::to_string(number) + " of event " + std::to_string(args.handle),
           FAXMOVEFILE(args.handle, path, number));
  std::cout << "moved file " << number << " of event " << args.handle << " to " << path << "\n";
  return 0;
}

int Remove(const EventFileArgs& args) {
  const BYTE queue = QueueOf(args);
  const LONG number = args.number.value_or(0);
  // The manager removes a task or log event whole whatever the file number.
  CheckOwnFile(args, queue, number,
               "'casfax rm " + std::to_string(args.handle) + "' removes the whole event");
  const std::string what =
      number == 0 ? "event " + std::to_string(args.handle)
                  : "file " + std::to_string(number) + " of event " + std::to_string(args.handle);
  const LONG result = FAXDELETEONE(args.handle, queue, number);
  if (result == static_cast<SHORT>(CasError::BoardBusy) && queue == kTaskQueue) {
    if (const std::optional<CurrentEvent> current = ReadCurrentEvent();
        current && current->handle == args.handle) {
      throw ToolError("removing " + what +
                      " failed: it is being sent right now; 'casfax abort' stops it, and "
                      "it can be removed from the log afterwards");
    }
  }
  CheckCas("removing " + what, result);
  std::cout << "removed " << what << " from " << QueuePhrase(queue) << "\n";
  return 0;
}

std::string Events(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " event" : " events");
}

// The manager goes on past an event it cannot delete (the fax being sent, a file it cannot
// remove) and reports the last such failure: what was deleted and what is left is told from the
// queue as it was and as it is.
ToolError PurgeFailure(BYTE queue, const std::vector<SHORT>& before, LONG result) {
  std::vector<SHORT> left;
  try {
    left = WalkQueue(queue);
  } catch (const ToolError&) {
    return ToolError("emptying " + QueuePhrase(queue) + " failed: " + DescribeFailure(result) +
                     "; what it deleted cannot be told ('casfax list " +
                     std::string(QueueName(queue)) + "' shows what is left)");
  }
  const std::set<SHORT> remaining(left.begin(), left.end());
  const auto deleted = static_cast<std::size_t>(std::count_if(
      before.begin(), before.end(), [&](SHORT handle) { return remaining.count(handle) == 0; }));
  std::string kept;
  for (std::size_t i = 0; i < left.size() && i < 10; ++i) {
    kept += (i > 0 ? ", " : "") + std::to_string(left[i]);
  }
  if (left.size() > 10) kept += ", ...";
  std::string message = "emptying " + QueuePhrase(queue) + " failed: " + DescribeFailure(result) +
                        "; " + std::to_string(deleted) + " of " + Events(before.size()) +
                        " deleted, " + std::to_string(left.size()) + " left (" + kept + ")";
  if (const std::optional<CurrentEvent> current =
          queue == kTaskQueue ? ReadCurrentEvent() : std::nullopt;
      current && remaining.count(current->handle) != 0) {
    message += "; event " + std::to_string(current->handle) +
               " is being sent right now ('casfax abort' stops it)";
  }
  return ToolError(message);
}

struct PurgeArgs {
  std::string queue;
  bool yes = false;
};

// Emptying a queue cannot be undone, so it is confirmed first: asked on a terminal, or given as
// --yes. Without a terminal to ask on and without --yes, nothing is deleted.
int Purge(const PurgeArgs& args) {
  const BYTE queue = ParseQueue(args.queue);
  const std::string phrase = QueuePhrase(queue);
  if (!args.yes) {
    if (isatty(STDIN_FILENO) != 1) {
      throw ToolError("purge deletes every event of " + phrase +
                      "; add --yes to confirm (there is no terminal to ask on)");
    }
    CheckCas("reading the status of " + phrase, FAXQSTATUS(queue));
    const SHORT events = static_cast<SHORT>(REGISTERS.BX);
    std::cerr << "Delete all " << events << (events == 1 ? " event" : " events") << " of " << phrase
              << " with their files? [y/N] " << std::flush;
    std::string answer;
    std::getline(std::cin, answer);
    if (answer != "y" && answer != "Y" && answer != "yes" && answer != "YES") {
      std::cout << "nothing deleted\n";
      return 1;
    }
  }
  const std::vector<SHORT> before = WalkQueue(queue);
  const LONG result = FAXDELETEALL(queue);
  if (result < 0) throw PurgeFailure(queue, before, result);
  std::cout << "emptied " << phrase << " (" << Events(before.size()) << " deleted)\n";
  return 0;
}

}  // namespace

void AddFileCommands(Commands& commands) {
  auto [cat, cat_args] = commands.Add<EventFileArgs>(
      {"cat", "cat HANDLE [N] [--queue Q]",
       "Write a file of a received fax to standard output.\n"
       "File N (default 1) is written byte for byte. File 0 is the event's control\n"
       "file, the only file a task or log event has.",
       "  casfax cat 14\n  casfax cat 14 2 > page2.pcx\n  casfax cat 9 0 | xxd | head\n"},
      Cat);
  AddHandle(cat, cat_args->handle, "The event's handle");
  AddFileNumber(cat, cat_args->number, "File number (default 1)");
  AddQueueOption(cat, cat_args->queue);

  auto [move, move_args] =
      commands.Add<EventFileArgs>({"move", "move HANDLE N PATH",
                                   "Move file N of a received fax out of the spool to PATH.\n"
                                   "PATH must not exist yet.",
                                   "  casfax move 14 1 ~/faxes/invoice.pcx\n"},
                                  Move);
  AddHandle(move, move_args->handle, "The received event's handle");
  AddFileNumber(move, move_args->number, "File number, from 1")->required();
  move->add_option("PATH", move_args->path, "Where the file goes")->required()->type_name("");

  auto [remove, remove_args] = commands.Add<EventFileArgs>(
      {"rm", "rm HANDLE [N] [--queue Q]",
       "Remove an event with all its files, or only its file N.\n"
       "Removing a waiting task withdraws the fax; removing a received fax deletes what\n"
       "came in.",
       "  casfax rm 12\n  casfax rm 14 2\n"},
      Remove);
  AddHandle(remove, remove_args->handle, "The event's handle");
  AddFileNumber(remove, remove_args->number, "Only this file (received faxes)");
  AddQueueOption(remove, remove_args->queue);

  auto [purge, purge_args] = commands.Add<PurgeArgs>(
      {"purge", "purge QUEUE [--yes]",
       "Delete every event of a queue (tasks, received or log) with its files.\n"
       "Asks first on a terminal; elsewhere it needs --yes.",
       "  casfax purge log\n  casfax purge received --yes\n"},
      Purge);
  purge->add_option("QUEUE", purge_args->queue, "tasks, received or log")
      ->required()
      ->type_name("");
  purge->add_flag("--yes", purge_args->yes, "Delete without asking");
}

}  // namespace casfax::tool
