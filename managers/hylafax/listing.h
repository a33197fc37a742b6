// Reading the server's listings (sendq, doneq, recvq, status). A listing is one row per entry,
// laid out by a printf-like format the client sets (JOBFMT, RCVFMT, MDMFMT). Our formats put
// the fields in a fixed order, separated by a control character and each row closed by another,
// before the server's CR LF.
//
// The server copies text fields as they are, and a client may have put any byte but CR and LF
// into them, separators included. So fields that can hold only digits or a letter come first,
// and the text fields after them: a row whose fields do not count right still gives its key and
// every fixed field, and its text fields are then read one per listing, keyed by the row's first
// field (a job id or file name, which never holds a separator), each text as the rest of its row.
#ifndef CASFAX_MANAGERS_HYLAFAX_LISTING_H_
#define CASFAX_MANAGERS_HYLAFAX_LISTING_H_

#include <charconv>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "managers/hylafax/status.h"

namespace casfax::manager::hylafax {

inline constexpr char kFieldSeparator = '\x1f';
inline constexpr char kRowEnd = '\x1e';

// One field of a listing: its format letter, and how its text becomes part of the record
// (false: not a value this field can have).
template <typename Record>
struct Field {
  char letter;
  bool text;  // may hold any byte; listed after every fixed field
  bool (*set)(Record& record, std::string_view value);
};

// The rows of a listing, each cut at kRowEnd CR LF. Text before a row's end that is not followed
// by CR LF stays in the row (a text field may hold kRowEnd). Data after the last row end is an
// error: the server cut the listing short.
Result<std::vector<std::string_view>> SplitRows(std::string_view listing);

// The parts of a row between separators.
std::vector<std::string_view> SplitFields(std::string_view row);

// The format for the fields, in order: "%a<sep>%b...<end>".
template <typename Record>
std::string FormatFor(std::span<const Field<Record>> fields) {
  std::string format;
  for (const Field<Record>& field : fields) {
    if (!format.empty()) format += kFieldSeparator;
    format += '%';
    format += field.letter;
  }
  format += kRowEnd;
  return format;
}

// The format that lists one text field beside the key (the first field).
template <typename Record>
std::string KeyedFormatFor(const Field<Record>& key, const Field<Record>& text) {
  return std::string{'%', key.letter, kFieldSeparator, '%', text.letter, kRowEnd};
}

// Records read from a listing in the format FormatFor(fields) makes. `fields` starts with the key
// and its fixed fields come before its text fields.
template <typename Record>
struct Parsed {
  std::vector<Record> records;
  // Records whose text fields are still to be read with KeyedFormatFor, by their key.
  std::unordered_map<std::string, std::size_t> incomplete;
};

template <typename Record>
Result<Parsed<Record>> ParseListing(std::string_view listing,
                                    std::span<const Field<Record>> fields) {
  Result<std::vector<std::string_view>> rows = SplitRows(listing);
  if (!rows.ok()) return rows.status();
  std::size_t fixed = 0;
  while (fixed < fields.size() && !fields[fixed].text) ++fixed;
  Parsed<Record> parsed;
  for (std::string_view row : rows.value()) {
    std::vector<std::string_view> values = SplitFields(row);
    bool whole = values.size() == fields.size();
    if (values.size() < fixed) {
      return Status{Fault::kProtocol, 0, "a listing row with too few fields"};
    }
    Record record;
    std::size_t usable = whole ? fields.size() : fixed;
    for (std::size_t i = 0; i < usable; ++i) {
      if (!fields[i].set(record, values[i])) {
        return Status{Fault::kProtocol, 0,
                      std::string("a listing field %") + fields[i].letter + " that is no value"};
      }
    }
    if (!whole) parsed.incomplete.emplace(std::string(values[0]), parsed.records.size());
    parsed.records.push_back(std::move(record));
  }
  return parsed;
}

// Completes the incomplete records with one text field, from a listing in
// KeyedFormatFor(key, text). A record the listing does not name keeps the field empty (the entry
// left the queue between the two listings).
template <typename Record>
Status FillText(std::string_view listing, const Field<Record>& text, Parsed<Record>& parsed) {
  Result<std::vector<std::string_view>> rows = SplitRows(listing);
  if (!rows.ok()) return rows.status();
  for (std::string_view row : rows.value()) {
    std::size_t cut = row.find(kFieldSeparator);
    if (cut == std::string_view::npos) continue;
    auto found = parsed.incomplete.find(std::string(row.substr(0, cut)));
    if (found == parsed.incomplete.end()) continue;
    if (!text.set(parsed.records[found->second], row.substr(cut + 1))) {
      return Status{Fault::kProtocol, 0, "a listing text that is no value"};
    }
  }
  return Status::Ok();
}

// A decimal number that fills the whole text (no sign, no blanks).
template <typename Number>
bool ParseNumber(std::string_view text, Number& number) {
  if (text.empty() || text.front() == '-') return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace casfax::manager::hylafax

#endif  // CASFAX_MANAGERS_HYLAFAX_LISTING_H_
