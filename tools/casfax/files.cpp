// cat, move, rm and purge: the files of events, read, moved out of the spool, or deleted, and
// whole queues emptied. Every change goes through the manager, which owns the spool.
#include <iostream>
#include <memory>
#include <optional>

#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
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

int Cat(const EventFileArgs& args) {
  const BYTE queue = QueueOf(args);
  // Only a received event has data files of its own; the others have just the control file,
  // number 0, which is binary and printed only when asked for by number.
  if (queue != kReceiveQueue && args.number.value_or(1) != 0) {
    throw ToolError("event " + std::to_string(args.handle) + " is in " + QueuePhrase(queue) +
                    ", where only the control file (number 0) can be read; 'casfax show " +
                    std::to_string(args.handle) + "' lists its files");
  }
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
  const std::string what = number == 0 ? "event " + std::to_string(args.handle)
                                       : "file " + std::to_string(number) + " of event " +
                                             std::to_string(args.handle);
  CheckCas("removing " + what, FAXDELETEONE(args.handle, queue, number));
  std::cout << "removed " << what << " from " << QueuePhrase(queue) << "\n";
  return 0;
}

int Purge(const std::string& name) {
  const BYTE queue = ParseQueue(name);
  CheckCas("emptying " + QueuePhrase(queue), FAXDELETEALL(queue));
  std::cout << "emptied " << QueuePhrase(queue) << "\n";
  return 0;
}

void AddQueueOption(CLI::App* app, EventFileArgs& args) {
  app->add_option("--queue", args.queue, "Look only in this queue (found by itself otherwise)")
      ->type_name("Q");
}

}  // namespace

void AddFileCommands(Commands& commands) {
  auto cat = std::make_shared<EventFileArgs>();
  CLI::App* app = commands.Add(
      {"cat", "cat HANDLE [N] [--queue Q]",
       "Write a file of a received fax to standard output.\n"
       "File N (default 1) is written byte for byte. File 0 is the event's control file,\n"
       "the only file a task or log event has.",
       "  casfax cat 14\n  casfax cat 14 2 > page2.pcx\n  casfax cat 9 0 | xxd | head\n"},
      [cat](Session&) { return Cat(*cat); });
  app->add_option("HANDLE", cat->handle, "The event's handle")->required();
  app->add_option("N", cat->number, "File number");
  AddQueueOption(app, *cat);

  auto move = std::make_shared<EventFileArgs>();
  app = commands.Add({"move", "move HANDLE N PATH",
                      "Move file N of a received fax out of the spool to PATH, which must not "
                      "exist yet.",
                      "  casfax move 14 1 ~/faxes/invoice.pcx\n"},
                     [move](Session&) { return Move(*move); });
  app->add_option("HANDLE", move->handle, "The received event's handle")->required();
  app->add_option("N", move->number, "File number, from 1")->required();
  app->add_option("PATH", move->path, "Where the file goes")->required();

  auto remove = std::make_shared<EventFileArgs>();
  app = commands.Add(
      {"rm", "rm HANDLE [N] [--queue Q]",
       "Remove an event with all its files, or only its file N.\n"
       "Removing a waiting task withdraws the fax; removing a received fax deletes what\n"
       "came in.",
       "  casfax rm 12\n  casfax rm 14 2\n"},
      [remove](Session&) { return Remove(*remove); });
  app->add_option("HANDLE", remove->handle, "The event's handle")->required();
  app->add_option("N", remove->number, "Only this file (received faxes)");
  AddQueueOption(app, *remove);

  auto queue = std::make_shared<std::string>();
  app = commands.Add({"purge", "purge QUEUE",
                      "Delete every event of a queue (tasks, received or log) with its files.",
                      "  casfax purge log\n"},
                     [queue](Session&) { return Purge(*queue); });
  app->add_option("QUEUE", *queue, "tasks, received or log")->required();
}

}  // namespace casfax::tool
