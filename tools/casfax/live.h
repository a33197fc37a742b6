// The manager's live state as the tool shows it: the event in progress, queue counts, automatic
// answering, the station and the hardware status. Shared by `status`, `watch` and `send --wait`.
#ifndef CASFAX_TOOLS_CASFAX_LIVE_H_
#define CASFAX_TOOLS_CASFAX_LIVE_H_

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_protocol.h"
#include "tools/casfax/commands.h"

namespace casfax::tool {

// The status area of the event in progress: its control record header and the file being sent.
struct CurrentEvent {
  SHORT handle = 0;
  ControlRecord control{};  // the header only; CoverText stays zero
  FileTransferRecord file{};
};

// The event in progress, or nothing when the line is idle. Throws ToolError on a refusal.
std::optional<CurrentEvent> ReadCurrentEvent();

// When `handle` is the event in progress, puts the call's live progress (status, pages, files
// and connect time) into `control` and returns true. A task's control file holds the progress
// of the call's last stored step; the status area follows the call as it goes.
bool ApplyLiveProgress(SHORT handle, const std::optional<CurrentEvent>& current,
                       ControlRecord& control);

struct QueueCounts {
  LONG changes = 0;  // changes since the manager started
  LONG events = 0;   // control files in the queue
  LONG files = 0;    // received files (receive queue only)
};

struct ManagerState {
  bool installed = false;
  std::array<QueueCounts, 3> queues{};
  std::optional<std::array<LONG, 2>> send_totals;     // successful, unsuccessful
  std::optional<std::array<LONG, 2>> receive_totals;  // file transfers, faxes
  int answer_rings = 0;                               // 0: automatic answering off
  int version_major = 0, version_minor = 0;
  std::string csid, sender, number;
  std::array<std::byte, protocol::kHardwareStatusSize> hardware{};
  std::optional<CurrentEvent> current;
  std::optional<long> serve_pid;  // the casfax serve that owns the line, when one does
};

// The pid of the casfax serve that holds the spool's serve lock, or nothing when none runs.
// Implemented in serve.cpp.
std::optional<long> ServeOwner(const std::filesystem::path& spool);

// A call the manager shows as dialling is made by the process that runs the line: a serve, or a
// casfax command while it runs. With no serve, it waits for the next command that follows the
// line, and is shown so rather than as dialling.
inline constexpr std::string_view kWaitsForOwner = "waiting for a line owner";
// An event's status in words as list, show and status give it: StatusWords, or kWaitsForOwner
// for a call shown as dialling when no serve owns the line.
std::string LiveStatusWords(SHORT status, bool line_owned);
// The failure a redialled call ended with, in a word or two: "busy", "no answer", else the
// error's words.
std::string DialFailureWords(SHORT failure);

ManagerState ReadManagerState(Session& session);
Json StateJson(const ManagerState& state);
void PrintState(const ManagerState& state);

// A fact of the hardware status: its label and words for the page `status` prints, and its
// JSON members, numbers as numbers and flags as booleans.
struct HardwareFact {
  std::string label;
  std::string text;
  Json json;
};

// The hardware status block, one fact per line of the page.
std::vector<HardwareFact> DescribeHardware(
    const std::array<std::byte, protocol::kHardwareStatusSize>& block);

// A negative diagnostics result: the board's failure bits in words.
std::string DescribeDiagnostics(LONG result);

// "0:01:05"
std::string FormatDuration(LONG seconds);

// How long a call took: the fax session's own time when it has a report (the time the same call
// takes on a real line, whatever the line model), else the connect time the record holds.
LONG CallSeconds(const ControlRecord& control, const std::optional<manager::CallReport>& report);

struct FollowResult {
  std::vector<std::pair<SHORT, std::string>> failed;  // the faxes that did not go through, and why
};

// Follows the line, on stdout, until the tasks in `only` (every task, when not given) have left
// the task queue: a progress bar of the fax in progress on a terminal, a line per step of it
// otherwise, and a line for each task as it ends. A manual clock is moved on as the line
// needs. Throws ToolError after `timeout` seconds (0: never) with tasks still waiting.
// Implemented in watch.cpp.
FollowResult FollowLine(Session& session, const std::optional<std::set<SHORT>>& only,
                        double timeout);

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_LIVE_H_
