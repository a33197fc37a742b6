// The manager's live state as the tool shows it: the event in progress, queue counts, automatic
// answering, the station and the hardware status. Shared by `status` and `watch`.
#ifndef CASFAX_TOOLS_CASFAX_LIVE_H_
#define CASFAX_TOOLS_CASFAX_LIVE_H_

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "casfax.h"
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
  std::array<std::byte, 128> hardware{};
  std::optional<CurrentEvent> current;
};

ManagerState ReadManagerState(Session& session);
Json StateJson(const ManagerState& state);
void PrintState(const ManagerState& state);

// The hardware status block in words, one line per fact.
std::vector<std::pair<std::string, std::string>> DescribeHardware(
    const std::array<std::byte, 128>& block);

// A negative diagnostics result: the board's failure bits in words.
std::string DescribeDiagnostics(LONG result);

// "0:01:05"
std::string FormatDuration(LONG seconds);

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_LIVE_H_
