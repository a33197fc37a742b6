// casfax embedded fax manager: a CAS manager on one machine, with no fax hardware.
//
// Constructed over a spool folder, an EmbeddedManager installs itself on the manager interrupt
// (casfax::FAXINT) and answers every request whose AH is its multiplex number, passing all other
// requests on to the handler it replaced. It keeps the task, receive and log queues in the spool,
// which persists across processes. A submitted document is rendered into fax pages before the
// reply; a call is a real fax session between two fax ends joined back to back in memory, run by
// a worker thread of the manager, and the line shows it on the clock as the session's own
// timeline says: every request first brings the line up to the clock's now.
#ifndef CASFAX_MANAGER_CASFAX_MANAGER_H_
#define CASFAX_MANAGER_CASFAX_MANAGER_H_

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
#include "casfax_managers.h"

namespace casfax::manager {

// The simulated line. A call's connect time and page times are the fax session's own (the time the
// same call takes on a real line); `speed` runs that timeline faster on the clock, for
// demonstrations and tests. Dialling a busy number takes connect_seconds per attempt.
struct LineModel {
  LocalSeconds connect_seconds = 15;     // dialling a busy number, per attempt
  LocalSeconds retry_seconds = 60;       // wait between attempts on a busy line
  LocalSeconds diagnostics_seconds = 5;  // how long the board's self-test runs
  double speed = 1;                      // seconds of call time per second of the clock
};

// How a call to a number ends when it does not go through.
enum class OutcomeKind {
  kBusy,                // every attempt is busy, the call never connects: too many dialling
                        // retries (0285h)
  kNoAnswer,            // the far end never picks up: cannot get through (0463h)
  kHangUpAfterPage,     // the line is cut once the far end has `page` pages: unexpected
                        // disconnect (0284h)
  kRemoteIncompatible,  // the far end refuses the document's resolution (0403h)
};

struct Outcome {
  std::string number;  // matched against the dialled number's digits
  OutcomeKind kind = OutcomeKind::kBusy;
  int page = 0;      // for kHangUpAfterPage
  int attempts = 3;  // for kBusy: how many attempts before giving up
};

// A SIP line: faxes go out as calls to sip:<digits>@<domain> (directly, or through an outbound
// proxy) carrying T.38 over UDPTL, and calls to this station come in the same way. The process
// that owns the line places and answers the calls live; any other follows them through the spool.
struct SipLineOptions {
  std::string address = "127.0.0.1";  // where SIP and the media listen (numeric)
  std::uint16_t port = 5060;          // 0: a free port
  std::string user = "fax";           // this station's user part (From, Contact)
  std::string domain;                 // of the numbers dialled; empty: the address
  std::string outbound_proxy;         // a sip: URI every request goes through; empty: none
  std::string registrar;  // a sip: URI to register sip:user@domain with (digest); empty: none
  unsigned registration_seconds = 3600;  // asked for; registered again before it runs out
  // Digest credentials: read from this file (this user's, mode 0600) when given, else from
  // CASFAX_SIP_USER and CASFAX_SIP_PASSWORD when `environment_credentials`; else none.
  std::filesystem::path credentials_file;
  bool environment_credentials = false;
  bool owner = false;          // this process runs the calls: a server, or one waiting on its fax
  bool unpaced = false;        // offer unpaced T.38 (taken only by a far end offering it too)
  unsigned dial_seconds = 60;  // no final answer to a call within this: no answer
  unsigned ring_milliseconds = 6000;  // one ring of an incoming call, before it is answered
};

struct Options {
  // Created (0700) when missing. An existing folder is used when it is empty or a spool already;
  // any other is refused (std::system_error) and left untouched.
  std::filesystem::path spool;
  Station station;
  ClockSource clock;  // empty: SystemClock()
  LineModel line;
  // The line calls go out on: the simulated one (`line`, `outcomes`) unless a SIP line is given.
  std::optional<SipLineOptions> sip;
  PageOptions pages;
  std::vector<Outcome> outcomes;  // numbers not listed connect and deliver
  // The redial limits of a task that was submitted without limits of its own (SetRedials).
  Redials redials;
  bool flush = true;      // flush every change to disk before the reply
  BYTE multiplex = 0xCB;  // the AH this manager answers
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

class EmbeddedManager : public Manager {
 public:
  // Opens (creating if missing) the spool folder, cleans up what an interrupted process left
  // there, and installs the manager on casfax::FAXINT. Throws std::system_error when the spool
  // cannot be used, std::runtime_error ("SIP line: ...") when the SIP line cannot start.
  explicit EmbeddedManager(Options options);
  // Restores the handler that was on the vector before.
  ~EmbeddedManager() override;
  EmbeddedManager(const EmbeddedManager&) = delete;
  EmbeddedManager& operator=(const EmbeddedManager&) = delete;

