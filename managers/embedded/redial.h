// Redials: the calls made for a task, kept beside it in data/HHHH.dials, and the rule that says
// whether a failed call is made again and when. The file is a short text of "key value" lines,
// replaced whole on every change; decoding checks every field and refuses anything else.
#ifndef CASFAX_MANAGERS_EMBEDDED_REDIAL_H_
#define CASFAX_MANAGERS_EMBEDDED_REDIAL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "casfax_manager.h"

namespace casfax::manager::detail {

struct DialState {
  Redials limits;
  unsigned dials = 0;
  unsigned tries = 0;
  LocalSeconds first_dial = 0;
  LocalSeconds last_dial = 0;  // when the last counted call was dialled: it is counted once
  SHORT last_failure = 0;
  // Pages of the fax the calling end had confirmed when its calls broke off: the next call
  // resumes after them. `kept_before` is what it was before the last counted call, which that
  // call itself resumed from.
  std::uint32_t kept = 0;
  std::uint32_t kept_before = 0;
};

std::string EncodeDials(const DialState& state);
std::optional<DialState> DecodeDials(std::span<const std::byte> bytes);

// Counts the failed call dialled at `dialled` that ended at `end` with `status` after `pages`
// pages went through (once: counting the same call again changes nothing), and returns when it
// is dialled again, or nullopt when the fax goes to the log as failed. `confirmed` is the pages
// of the fax the calling end had confirmed at the end (those before the call included): a call
// dialled again resumes after them.
std::optional<LocalSeconds> CountFailedCall(DialState& state, SHORT status, std::uint32_t pages,
                                            std::uint32_t confirmed, LocalSeconds dialled,
                                            LocalSeconds end);

// Where the call dialled at `dialled` resumes its fax: the pages earlier calls got through.
std::uint32_t ResumeAfter(const DialState& state, LocalSeconds dialled);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_REDIAL_H_
