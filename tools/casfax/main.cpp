// casfax: the command-line face of the library. It opens the embedded fax manager on a spool
// folder and drives it through the library's exported functions only: sending faxes, looking
// into and tidying the queues, following the line, and playing incoming faxes.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string_view>
#include <system_error>

#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/live.h"
#include "tools/casfax/session.h"

namespace casfax::tool {
namespace {

// Breaks a text into lines of at most `width` columns at blanks, keeping its own line breaks.
std::string Wrap(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t column = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\n') {
      out += '\n';
      column = 0;
      ++at;
      continue;
    }
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    const std::string_view word = text.substr(at, end - at);
    if (column > 0 && column + 1 + word.size() > width) {
      out += '\n';
      column = 0;
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    at = end;
  }
  return out;
}

// Help pages in the order people read them: the usage line written for people rather than
// CLI11's generic one, then what the command does, its arguments and options, and examples.
// Descriptions are wrapped to fit an 80-column terminal.
class Formatter : public CLI::Formatter {
 public:
  explicit Formatter(const Commands& commands) : commands_(commands) {}
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    return make_usage(app, name) + "\n" + make_description(app) + make_positionals(app) +
           make_groups(app, mode) + make_subcommands(app, mode) + "\n" + make_footer(app);
  }
  std::string make_usage(const CLI::App* app, std::string) const override {
    return "Usage: " + commands_.Usage(app) + "\n";
  }
  std::string make_description(const CLI::App* app) const override {
    return Wrap(CLI::Formatter::make_description(app), kWidth);
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return Wrap(CLI::Formatter::make_option_desc(option), kWidth - get_column_width());
  }
  // The command list shows the first line of each command's description.
  std::string make_subcommand(const CLI::App* command) const override {
    const std::string& description = command->get_description();
    std::string line = "  " + command->get_name();
    line.append(line.size() < get_column_width() ? get_column_width() - line.size() : 1, ' ');
    std::string text =
        Wrap(description.substr(0, description.find('\n')), kWidth - get_column_width());
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at)) {
      text.insert(at + 1, get_column_width(), ' ');
      at += 1 + get_column_width();
    }
    return line + text + "\n";
  }

 private:
  static constexpr std::size_t kWidth = 79;
  const Commands& commands_;
};

// The subcommand the parser was working on when it failed: the deepest one it had entered.
const CLI::App* FailingCommand(const CLI::App& app) {
  const CLI::App* at = &app;
  for (;;) {
    const std::vector<CLI::App*> chosen = at->get_subcommands();
    if (chosen.empty()) return at;
    at = chosen.front();
  }
}

// The first word on the command line that is neither an option nor a command's name.
std::optional<std::string> UnknownCommand(const CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--spool" || arg == "--outcome" || arg == "--log-days" || arg == "--log-events" ||
        arg == "--line" || arg == "--station" || arg == "--station-id" || arg == "--station-name" ||
        arg == "--station-number" || arg == "--header") {
      ++i;
    } else if (!arg.empty() && arg.front() != '-') {
      for (const CLI::App* command : app.get_subcommands({})) {
        if (command->get_name() == arg) return std::nullopt;
      }
      return std::string(arg);
    }
  }
  return std::nullopt;
}

// Output that did not reach its file (a full disk, a closed pipe) is a failure, not a success.
void CheckOutput() {
  errno = 0;
  std::cout.flush();
  if (!std::cout || std::fflush(stdout) != 0) {
    int error = errno;
    // The stream may have failed long before and kept no errno: a file at the size limit.
    struct stat out {};
    rlimit limit{};
    if (error == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) &&
        ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(out.st_size) >= limit.rlim_cur) {
      error = EFBIG;
    }
    std::string why = error != 0 ? ": " + std::generic_category().message(error) : std::string();
    if (error == EFBIG) why = ": the file-size limit was reached";
    if (error == ENOSPC) why = ": the disk is full";
    throw ToolError("writing the output failed" + why);
  }
}

// --outcome shapes the calls of the line this run moves on. While a serve owns the line, the
// serve makes the calls, with outcomes of its own: the option would be ignored, so it is refused.
void CheckOutcomesApply(const GlobalOptions& global, Session& session) {
  if (global.outcomes.empty()) return;
  if (const std::optional<long> owner = ServeOwner(session.manager().state_folder())) {
    throw UsageError("--outcome shapes the calls this run makes, but casfax serve" +
                     (*owner > 0 ? " (pid " + std::to_string(*owner) + ")" : std::string()) +
                     " owns the line and makes them: give --outcome to that serve");
  }
}

