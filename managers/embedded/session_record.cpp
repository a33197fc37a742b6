// The session record's text: one field a line, printable ASCII only.
#include "managers/embedded/session_record.h"

#include <charconv>
#include <cstdio>
#include <string_view>

#include "managers/embedded/codec.h"

namespace casfax::manager::detail {
namespace {

// The text of a session field kept on one line: printable ASCII only, bounded.
std::string OneLine(std::string_view text) {
  std::string out;
  // The length stays the same up to 80 characters, and each unprintable byte becomes a question
  // mark. A line feed in the far end's text therefore can't start a line that reads as another
  // field.
  for (const char c : text.substr(0, 80)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

}  // namespace

// Writes a header line and then one "key value" line per field, flags as 0 or 1. DecodeSession
// reads these keys, so a key renamed or added here must change there too.
std::string EncodeSession(const fax::SessionResult& r) {
  std::string out = "casfax-call 1\n";
  char line[160];
  auto put = [&](const char* key, double value) {
    // Seconds are kept to three decimals: 12.3456 is written as 12.346.
    std::snprintf(line, sizeof line, "%s %.3f\n", key, value);
    out += line;
  };
  auto put_int = [&](const char* key, long long value) {
    std::snprintf(line, sizeof line, "%s %lld\n", key, value);
    out += line;
  };
  put_int("stopped", r.stopped);
  put_int("completion", r.completion);
  out += "completion_text " + OneLine(r.completion_text) + "\n";
  put_int("far_completion", r.far_completion);
  put_int("answered", r.answered);
  out += "far_ident " + OneLine(r.far_ident) + "\n";
  put("connect", r.connect_seconds);
  put_int("pages_received", r.pages_received);
  put("duration", r.duration_seconds);
  put_int("bit_rate", r.bit_rate);
  put_int("ecm", r.ecm_used);
  put_int("bad_rows", r.bad_rows);
  // The key repeats, one line per page in page order, and decoding rebuilds the list from that
  // order.
  for (const double page : r.page_seconds) put("page", page);
  return out;
}

// Reads what EncodeSession wrote and gives nullopt for an unknown key, a malformed number or a
// missing required field. Optional fields that are absent keep the defaults of SessionResult.
std::optional<fax::SessionResult> DecodeSession(std::span<const std::byte> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  fax::SessionResult r;
  unsigned seen = 0;  // one bit per field that must be there
  const bool read =
      ReadKeyValues(text, "casfax-call 1", [&](std::string_view key, std::string_view value) {
        auto number = [&](auto& out) {
          const auto [p, error] = std::from_chars(value.data(), value.data() + value.size(), out);
          // The whole value must be used up, so "12x" and an empty value are refused.
          return error == std::errc{} && p == value.data() + value.size();
        };
        // The range test also refuses "nan" and "inf", which from_chars accepts for a double.
        auto seconds = [&](double& out) { return number(out) && out >= 0 && out < 1e9; };
        long long integer = 0;
        if (key == "page") {
          double page = 0;
          if (!seconds(page) || r.page_seconds.size() >= 0xFFFF) return false;
          r.page_seconds.push_back(page);
          return true;
        }
        if (key == "completion_text") {
          r.completion_text = OneLine(value);
          seen |= 1;
          return true;
        }
        if (key == "far_ident") {
          r.far_ident = OneLine(value);
          seen |= 2;
          return true;
        }
        if (key == "connect") {
          seen |= 4;
          return seconds(r.connect_seconds);
        }
        if (key == "duration") {
          seen |= 8;
          return seconds(r.duration_seconds);
        }
        // Bounds the value to what an int holds before the narrowing below.
        if (!number(integer) || integer < -0x7FFFFFFFLL || integer > 0x7FFFFFFFLL) return false;
        const int value32 = static_cast<int>(integer);
        if (key == "stopped") {
          r.stopped = value32 != 0;
        } else if (key == "completion") {
          r.completion = value32;
          seen |= 16;
        } else if (key == "far_completion") {
          r.far_completion = value32;
        } else if (key == "answered") {
          r.answered = value32 != 0;
          seen |= 32;
        } else if (key == "pages_received" && integer >= 0) {
          r.pages_received = static_cast<std::uint32_t>(integer);
        } else if (key == "bit_rate") {
          r.bit_rate = value32;
        } else if (key == "ecm") {
          r.ecm_used = value32 != 0;
        } else if (key == "bad_rows") {
          r.bad_rows = value32;
        } else {
          return false;
        }
        return true;
      });
  // 63 is all six bits: both texts, connect, duration, completion and answered.
  if (!read || seen != 63) return std::nullopt;
  return r;
}

}  // namespace casfax::manager::detail