  // Plays the far end: a fax from station `csid` (at most 20 characters are kept) with these
  // files arrives now. A file's type follows its extension (.pcx, .dcx, anything else text).
  // Returns the new receive event's handle, or a negative CAS error: InvalidFunction on a SIP
  // line (its far ends are real), CannotGetThrough while
  // automatic answering is off, BoardBusy while the line carries a call, FileNotFound and the
  // like for a file that cannot be read, BadPcxHeader for a broken PCX or DCX file.
  SHORT Receive(std::string_view csid, std::span<const std::filesystem::path> files) override;

  const Options& options() const;
  // The options' station, pages, spool folder and redial limits (SetRedials changes the last).
  const Station& station() const override;
  const PageOptions& page_options() const override;
  const std::filesystem::path& state_folder() const override;
  Redials redials() const override;

  // How the fax session of a finished send went, kept with its log event; nullopt for an event
  // that has none (a busy number never connects, an aborted call may not have finished its
  // session, a received fax played in with Receive).
  using CallReport = manager::CallReport;
  std::optional<CallReport> Report(SHORT handle) const override;

  // The TIFF Class F file of an event's fax pages: for a finished send (log queue) the pages the
  // far end received, for a received fax its pages; nullopt when the event has none (a task not
  // yet sent, a send that never connected).
  std::optional<std::filesystem::path> FaxPages(SHORT handle) const override;

  // Whether the call on the line still waits for its fax session, which the manager runs in a
  // worker of its own: until then the call reads as dialling whatever the clock says. A program
  // that moves a manual clock waits while this holds, so the line shows every step of the call.
  bool SessionPending() override;

  // The redial limits this manager gives the tasks it submits from now on; they are kept with
  // each task in the spool, so whichever process runs the line keeps to them.
  void SetRedials(const Redials& redials) override;

  // The calls made for a task so far, kept in the spool with the task and then with its log
  // event; nullopt for an event that has neither limits of its own nor a failed call. A task
  // waiting for a redial is in the task queue, due at the next dial.
  using DialRecord = manager::DialRecord;
  std::optional<DialRecord> Dials(SHORT handle) const override;
  // The events that have a dial record, found in one look at the spool: a program listing a long
  // queue asks Dials only for these.
  std::vector<SHORT> EventsWithDials() const override;

  // The next clock moment at which the line changes by itself (a task falls due, a redial, the
  // far end answers, a page ends, a call ends, the self-test ends); nullopt when nothing is
  // scheduled. It brings the line up to the clock first, as every request does. While the call on
  // the line waits for its session (SessionPending), the line next changes when the session's
  // result is published (calls/HHHH.call), which is no clock moment: nullopt then too.
  std::optional<LocalSeconds> NextChange() override;

  // The spool's copy of file `number` (1 on; 0: the logo) of a send in the task or log queue, as
  // it was submitted: nullopt when the event or file is unknown, or the copy is gone (a send
  // whose files were deleted with it). It reads a file that appears whole, as FaxPages does.
  std::optional<std::filesystem::path> SubmittedFile(SHORT handle, unsigned number) const override;

  // A program waiting for the line: the descriptor is an inotify watch on the spool, readable
  // when the journal of changed control files, the task folder or the calls folder (a session's
  // published result) changes, this process's own changes included. It is made on first use.
  int ChangeDescriptor() override;
  void ClearChanges() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace casfax::manager

#endif  // CASFAX_MANAGER_CASFAX_MANAGER_H_
