// A call's session result as the spool keeps it (calls/HHHH.call while the call is on the line,
// data/HHHH.session with its log event): a short text of "key value" lines, so a person can read
// it. Decoding checks every field and refuses anything else.
#ifndef CASFAX_MANAGERS_EMBEDDED_SESSION_RECORD_H_
#define CASFAX_MANAGERS_EMBEDDED_SESSION_RECORD_H_

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "casfax_fax.h"

namespace casfax::manager::detail {

std::string EncodeSession(const fax::SessionResult& result);
std::optional<fax::SessionResult> DecodeSession(std::span<const std::byte> bytes);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_SESSION_RECORD_H_