int Main(int argc, char** argv) {
  CLI::App app(
      "casfax sends faxes and looks after the fax queues of the embedded fax manager.\n"
      "The manager keeps its queues in a spool folder; faxes go out over a simulated\n"
      "line.",
      "casfax");
  app.footer(
      "Spool folder: --spool DIR, else $CASFAX_SPOOL, else $XDG_STATE_HOME/casfax,\n"
      "else ~/.local/state/casfax.\n\n"
      "Examples:\n"
      "  casfax send letter.txt --to 5550123 --name \"J. Smith\"\n"
      "  casfax list log\n"
      "  casfax --fast-line watch\n\n"
      "Run 'casfax COMMAND --help' for a command's options.");
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", "casfax " CASFAX_VERSION, "Print the version and exit");

  GlobalOptions global;
  app.add_option("--spool", global.spool, "Spool folder of the fax manager")->type_name("DIR");
  app.add_option("--hylafax", global.hylafax,
                 "Work against this HylaFAX server instead of the embedded manager (or set "
                 "$CASFAX_HYLAFAX); --spool then names the folder kept for it here")
      ->type_name("HOST[:PORT]");
  app.add_option("--hylafax-credentials", global.hylafax_credentials,
                 "File (mode 0600) of user=NAME and password=SECRET lines for the HylaFAX "
                 "server; else $CASFAX_HYLAFAX_USER and $CASFAX_HYLAFAX_PASSWORD, else your "
                 "login name")
      ->type_name("FILE");
  app.add_option("--hylafax-modem", global.hylafax_modem,
                 "The HylaFAX modem or class of modems to send on (default any)")
      ->type_name("MODEM");
  app.add_flag("--fast-line", global.fast_line,
               "Simulated line whose calls run five times faster than on a real line (a "
               "one-page fax in about 5 seconds), with 2 seconds per busy attempt");
  app.add_flag("--shared", global.shared,
               "Let the spool folder's group use the spool too (folders 2770, files 660), for "
               "users sharing one line; without it only you can");
  app.add_option("--log-days", global.log_days,
                 "Keep finished faxes in the log this many days (0: no limit; default 90)")
      ->type_name("DAYS")
      ->check(CLI::Range(0u, 100000u));
  app.add_option("--log-events", global.log_events,
                 "Keep at most this many faxes in the log, dropping the oldest (0: no limit; "
                 "default 10000)")
      ->type_name("COUNT")
      ->check(CLI::Range(0u, 32767u));
  // The station's texts: printable, and as long as the fields they go into.
  const auto text = [](std::size_t limit) {
    return CLI::Validator(
        [limit](std::string& value) -> std::string {
          if (value.size() > limit) {
            return "at most " + std::to_string(limit) + " characters, not " +
                   std::to_string(value.size());
          }
          if (std::any_of(value.begin(), value.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            return "no control characters";
          }
          return "";
        },
        "");
  };
  app.add_option("--station-id", global.station_id,
                 "The station's ident (CSID) far ends see, such as \"+1 555 0100\"")
      ->type_name("ID")
      ->check(text(20));
  app.add_option("--station-name", global.station_name,
                 "The station's name, for the header line and the default sender")
      ->type_name("NAME")
      ->check(text(31));
  app.add_option("--station-number", global.station_number,
                 "The station's own fax number (a fax to it is received here)")
      ->type_name("NUMBER")
      ->check(text(46));
  app.add_option("--header", global.header,
                 "What the station prints across the top of each page it sends: @DATE@, @TIME@, "
                 "@ID@, @NAME@, @NUMBER@ and @TO@ are filled in (default \"@DATE@ @TIME@  "
                 "@ID@\"; \"page N of M\" follows)")
      ->type_name("FORMAT")
      ->check(text(100));
  app.add_flag("--manual-clock", global.manual_clock,
               "The manager's clock moves only when the tool moves it, so 'watch' need not "
               "wait");

  app.add_option("--line", global.line,
                 "Fax over SIP with T.38 instead of the simulated line, listening at "
                 "sip:[USER@]ADDRESS[:PORT]; 'serve' places and answers the calls")
      ->type_name("sip:...");
  app.add_option("--station", global.station,
                 "Station file of the SIP line's settings (line, domain, proxy, credentials, "
                 "unpaced, dial-seconds, ring-ms)")
      ->type_name("FILE");

  app.add_option("--outcome", global.outcomes,
                 "How calls to a number end on the simulated line: NUMBER=busy[:ATTEMPTS], "
                 "NUMBER=no-answer, NUMBER=hang-up:PAGE or NUMBER=incompatible (repeatable; "
                 "give it to the run that moves the line on, such as watch)")
      ->type_name("NUMBER=KIND")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) {
            try {
              CheckOutcome(text);
              return std::string();
            } catch (const UsageError& error) {
              return std::string(error.what());
            }
          },
          ""));

  Commands commands(app);
  app.formatter(std::make_shared<Formatter>(commands));
  AddSendCommands(commands);
  AddBrowseCommands(commands);
  AddFileCommands(commands);
  AddControlCommands(commands);
  AddWatchCommand(commands);
  AddPageCommands(commands);
  AddServeCommand(commands);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    const CLI::App* failing = FailingCommand(app);
    if (failing == &app) {
      if (std::optional<std::string> unknown = UnknownCommand(app, argc, argv)) {
        std::cerr << "casfax: unknown command '" << *unknown << "'\n"
                  << "usage: " << commands.Usage(&app) << "\n";
        return 2;
      }
    }
    std::cerr << "casfax: " << error.what() << "\n"
              << "usage: " << commands.Usage(failing) << "\n";
    return 2;
  }

  const Run* run = commands.Chosen();
  if (run == nullptr) return 2;
  try {
    int status = 0;
    {
      // The server runs the SIP line's calls; every other run follows them through the spool.
      global.owns_line = FailingCommand(app)->get_name() == "serve";
      Session session(global);
      if (!app.got_subcommand("serve")) CheckOutcomesApply(global, session);
      status = (*run)(session);
    }
    CheckOutput();
    return status;
  } catch (const UsageError& error) {
    std::cerr << "casfax: " << error.what() << "\n"
              << "usage: " << commands.Usage(FailingCommand(app)) << "\n";
    return error.exit_code();
  } catch (const ToolError& error) {
    std::cout.flush();
    std::cout.clear();
    std::cerr << "casfax: " << error.what() << "\n";
    return error.exit_code();
  } catch (const std::exception& error) {
    std::cerr << "casfax: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace
}  // namespace casfax::tool

int main(int argc, char** argv) {
  // A write past a file-size limit then fails with EFBIG, which is reported, instead of ending
  // the tool without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  return casfax::tool::Main(argc, argv);
}
