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
#include <string>
#include <vector>

#include "tools/casfax/session.h"

namespace casfax::tool {

using Run = std::function<int(Session&)>;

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

  // The command the parsed arguments chose, or nothing.
  const Run* Chosen() const;
  // The usage line of a command ("casfax send ..."), or the tool's when app is the top level.
  std::string Usage(const CLI::App* app) const;

 private:
  CLI::App& app_;
  std::map<const CLI::App*, std::string> usage_;
  std::vector<std::pair<CLI::App*, Run>> runs_;
};

void AddSendCommands(Commands& commands);     // send, receive
void AddBrowseCommands(Commands& commands);   // list, show, status
void AddFileCommands(Commands& commands);     // cat, move, rm, purge
void AddControlCommands(Commands& commands);  // reschedule, abort, answer, diag, mark-read
void AddWatchCommand(Commands& commands);     // watch

// Output shared by the commands.
using Json = nlohmann::json;
// Writes a JSON document to stdout; text that is not valid UTF-8 is replaced, never thrown on.
void PrintJson(const Json& json);
// Prints rows under a header, each column as wide as its widest cell.
void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, std::string_view indent = "");
// "2024-03-15 10:20:30"
std::string FormatWhen(LONG date, LONG time);

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_COMMANDS_H_
