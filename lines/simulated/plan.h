// The simulated line's calls: who answers a number and how (the setup), how the call goes once its
// fax session has run (the plan), and where it stands at any second after dialling. All of it is
// a pure function of the call, the configuration, the session's result and the elapsed time, so
// every process that reads the spool computes the same picture.
#ifndef CASFAX_LINES_SIMULATED_PLAN_H_
#define CASFAX_LINES_SIMULATED_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "casfax_fax.h"
#include "casfax_manager.h"
#include "lines/line.h"

namespace casfax::line::simulated {

// Who answers a call and how the line treats it: the outcome table first, then the own number
// (answered only with automatic answering on), then any other number, which takes the fax.
struct Setup {
  bool busy = false;           // never connects: no session at all
  bool file_transfer = false;  // the far end, a fax end, takes no binary file transfer
  fax::LineFault fault = fax::LineFault::kNone;
  std::uint32_t fault_page = 0;
  std::string answerer_ident;                      // the far end's station id
  Destination destination = Destination::kFarEnd;  // where a call that goes through delivers
  Ending failure = Ending::kCut;                   // how a failed session ends
  int busy_attempts = 0;
};
Setup SetUpCall(const Call& call, std::span<const manager::Outcome> outcomes,
                const manager::Station& station, std::uint8_t rings);

struct Plan {
  bool known = false;              // the session has run (a busy call needs none)
  Seconds connect = 0;             // clock seconds until the far end identified itself
  std::vector<Seconds> page_ends;  // clock seconds after dialling at which each page ended
  std::uint32_t pages = 0;         // pages that got through to the far end
  std::uint32_t total = 0;         // pages of the fax, the cover page included
  std::uint32_t first = 0;         // pages earlier calls got through (Call::first_page)
  std::uint32_t confirmed = 0;     // pages the calling end had confirmed at the end
  Seconds duration = 0;            // from dialling to hanging up
  Ending ending = Ending::kDelivered;
  Destination destination = Destination::kFarEnd;
  bool connected = false;  // the far end answered, so it has a station id
  std::string far_ident;
  int bit_rate = 0;
};

// How the call goes; `result` is its session's, nullopt while the session has not run.
Plan PlanCall(const Call& call, const manager::LineModel& line, const Setup& setup,
              const std::optional<fax::SessionResult>& result);

// Where the call stands `elapsed` seconds after dialling (its files aside). A call whose session
// has not run is dialling; a known one is clamped to its duration and has ended there.
CallStatus StatusAt(const Plan& plan, Seconds elapsed);

}  // namespace casfax::line::simulated

#endif  // CASFAX_LINES_SIMULATED_PLAN_H_
