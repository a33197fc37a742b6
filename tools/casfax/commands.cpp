// The command registry and the output forms the commands share: tables, JSON, date and time.
#include "tools/casfax/commands.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>

#include "casfax_host.h"
#include "tools/casfax/formats.h"

namespace casfax::tool {

// Ties each subcommand on the CLI11 application to the usage line and the function kept for it,
// both found again by the command's CLI::App pointer. Registration comes first, then parsing, and
// only then can Chosen tell which function to run. The option helpers bind a caller's variable to
// an option, and parsing writes into it, so that variable must live until then. The print
// functions write straight to stdout and share column rules that count terminal width, not bytes.
CLI::App* Commands::Add(const CommandHelp& help, Run run) {
  CLI::App* command = app_.add_subcommand(help.name, help.description);
  command->group("Commands");
  if (!help.examples.empty()) command->footer("Examples:\n" + help.examples);
  usage_[command] = "casfax " + help.usage;
  runs_.emplace_back(command, std::move(run));
  return command;
}

// Walks the commands in the order they were registered and returns the first one parsed. The
// pointer leads into runs_, so a later Add may move the vector and leave it dangling.
const Run* Commands::Chosen() const {
  for (const auto& [command, run] : runs_) {
    if (command->parsed()) return &run;
  }
  return nullptr;
}

std::string Commands::Usage(const CLI::App* app) const {
  // The top-level application is never entered in usage_, so it falls through to the general line.
  if (auto found = usage_.find(app); found != usage_.end()) return found->second;
  return "casfax [OPTIONS] COMMAND [ARGS]";
}

namespace {

// Handles and file numbers travel in a 16-bit register and are positive 15-bit numbers.
CLI::Validator FifteenBits(const std::string& what) {
  // CLI11 takes an empty string as acceptance and any other as the error text. The lambda copies
  // `what` because it runs during parsing, long after this function has returned.
  return CLI::Validator(
      [what](std::string& text) {
        LONG value = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be one number: "12x" stops at the x, an empty text gives an error,
        // and "40000" parses but exceeds 32767.
        if (error != std::errc{} || end != text.data() + text.size() || value < 0 ||
            value > 0x7FFF) {
          return what + " must be a number from 0 to 32767, not '" + text + "'";
        }
        return std::string();
      },
      "");
}

}  // namespace

CLI::Option* AddHandle(CLI::App* command, LONG& handle, const std::string& description) {
  return command->add_option("HANDLE", handle, description)
      ->required()
      ->type_name("")
      ->check(FifteenBits("an event handle"));
}

// Without required(), a handle left out keeps the optional empty, which the command can tell from
// any number given.
CLI::Option* AddHandle(CLI::App* command, std::optional<LONG>& handle,
                       const std::string& description) {
  return command->add_option("HANDLE", handle, description)
      ->type_name("")
      ->check(FifteenBits("an event handle"));
}

CLI::Option* AddFileNumber(CLI::App* command, std::optional<LONG>& number,
                           const std::string& description) {
  return command->add_option("N", number, description)
      ->type_name("")
      ->check(FifteenBits("a file number"));
}

void AddQueueOption(CLI::App* command, std::optional<std::string>& queue) {
  command->add_option("--queue", queue, "Look only in this queue (found by itself otherwise)")
      ->type_name("Q");
}

void AddJsonFlag(CLI::App* command, bool& json) {
  command->add_flag("--json", json, "Print JSON instead of text");
}

void AddPageSizeOption(CLI::App* command, std::optional<fax::PaperSize>& paper) {
  static const std::map<std::string, fax::PaperSize> kNames = {{"a4", fax::PaperSize::kA4},
                                                               {"letter", fax::PaperSize::kLetter},
                                                               {"legal", fax::PaperSize::kLegal}};
  command
      ->add_option_function<std::string>(
          "--page-size",
          [&paper](const std::string& name) {
            // The check below has already refused unknown names, so at() finds its key. It accepts
            // any letter case, though, and the keys are lower case: "A4" must become "a4" first.
            std::string lower = name;
            for (char& c : lower)
              c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            paper = kNames.at(lower);
          },
          "Paper the pages are laid out for: a4 (the default), letter or legal; a document is "
          "scaled to fit it at the fax's full width")
      ->check(CLI::IsMember(kNames, CLI::ignore_case))
      ->type_name("SIZE");
}

int PageEighths(const std::optional<fax::PaperSize>& paper, const manager::PageOptions& pages) {
  // The test for a value comes first, so *paper is read only when a size was asked for.
  return paper && *paper != pages.paper ? fax::PaperEighths(*paper) : 0;
}

void PrintField(std::string_view label, const std::string& value, std::size_t width) {
  // With width 10, a 6-letter label gets 4 blanks. A label as long as the width or longer gets one
  // blank, which also keeps the unsigned subtraction from wrapping.
  std::cout << "  " << label << std::string(label.size() < width ? width - label.size() : 1, ' ')
            << value << "\n";
}

void PrintJson(const Json& json) {
  std::cout << json.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, std::string_view indent) {
  // The header fixes the number of columns: a shorter row is fine, and cells beyond the header are
  // neither measured nor printed.
  std::vector<std::size_t> widths(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) widths[i] = DisplayWidth(header[i]);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], DisplayWidth(row[i]));
    }
  }
  std::string line;
  const auto print = [&](const std::vector<std::string>& cells) {
    line.assign(indent);
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
      if (i > 0) line += "  ";
      line += cells[i];
      // Padding is counted in display columns because a character may take several bytes. The last
      // cell of a row gets none, so lines do not end in blanks. The subtraction cannot go below
      // zero, since the widths were taken from these same cells.
      if (i + 1 < cells.size()) line.append(widths[i] - DisplayWidth(cells[i]), ' ');
    }
    line += '\n';
    std::cout << line;
  };
  print(header);
  for (const auto& row : rows) print(row);
}

std::string FormatWhen(LONG date, LONG time) {
  return FormatDate(date) + " " + host::FormatTime(time);
}

}  // namespace casfax::tool
