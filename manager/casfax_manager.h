// casfax embedded fax manager: a CAS manager on one machine, with no fax hardware.
//
// Constructed over a spool folder, an EmbeddedManager installs itself on the manager interrupt
// (casfax::FAXINT) and answers every request whose AH is its multiplex number, passing all other
// requests on to the handler it replaced. It keeps the task, receive and log queues in the spool,
// which persists across processes, and "transmits" faxes over a simulated line that advances with
// its clock: there is no thread, every request first brings the line up to the clock's now.
#ifndef CASFAX_MANAGER_CASFAX_MANAGER_H_
#define CASFAX_MANAGER_CASFAX_MANAGER_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casfax.h"

namespace casfax::manager {

// Local wall-clock time as seconds since 1970-01-01 00:00:00 local time.
using LocalSeconds = std::int64_t;
using ClockSource = std::function<LocalSeconds()>;

// The machine's local clock.
ClockSource SystemClock();

// A clock that moves only when told to, for tests and demonstrations. Copies share one time.
class ManualClock {
 public:
  explicit ManualClock(LocalSeconds start);
  LocalSeconds Now() const;
  void Set(LocalSeconds now);
  void Advance(LocalSeconds seconds);
  ClockSource Source() const;

 private:
  std::shared_ptr<LocalSeconds> now_;
};

// The station this manager is.
struct Station {
  std::string csid = "CASFAX EMBEDDED";  // at most 20 characters reach the records
  std::string number = "5550100";        // a fax sent here arrives in the receive queue
};

// How long the simulated line takes.
struct LineModel {
  LocalSeconds connect_seconds = 15;       // dialling and handshake, per attempt
  LocalSeconds seconds_per_page_fine = 24;    // transfer type 0 (200 x 200 dpi)
  LocalSeconds seconds_per_page_normal = 12;  // transfer type 1 (100 x 200 dpi); also type 2
  LocalSeconds retry_seconds = 60;            // wait between attempts on a busy line
  LocalSeconds diagnostics_seconds = 5;       // how long the board's self-test runs
};

// How a call to a number ends when it does not go through.
enum class OutcomeKind {
  kBusy,                // every attempt is busy: too many dialling retries (0285h)
  kNoAnswer,            // nobody answers: cannot get through (0463h)
  kHangUpAfterPage,     // the remote hangs up after `page` pages: unexpected disconnect (0284h)
  kRemoteIncompatible,  // the remote cannot receive this fax (0403h)
};

struct Outcome {
  std::string number;  // matched against the dialled number's digits
  OutcomeKind kind = OutcomeKind::kBusy;
  int page = 0;        // for kHangUpAfterPage
  int attempts = 3;    // for kBusy: how many attempts before giving up
};

// The refusal of a submission or reception when all 7FFFh event handles are in use by the three
// queues together: a code of the class CAS leaves to a manager's own use (0601h).
inline constexpr SHORT kNoFreeEventHandles = -0x0601;

struct Options {
  // Created (0700) when missing. An existing folder is used when it is empty or a spool already;
  // any other is refused (std::system_error) and left untouched.
  std::filesystem::path spool;
  Station station;
  ClockSource clock;             // empty: SystemClock()
  LineModel line;
  std::vector<Outcome> outcomes; // numbers not listed connect and deliver
  bool flush = true;             // flush every change to disk before the reply
  BYTE multiplex = 0xCB;         // the AH this manager answers
  // Automatic answering after this many rings; 0 = off. It seeds a new spool only: once a spool
  // exists, its receive state (function 0Fh) is kept there and shared by every process.
  BYTE answer_rings = 1;
  // Private by default: only the owner reaches the spool (folders 0700, files 0600). Shared, the
  // owning group may use it too, for users sharing one line (folders 02770, files 0660). A spool
  // whose folder is shared so (group rwx, set-group-id) stays shared for every process.
  bool shared_group = false;
  // Log retention: events logged longer ago than this many days leave the log, and so do the
  // oldest beyond this many. 0 = no limit. The three queues share 7FFFh handles, so a log that
  // is kept whole eventually refuses every new event (kNoFreeEventHandles).
  unsigned log_days = 90;
  unsigned log_events = 10000;
  // Hears a line for each thing in the spool that is skipped or left alone, and why (a control
  // file that is a FIFO or a link, a folder where a data file belongs). Empty: standard error.
  std::function<void(const std::string&)> spool_problems;
};

class EmbeddedManager {
 public:
  // Opens (creating if missing) the spool folder, cleans up what an interrupted process left
  // there, and installs the manager on casfax::FAXINT. Throws std::system_error when the spool
  // cannot be used.
  explicit EmbeddedManager(Options options);
  // Restores the handler that was on the vector before.
  ~EmbeddedManager();
  EmbeddedManager(const EmbeddedManager&) = delete;
  EmbeddedManager& operator=(const EmbeddedManager&) = delete;

  // Plays the far end: a fax from station `csid` (at most 20 characters are kept) with these
  // files arrives now. A file's type follows its extension (.pcx, .dcx, anything else text).
  // Returns the new receive event's handle, or a negative CAS error: CannotGetThrough while
  // automatic answering is off, BoardBusy while the line carries a call, FileNotFound and the
  // like for a file that cannot be read, BadPcxHeader for a broken PCX or DCX file.
  SHORT Receive(std::string_view csid, std::span<const std::filesystem::path> files);

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace casfax::manager

#endif  // CASFAX_MANAGER_CASFAX_MANAGER_H_
