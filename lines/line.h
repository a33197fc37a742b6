// A line: what the manager dials its faxes on and receives faxes from.
//
// The manager's engine places calls, follows them and hears of incoming faxes only through this
// interface; how a line reaches the far end (two fax ends joined in memory, a SIP trunk with
// T.38, ...) is its own business.
//
// Who owns a call. One process holds a live call for its whole length: the process that dialled
// it (a `casfax serve`, or a command waiting on its fax) follows it and publishes where it stands
// in the line's work folder; other processes read that. When the owner dies mid-call the call is
// cut: the next process to look finds it ended as a failed try (Ending::kCut), which the manager
// dials again as its redial limits say. A line whose calls can be worked out again to the same end
// (the simulated line) may instead carry on a call another process left, with the same result.
#ifndef CASFAX_LINES_LINE_H_
#define CASFAX_LINES_LINE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace casfax::line {

// Moments on the manager's clock: local seconds.
using Seconds = std::int64_t;

// A call as the manager names it: its event handle and when it was dialled. A call dialled again
// (a redial, or after the clock went back) is a new call.
struct CallId {
  std::uint16_t handle = 0;
  Seconds dialled_at = 0;
  friend bool operator==(const CallId&, const CallId&) = default;
};

// What the manager hands a line to dial.
struct Call {
  CallId id;
  std::string number;                        // the digits dialled (0-9, * and #)
  std::vector<std::filesystem::path> pages;  // TIFF Class F files in sending order, cover first
  std::uint32_t total_pages = 0;             // the fax's pages, the cover page included
  // A call that resumes a fax an earlier call broke off: the pages before this one went through
  // then and are not sent again. The far end's copy of them (TIFF Class F; absent when none was
  // kept) goes first in the pages this call leaves. Every page count the line reports counts
  // them, as pages of the fax.
  std::uint32_t first_page = 0;
  std::filesystem::path far_pages;
  std::string header;          // the header line's fixed part; "  page n of m" follows it
  std::string caller_ident;    // this station's id (TSI), at most 20 characters
  bool file_transfer = false;  // the files go as binary file transfer, not as fax pages
};

// How a call ended, as the line saw it; the manager turns it into the event's status.
enum class Ending {
  kDelivered,       // the far end took every page
  kBusy,            // busy at every attempt: never connected
  kNoAnswer,        // nobody answered
  kIncompatible,    // the far end refused the document
  kNoFileTransfer,  // the far end answered but takes no binary file transfer
  kWrongNumber,     // the number reaches no station (a network that says so: SIP 404, 484, 604)
  kCut,             // the call broke off: hung up, lost, a failed session, or its owner died
  kNoRoom,          // this station could not write the call's files (a full disk, a file-size
                    // limit): a failed try, made again once there may be room
};

// Where the pages of a delivered call went.
enum class Destination {
  kFarEnd,       // another station took them
  kThisStation,  // the number was this station's own: they are a fax it received
};

// What a call leaves for the manager to keep with its log event: the session's record (the
// spool's session format), the pages the far end decoded (TIFF Class F) and, for a fax to this
// station, their DCX. Each is in the line's work folder; any may be absent (never connected,
// no copy of the far end's pages, ended early).
struct CallFiles {
  std::filesystem::path record;
  std::filesystem::path pages;
  std::filesystem::path dcx;
};

struct CallEnd {
  Ending ending = Ending::kCut;
  Destination destination = Destination::kFarEnd;  // for kDelivered
  std::uint32_t pages_kept = 0;                    // pages the far end kept
  std::uint32_t pages_confirmed = 0;  // pages the calling end had confirmed: where a next call
                                      // of the same fax resumes
  Seconds length = 0;                 // from dialling to hanging up
};

// Where a call stands, as far as the line knows it at a moment.
struct CallStatus {
  Seconds elapsed = 0;    // since dialling; once ended, the call's length
  bool answered = false;  // the far end answered; far_ident is its id (a line that works its
                          // call out ahead knows this before the moment it happens)
  bool sending = false;   // the far end has identified itself and pages are going (stays set
                          // at the end of a call that connected)
  std::string far_ident;
  std::uint32_t pages_through = 0;  // pages the far end confirmed so far
  double page_fraction = 0;         // how much of the page on the line has gone, 0 to 1
  int bit_rate = 0;                 // bits per second of the pages, 0 while not known
  CallFiles files;
  std::optional<CallEnd> end;  // set once the call is over
};

// When the line next changes by itself, so a serving loop can sleep until then.
struct Wake {
  std::optional<Seconds> at;  // a clock moment, after `now`, when something it follows moves on
  bool pending = false;       // the line works on something it cannot date: look again soon
  int descriptor = -1;        // readable when the line has news; -1 when it offers none
};

// A fax that came in and was answered.
struct Incoming {
  std::string far_ident;  // the caller's station id
  std::string far_number;
  std::filesystem::path pages;  // TIFF Class F, in the line's work folder or staged by the manager
  std::filesystem::path dcx;    // the same pages as DCX
  std::uint32_t page_count = 0;
};

// Calls are told apart by their CallId, so a line may carry several at once; the embedded manager
// puts one at a time on it. Every member is called by the manager under its spool lock.
class Line {
 public:
  virtual ~Line() = default;
  // The manager's answer setting: incoming calls are answered after `rings` rings, 0 never.
  virtual void SetAnswer(std::uint8_t rings) = 0;
  // Puts a call on the line, or takes up one the spool says is on it (dialled by another
  // process, or before a restart); a call the line follows already is left as it is. A live line
  // never dials a taken-up call again: it follows what the owner publishes, and reports the call
  // cut once the owner is gone.
  virtual void Dial(const Call& call) = 0;
  // Where the call stands at `now`; nullopt when the line does not follow it (Dial first).
  virtual std::optional<CallStatus> Status(const CallId& call, Seconds now) = 0;
  // When anything the line follows (its calls, an incoming call) next changes after `now`.
  virtual Wake NextChange(Seconds now) = 0;
  // Hangs up now, if the call is still going; what it left stays until Release.
  virtual void Abort(const CallId& call) = 0;
  // The manager has filed the call: the line forgets it and removes its work files.
  virtual void Release(std::uint16_t handle) = 0;
  // Removes what calls other than `on_line` (0: none) left in the work folder.
  virtual void ReleaseAllBut(std::uint16_t on_line) = 0;
  // A fax received since the last call, once; the manager files it in its receive queue.
  virtual std::optional<Incoming> TakeIncoming() = 0;
};

// The folder a line keeps its calls' files in (the manager's spool calls/), reached only through
// this, so that nothing planted there is followed.
class WorkFolder {
 public:
  virtual ~WorkFolder() = default;
  // The folder's path, for naming its files.
  virtual std::filesystem::path Path() const = 0;
  // A descriptor of the folder of the caller's own (close it), or -1.
  virtual int Duplicate() const = 0;
  // A file of the folder whole; nullopt when absent or not a regular file the line could write.
  virtual std::optional<std::vector<std::byte>> Read(const std::filesystem::path& path) const = 0;
  // A page file a Call names (Call::pages, Call::far_pages) opened for reading without following
  // a link: a descriptor of the caller's own (close it), or -1 when it is missing or not a
  // regular file the manager wrote.
  virtual int OpenPages(const std::filesystem::path& path) const = 0;
  // Removes a file of the folder; an absent one is no error.
  virtual void Remove(const std::filesystem::path& path) = 0;
  // The names in the folder.
  virtual std::vector<std::string> Names() const = 0;
};

}  // namespace casfax::line

#endif  // CASFAX_LINES_LINE_H_
