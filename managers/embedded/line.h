// The line: how a call to a number is set up (which far end, which fault), how it goes once its
// fax session has run (its plan), and where it stands at any second after it was dialled (its
// progress). The session itself runs elsewhere (call.h); everything here is a pure function of
// the task, the options, the session's result and the elapsed time, so any process that reads the
// spool computes the same picture.
#ifndef CASFAX_MANAGERS_EMBEDDED_LINE_H_
#define CASFAX_MANAGERS_EMBEDDED_LINE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "casfax_fax.h"
#include "managers/embedded/codec.h"
#include "managers/embedded/parse.h"

namespace casfax::manager::detail {

enum class Delivery { kNone, kOwnReceiveQueue, kSentFolder };

// Who answers a call and how the line treats it: the outcome table first, then the own number
// (answered only with automatic answering on), then any other number, which takes the fax.
struct CallSetup {
  bool busy = false;           // never connects: no session at all
  bool file_transfer = false;  // the far end, a fax end, takes no binary file transfer
  fax::LineFault fault = fax::LineFault::kNone;
  std::uint32_t fault_page = 0;
  std::string answerer_ident;                            // the far end's station id
  Delivery delivery = Delivery::kNone;                   // where a call that goes through delivers
  SHORT failure = Code(CasError::UnexpectedDisconnect);  // the CAS error of a failed session
  int busy_attempts = 0;
};
CallSetup SetUpCall(const TaskImage& task, const Options& options, std::uint8_t rings);

struct Plan {
  bool known = false;                   // the session has run (a busy call needs none)
  LocalSeconds connect = 0;             // clock seconds until the far end identified itself
  std::vector<LocalSeconds> page_ends;  // clock seconds after dialling at which each page ended
  std::uint32_t pages = 0;              // pages that got through to the far end
  std::uint32_t total = 0;              // pages of the fax, the cover page included
  LocalSeconds duration = 0;            // from dialling to hanging up
  SHORT final_status = kStatusDone;
  Delivery delivery = Delivery::kNone;
  bool connected = false;  // the far end answered, so it has a station id
  std::string far_ident;
};

// How the call goes; `result` is its session's, nullopt while the session has not run.
Plan PlanCall(const TaskImage& task, const Options& options, const CallSetup& setup,
              const std::optional<fax::SessionResult>& result);

struct Progress {
  SHORT status = kStatusDialled;  // dialled, then sending
  std::uint32_t pages_sent = 0;
  std::uint16_t files_sent = 0;
  std::size_t current_file = 0;  // the file on the line, or the first one before it
  std::uint32_t bytes_in_current = 0;
  std::uint16_t pages_in_current = 0;
  LocalSeconds connected_for = 0;  // elapsed time of the call
};

// Where the call stands `elapsed` seconds after dialling. A call whose session has not run is
// dialling; a known one is clamped to its duration.
Progress ProgressAt(const TaskImage& task, const Plan& plan, LocalSeconds elapsed);

// Writes a progress into the task's counters: connect time, pages and files sent, per-file bytes
// and pages.
void ApplyProgress(TaskImage& task, const Progress& progress);

// A session's result as the spool keeps it: a short text of "key value" lines, so a person can
// read it. Decoding checks every field and refuses anything else.
std::string EncodeSession(const fax::SessionResult& result);
std::optional<fax::SessionResult> DecodeSession(std::span<const std::byte> bytes);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_LINE_H_
