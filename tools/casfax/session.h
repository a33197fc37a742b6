// The tool's connection to a fax manager: the manager the global options chose (the embedded one
// on the user's spool folder, with the clock and line model they name), reached through the FAX...
// functions and the manager interface only, and the checks that turn a manager's negative answer
// into a message for the user.
#ifndef CASFAX_TOOLS_CASFAX_SESSION_H_
#define CASFAX_TOOLS_CASFAX_SESSION_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casfax.h"
#include "casfax_manager.h"
#include "casfax_managers.h"

namespace casfax::tool {

struct GlobalOptions {
  std::optional<std::string> spool;   // none: from the environment
  bool fast_line = false;             // seconds instead of minutes per fax
  bool manual_clock = false;          // the manager's clock moves only when the tool moves it
  std::vector<std::string> outcomes;  // "NUMBER=busy" and the like, for the line model
  bool shared = false;                // the spool's group may use it too
  unsigned log_days = 90;             // log retention; 0 = no limit
  unsigned log_events = 10000;
  // A SIP line in place of the simulated one: "sip:[USER@]ADDRESS[:PORT]" (--line), and a station
  // file of its settings (--station); the line given wins over the file's.
  std::optional<std::string> line;
  std::optional<std::string> station;
  bool owns_line = false;  // this run places and answers the SIP line's calls (serve)
  // The station: its ident (CSID), name, own number and header line format; none: the manager's.
  std::optional<std::string> station_id, station_name, station_number, header;
  // A HylaFAX server, HOST[:PORT], instead of the embedded manager: none for $CASFAX_HYLAFAX.
  std::optional<std::string> hylafax;
  std::optional<std::string> hylafax_credentials;  // a file of user= and password= lines, 0600
  std::optional<std::string> hylafax_modem;        // the modem or class of modems to send on
};

// The SIP line "sip:[USER@]ADDRESS[:PORT]" names (ADDRESS numeric, IPv6 in brackets). Throws
// UsageError otherwise.
manager::SipLineOptions ParseSipLine(std::string_view text);

// Reads a station file: "key = value" lines (# starts a comment) for line, domain, proxy,
// registrar, registration-seconds, credentials (a file of mode 0600 holding user= and password=),
// unpaced (yes/no), dial-seconds and ring-ms. Credentials never come from the command line: without
// a file they come from CASFAX_SIP_USER and CASFAX_SIP_PASSWORD when those are set. Throws
// UsageError for a file that cannot be read or a setting that is not known or not valid.
manager::SipLineOptions ReadStation(const std::filesystem::path& file,
                                    const std::optional<std::string>& line);

// Checks that `text` names how calls to a number end on the simulated line:
// "NUMBER=busy[:ATTEMPTS]", "NUMBER=no-answer", "NUMBER=hang-up:PAGE" or "NUMBER=incompatible".
// Throws UsageError otherwise.
void CheckOutcome(std::string_view text);

// The spool folder: --spool, else $CASFAX_SPOOL, else $XDG_STATE_HOME/casfax, else
// ~/.local/state/casfax. Throws ToolError when none can be found.
std::filesystem::path ResolveSpool(const GlobalOptions& options);

// The HylaFAX server the options name (--hylafax, else $CASFAX_HYLAFAX); nullopt for none.
std::optional<std::string> HylaFaxServer(const GlobalOptions& options);

// Opens the fax manager the options choose, installed on the manager interrupt for as long as it
// lives: the HylaFAX manager when a server is named (its state in --spool's folder, else in a
// folder of its own per server), else the embedded manager on ResolveSpool's folder. `clock` empty:
// the machine's clock. Throws ToolError when the manager cannot be opened, UsageError for a bad
// option.
std::unique_ptr<manager::Manager> OpenManager(const GlobalOptions& options,
                                              const manager::ClockSource& clock);

class Session {
 public:
  explicit Session(const GlobalOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  manager::Manager& manager() { return *manager_; }

  bool manual_clock() const { return clock_.has_value(); }
  manager::LocalSeconds Now() const;
  // Moves a manual clock on (no effect on the real one).
  void Advance(manager::LocalSeconds seconds);
  void AdvanceTo(manager::LocalSeconds when);

 private:
  std::optional<manager::ManualClock> clock_;
  std::unique_ptr<manager::Manager> manager_;
};

// Throws ToolError "<what> failed: <error in words> (CAS error XXXXh)" when result is negative;
// returns result otherwise.
LONG CheckCas(std::string_view what, LONG result);

// The same for calls whose result does not carry the manager's answer: checks REGISTERS.AX.
void CheckReplyAx(std::string_view what);

// Makes a path the user gave absolute, for the manager, which runs with no working folder of the
// caller's. Throws UsageError when the absolute path does not fit the 79 characters a manager
// record holds.
std::string ManagerPath(const std::filesystem::path& path, std::string_view what);

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_SESSION_H_
