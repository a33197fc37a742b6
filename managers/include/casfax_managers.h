// casfax fax managers: what a program needs of a manager beyond the FAX... functions.
//
// A manager answers the CAS functions on the manager interrupt. A program that shows or runs its
// work (the casfax tool) also asks it for what CAS has no function for: how a call went, the
// calls made for a send, a fax's pages, the redial limits, and a wait for its next change. Each
// manager (the embedded one, a fax server's) implements Manager; the types here are the ones it
// speaks in, whichever manager it is.
#ifndef CASFAX_MANAGERS_CASFAX_MANAGERS_H_
#define CASFAX_MANAGERS_CASFAX_MANAGERS_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casfax.h"
#include "casfax_fax.h"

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

// The station a manager is.
struct Station {
  std::string csid = "CASFAX EMBEDDED";  // its ident (TSI/CSID); at most 20 characters go out
  std::string number = "5550100";        // a fax sent here arrives in the receive queue
};

// How documents become fax pages.
struct PageOptions {
  // The paper of a document whose transfer record names none by its page length.
  fax::PaperSize paper = fax::PaperSize::kA4;
  // What the station prints across the top of each page it sends (fax::HeaderText's fields),
  // and the station's name for it (@NAME@), which is CAS's default sender name too.
  std::string header = std::string(fax::kDefaultHeader);
  std::string station_name;
  std::filesystem::path ghostscript = "gs";     // renders PDF and PostScript
  double converter_seconds = 60;                // time limit of one ghostscript run
  std::uint64_t converter_memory = 1ull << 30;  // its address-space limit, bytes
};

// How often a call that fails is made again before its fax goes to the log as failed. A call
// counts as a dial whatever happens on it. A busy number, no answer, or a call that fails before
// the first page went through is dialled again, `wait_seconds` after the call ended, while fewer
// than `max_dials` calls were made; a call that breaks after pages went through is a try and is
// made again (the whole fax) while fewer than `max_tries` tries and `max_dials` dials were
// made. No dial is made later than `give_up_seconds` after the first one (0: no limit). A far
// end that refuses the fax (incompatible, no file transfer) would refuse it again: no redial.
// The defaults follow the usual fax servers': 12 dials, 3 tries, 5 minutes apart, 3 hours.
struct Redials {
  unsigned max_dials = 12;  // 1: one call, no redial
  LocalSeconds wait_seconds = 300;
  unsigned max_tries = 3;
  LocalSeconds give_up_seconds = 3 * 3600;
};

// How the fax session of a finished send went, kept with its log event.
struct CallReport {
  int completion = 0;  // the calling end's completion code, 0 = success
  std::string completion_text;
  int bit_rate = 0;  // bits per second
  bool ecm = false;  // error correction was used
  int bad_rows = 0;
  std::uint32_t pages_received = 0;  // pages the far end kept
  double call_seconds = 0;           // call time of the session
};

// The calls made for a send so far, with the limits they are made under. A send waiting for a
// redial is in the task queue, due at the next dial.
struct DialRecord {
  Redials limits;
  unsigned dials = 0;           // calls made that failed
  unsigned tries = 0;           // of them, calls that broke after pages went through
  LocalSeconds first_dial = 0;  // when the first of them was dialled; 0 = none yet
  SHORT last_failure = 0;       // the CAS error the last of them ended with
};

// The refusal of a submission or reception when all 7FFFh event handles are in use by the three
// queues together: a code of the class CAS leaves to a manager's own use (0601h).
inline constexpr SHORT kNoFreeEventHandles = -0x0601;

// A fax manager as a program sees it beside the FAX... functions. Handles are the CAS event
// handles those functions use; a handle no queue holds gets nullopt (or an empty answer), never
// an error. Every member may be called at any time between two FAX... calls, from the thread
// that makes them.
class Manager {
 public:
  virtual ~Manager() = default;

  // The identity (CSID) a far end sees and the number that reaches this station.
  virtual const Station& station() const = 0;
  // How this manager makes fax pages of documents, so that a preview shows what a send would.
  virtual const PageOptions& page_options() const = 0;
  // The folder this manager keeps its state in on this machine; a program may keep files of its
  // own there, beside that state (the tool's serve lock).
  virtual const std::filesystem::path& state_folder() const = 0;

  // The redial limits a send submitted now gets: the manager's defaults, or what SetRedials set.
  virtual Redials redials() const = 0;
  // Gives the sends submitted from now on these redial limits, kept with each send.
  virtual void SetRedials(const Redials& redials) = 0;

  // How the fax session of a finished send went; nullopt for an event that has no such report
  // (a call that never connected, a fax received).
  virtual std::optional<CallReport> Report(SHORT handle) const = 0;
  // The calls made for a send so far; nullopt for an event with neither limits of its own nor a
  // failed call.
  virtual std::optional<DialRecord> Dials(SHORT handle) const = 0;
  // The events Dials has a record for, in one look: a program listing a long queue asks Dials
  // only for these.
  virtual std::vector<SHORT> EventsWithDials() const = 0;
  // A TIFF Class F file of an event's fax pages: for a finished send the pages the far end
  // received, for a received fax its pages; nullopt when the event has none.
  virtual std::optional<std::filesystem::path> FaxPages(SHORT handle) const = 0;
  // The manager's copy of file `number` (1 on; 0: the logo) of a send as it was submitted;
  // nullopt when the event, the file or the copy is not there.
  virtual std::optional<std::filesystem::path> SubmittedFile(SHORT handle,
                                                             unsigned number) const = 0;
  // Plays the far end: a fax from station `csid` with these files arrives now. Returns the new
  // receive event's handle, or a negative CAS error (a manager with real lines refuses it).
  virtual SHORT Receive(std::string_view csid, std::span<const std::filesystem::path> files) = 0;

  // A program that waits for the manager's next change polls ChangeDescriptor for reading,
  // until NextChange's moment on the manager's clock, or briefly while SessionPending holds. It
  // calls ClearChanges before it reads the queues, so that a change made while it reads wakes it
  // again.
  //
  // A descriptor, owned by the manager, that becomes readable when the queues or the line change,
  // by another process at least (its own changes may show too); -1 when the manager offers none.
  // Throws std::system_error when the manager cannot watch for changes.
  virtual int ChangeDescriptor() = 0;
  // Reads what the change descriptor holds, so that it becomes readable again at the next change.
  virtual void ClearChanges() = 0;
  // The next clock moment at which the line changes by itself (a send falls due, a redial, a
  // page or a call ends); nullopt when nothing is scheduled. It brings the line up to the clock.
  virtual std::optional<LocalSeconds> NextChange() = 0;
  // Whether the line is about to change in a way neither the descriptor nor NextChange announce
  // (a call whose fax session is still being worked out): a waiting program looks again soon.
  virtual bool SessionPending() = 0;
};

}  // namespace casfax::manager

#endif  // CASFAX_MANAGERS_CASFAX_MANAGERS_H_
