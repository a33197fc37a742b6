// The tool's subcommands. Each group of commands registers itself on the CLI11 application with
// its usage line, its help text and examples, and what it runs once the arguments are parsed and
// the manager is open.
#ifndef CASFAX_TOOLS_CASFAX_COMMANDS_H_
#define CASFAX_TOOLS_CASFAX_COMMANDS_H_

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tools/casfax/queues.h"
#include "tools/casfax/session.h"

namespace casfax::tool {

using Run = std::function<int(Session&)>;

// An event's dial record as JSON (null without one); a task that waits after failed calls has its
// next dial at its time. `list --json`, `show --json` and the HTTP API all show it so.
nlohmann::json DialsJson(const std::optional<manager::DialRecord>& dials, const Event& event);

struct CommandHelp {
  std::string name;
  std::string usage;        // after "casfax ": "send FILE... --to NUMBER [OPTIONS]"
  std::string description;  // one line for the command list, more lines for its own help
  std::string examples;     // shown at the end of the command's help
};

class Commands {
 public:
  explicit Commands(CLI::App& app) : app_(app) {}

  CLI::App* Add(const CommandHelp& help, Run run);

  // A command whose arguments are parsed into an Args of its own, which `run` receives, with the
  // session when it asks for one. Returns the command and the Args its options fill.
  template <typename Args, typename Fn>
  std::pair<CLI::App*, Args*> Add(const CommandHelp& help, Fn run) {
    auto args = std::make_shared<Args>();
    CLI::App* command = Add(help, [args, run](Session& session) {
      if constexpr (std::is_invocable_v<Fn, Session&, const Args&>) {
        return run(session, *args);
      } else {
        return run(*args);
      }
    });
    return {command, args.get()};
  }

  // The command the parsed arguments chose, or nothing.
  const Run* Chosen() const;
  // The usage line of a command ("casfax send ..."), or the tool's when app is the top level.
  std::string Usage(const CLI::App* app) const;

 private:
  CLI::App& app_;
  std::map<const CLI::App*, std::string> usage_;
  std::vector<std::pair<CLI::App*, Run>> runs_;
};

// Options several commands share.
// An event handle: a positive 15-bit number. A larger one would reach the manager cut to 16 bits
// and name another event.
CLI::Option* AddHandle(CLI::App* command, LONG& handle, const std::string& description);
// The same for a command whose handle may be left out.
CLI::Option* AddHandle(CLI::App* command, std::optional<LONG>& handle,
                       const std::string& description);
// A file number of an event, 0 to 32767.
CLI::Option* AddFileNumber(CLI::App* command, std::optional<LONG>& number,
                           const std::string& description);
// --queue Q: look only in this queue.
void AddQueueOption(CLI::App* command, std::optional<std::string>& queue);
// --json.
void AddJsonFlag(CLI::App* command, bool& json);
// --page-size a4|letter|legal.
void AddPageSizeOption(CLI::App* command, std::optional<fax::PaperSize>& paper);
// The page length, in eighths of an inch, that a transfer record gives for `paper`: 0 (the
// manager's own paper, and 11 inches of text) when none is asked for or it is the manager's.
int PageEighths(const std::optional<fax::PaperSize>& paper, const manager::PageOptions& pages);

void AddSendCommands(Commands& commands);     // send, resend, alter, receive
void AddBrowseCommands(Commands& commands);   // list, show, status
void AddFileCommands(Commands& commands);     // cat, move, rm, purge
void AddControlCommands(Commands& commands);  // reschedule, abort, answer, diag, mark-read
void AddWatchCommand(Commands& commands);     // watch
void AddPageCommands(Commands& commands);     // export, preview
void AddServeCommand(Commands& commands);     // serve

// Output shared by the commands.
using Json = nlohmann::json;
// Writes a JSON document to stdout; text that is not valid UTF-8 is replaced, never thrown on.
void PrintJson(const Json& json);
// Prints rows under a header, each column as wide as its widest cell on a terminal.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, std::string_view indent = "");
// "  label     value": a labelled line of a page of facts, the values lined up at `width`.
void PrintField(std::string_view label, const std::string& value, std::size_t width);
// "2024-03-15 10:20:30"
std::string FormatWhen(LONG date, LONG time);

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_COMMANDS_H_
