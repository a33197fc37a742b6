// Pure conversions of the casfax tool: decoding the control files a manager hands out, laying a
// person's cover text out in the 80-column cover form and reading it back, reading the --at
// schedule, and putting statuses, dates and codes into words. Nothing here calls the manager, so
// the test program includes this header directly.
#ifndef CASFAX_TOOLS_CASFAX_FORMATS_H_
#define CASFAX_TOOLS_CASFAX_FORMATS_H_

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_protocol.h"

namespace casfax::tool {

// The protocol's words (casfax_protocol.h) the tool's sources use by name.
using protocol::kControlHeaderSize;
using protocol::kLogQueue;
using protocol::kReceiveQueue;
using protocol::kTaskQueue;
using protocol::TerminatedText;

// A failure the tool reports to its user: "casfax: <message>" on stderr and a non-zero exit.
class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string& message, int exit_code = 1)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// Bad command-line input: reported with the command's usage line.
class UsageError : public ToolError {
 public:
  explicit UsageError(const std::string& message) : ToolError(message, 2) {}
};

// ---------------------------------------------------------------------------------------------
// Codes and statuses in words.

// A CAS error code as people write it: the positive code in four hex digits, "0281h".
inline std::string CasCode(LONG negative) {
  char text[16];
  std::snprintf(text, sizeof text, "%04Xh", static_cast<unsigned>(-negative) & 0xFFFFu);
  return text;
}

// "bad phone number (CAS error 0281h)"
inline std::string DescribeFailure(LONG code) {
  // The DOS error a full disk or a file-size limit comes back as, which its class alone hides.
  if (code == -(0x0300 | host::kDosDiskFull)) {
    return "the disk is full or a file-size limit was reached (CAS error " + CasCode(code) + ")";
  }
  return std::string(DescribeCasError(code)) + " (CAS error " + CasCode(code) + ")";
}

// Event status words for the values a manager defines; a negative status is the error the event
// ended with.
inline std::string StatusWords(SHORT status) {
  switch (status) {
    case protocol::kStatusDone:
      return "completed";
    case protocol::kStatusWaiting:
      return "waiting";
    case protocol::kStatusDialled:
      return "dialling";
    case protocol::kStatusSending:
      return "sending";
    case protocol::kStatusReceiving:
      return "receiving";
    case protocol::kStatusAborted:
      return "aborted";
    default:
      break;
  }
  if (status < 0) return "failed: " + DescribeFailure(status);
  char text[24];
  std::snprintf(text, sizeof text, "status %04Xh", static_cast<unsigned>(status));
  return text;
}

// The filter a --status word asks for: an exact status the manager filters on, or "any failure",
// which only the tool can filter (the manager matches one code at a time).
struct StatusFilter {
  LONG manager = 0xFFFF;  // what FAXFINDFIRST receives
  bool failed_only = false;
};

inline StatusFilter ParseStatusFilter(std::string_view text) {
  static constexpr std::string_view kWords[] = {"completed", "waiting",   "dialling",
                                                "sending",   "receiving", "aborted"};
  for (std::size_t i = 0; i < std::size(kWords); ++i) {
    if (text == kWords[i]) return {static_cast<LONG>(i), false};
  }
  if (text == "done") return {0, false};
  if (text == "dialing") return {2, false};
  if (text == "any") return {};
  if (text == "failed") return {0xFFFF, true};
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return {text[0] - '0', false};
  // A CAS error code, "0285h": the events that failed with exactly that error.
  if (text.size() >= 2 && (text.back() == 'h' || text.back() == 'H')) {
    const std::string_view digits = text.substr(0, text.size() - 1);
    LONG code = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
    if (error == std::errc{} && end == digits.data() + digits.size() && code > 0 &&
        code <= 0x7FFF) {
      return {-code, false};
    }
  }
  throw UsageError("unknown status '" + std::string(text) +
                   "': use completed, waiting, dialling, sending, receiving, aborted, failed, "
                   "or an error code such as 0285h");
}

// Printable form of a text that came from a file or a remote station: control characters would
// otherwise reach the user's terminal as commands.
inline std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return out;
}

// A packed record field by value. Binding a reference to one (as JSON initialisers and std::min
// do) would name a misaligned object.
template <typename T>
constexpr T Packed(T value) {
  return value;
}

// How long an event has been, or was, connected.
inline LONG ConnectSeconds(const ControlRecord& control) {
  return control.ConnectHour * 3600 + control.ConnectMin * 60 + control.ConnectSec;
}

// ---------------------------------------------------------------------------------------------
// Dates and schedules.

// "2024-03-15" for a date number.
inline std::string FormatDate(LONG date) {
  const LONG year = host::YearOf(date);
  const LONG month = host::MonthOf(date);
  const LONG day = host::DayOf(date);
  if (year < 0 || year > 9999 || month < 0 || month > 99 || day < 0 || day > 99) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day));
    return text;
  }
  // Digit by digit: a list prints thousands of dates.
  std::string text = "0000-00-00";
  const LONG fields[] = {year / 100, year % 100, month, day};
  const std::size_t at[] = {0, 2, 5, 8};
  for (std::size_t i = 0; i < 4; ++i) {
    text[at[i]] = static_cast<char>('0' + fields[i] / 10);
    text[at[i] + 1] = static_cast<char>('0' + fields[i] % 10);
  }
  return text;
}

struct Schedule {
  LONG date = 0;  // date number
  LONG time = 0;  // time number
};

// Reads "YYYY-MM-DD HH:MM" (seconds may follow as ":SS") as a local date and time. Years are
// those a packed DOS date can hold, 1980 to 2107.
inline Schedule ParseSchedule(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return UsageError("bad time '" + std::string(text) + "': " + std::string(why) +
                      " (expected \"YYYY-MM-DD HH:MM\")");
  };
  const auto number = [&](std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) throw bad("too short");
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (text[i] < '0' || text[i] > '9') throw bad("not a number where digits belong");
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  if (text.size() != 16 && text.size() != 19) throw bad("wrong length");
  if (text[4] != '-' || text[7] != '-' || (text[10] != ' ' && text[10] != 'T') || text[13] != ':' ||
      (text.size() == 19 && text[16] != ':')) {
    throw bad("wrong separators");
  }
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2);
  const int second = text.size() == 19 ? number(17, 2) : 0;
  if (year < 1980 || year > 2107) throw bad("year outside 1980-2107");
  if (month < 1 || month > 12) throw bad("no such month");
  const LONG date = host::DateOf(month, day, year);
  if (day < 1 || host::DayOf(date) != day || host::MonthOf(date) != month) {
    throw bad("no such day");
  }
  if (hour > 23 || minute > 59 || second > 59) throw bad("no such time of day");
  return {date, hour * 3600 + minute * 60 + second};
}

// A schedule as one count of local seconds, date number * 86400 + time number: the form the
// manager's clock gives the moment it reads.
inline std::int64_t MomentOf(const Schedule& when) {
  return std::int64_t{when.date} * 86400 + when.time;
}

// The latest moment a packed DOS date and time can hold: 2107-12-31 23:59:58.
inline Schedule LastMoment() { return {host::DateOf(12, 31, 2107), 86398}; }

// The pieces of ParseWhen. Each names the whole `text` the user gave in its refusal.
namespace when_text {

inline UsageError Bad(std::string_view text, std::string_view why) {
  return UsageError("bad time '" + std::string(text) + "': " + std::string(why) +
                    " (use \"HH:MM\", \"tomorrow HH:MM\", \"now + 30 minutes\" or "
                    "\"YYYY-MM-DD HH:MM\")");
}

inline std::string_view Trim(std::string_view part) {
  while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
  while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
  return part;
}

// The moment as a schedule, refused outside the years a packed DOS date holds.
inline Schedule InRange(std::string_view text, std::int64_t moment) {
  const LONG date = static_cast<LONG>(moment / 86400);
  if (moment < 0 || host::YearOf(date) < 1980 || host::YearOf(date) > 2107) {
    throw Bad(text, "outside the years 1980-2107");
  }
  return Schedule{date, static_cast<LONG>(moment % 86400)};
}

// "HH:MM" or "HH:MM:SS" on the day `day` (a date number).
inline Schedule TimeOn(std::string_view text, std::string_view clock, std::int64_t day) {
  const bool seconds = clock.size() == 8;
  if ((clock.size() != 5 && !seconds) || clock[2] != ':' || (seconds && clock[5] != ':')) {
    throw Bad(text, "expected HH:MM");
  }
  int fields[3] = {0, 0, 0};
  for (std::size_t i = 0; i < (seconds ? 3u : 2u); ++i) {
    const char high = clock[i * 3], low = clock[i * 3 + 1];
    if (high < '0' || high > '9' || low < '0' || low > '9') throw Bad(text, "expected HH:MM");
    fields[i] = (high - '0') * 10 + (low - '0');
  }
  if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59) throw Bad(text, "no such time of day");
  return InRange(text, day * 86400 + fields[0] * 3600 + fields[1] * 60 + fields[2]);
}

// The seconds in one UNIT of "now + N UNIT" (the plural too); 0 for no unit of time.
inline std::int64_t UnitSeconds(std::string_view unit) {
  if (unit.size() > 1 && unit.back() == 's') unit.remove_suffix(1);
  if (unit == "second") return 1;
  if (unit == "minute") return 60;
  if (unit == "hour") return 3600;
  if (unit == "day") return 86400;
  return 0;
}

// What follows "now": nothing, or "+ N UNIT".
inline Schedule FromNow(std::string_view text, std::string_view rest, std::int64_t now) {
  if (rest.empty()) return InRange(text, now);
  if (rest.front() != '+') throw Bad(text, "expected \"now + N UNIT\"");
  rest = Trim(rest.substr(1));
  std::int64_t count = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), count);
  if (error != std::errc{} || end == rest.data() || count < 0 || count > 100000000) {
    throw Bad(text, "expected a number after '+'");
  }
  const std::int64_t scale =
      UnitSeconds(Trim(rest.substr(static_cast<std::size_t>(end - rest.data()))));
  if (scale == 0) throw Bad(text, "the unit is seconds, minutes, hours or days");
  return InRange(text, now + count * scale);
}

}  // namespace when_text

// Reads a time to send at, as people write one: the full "YYYY-MM-DD HH:MM[:SS]",
// "HH:MM[:SS]" (today), "tomorrow HH:MM[:SS]", "now", or "now + N UNIT" with UNIT one of
// seconds, minutes, hours or days (or the singular). `now` is the moment the relative forms
// count from (MomentOf). Throws UsageError for anything else, and for a moment outside the
// years 1980-2107.
inline Schedule ParseWhen(std::string_view text, std::int64_t now) {
  const std::string_view whole = when_text::Trim(text);
  const std::int64_t today = now / 86400;
  if (whole.size() >= 16 && whole[4] == '-') return ParseSchedule(whole);
  if (whole.rfind("tomorrow", 0) == 0)
    return when_text::TimeOn(text, when_text::Trim(whole.substr(8)), today + 1);
  if (whole.rfind("now", 0) == 0)
    return when_text::FromNow(text, when_text::Trim(whole.substr(3)), now);
  if (!whole.empty() && whole.front() >= '0' && whole.front() <= '9') {
    return when_text::TimeOn(text, whole, today);
  }
  throw when_text::Bad(text, "not a time");
}

// ---------------------------------------------------------------------------------------------
// Display width. Terminals give most characters one column, East Asian wide and fullwidth
// characters two, and combining marks none; the tables are aligned by these columns rather
// than by bytes, without depending on the user's locale. Bytes that are not UTF-8 count one
// column each, as terminals show them as one replacement character.

// The columns one code point takes.
inline int CodePointWidth(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kZero[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD},
                                    {0x0610, 0x061A}, {0x064B, 0x065F}, {0x200B, 0x200F},
                                    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}};
  static constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                                    {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                                    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
                                    {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
                                    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
                                    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  const auto in = [c](const auto& ranges) {
    return std::any_of(std::begin(ranges), std::end(ranges),
                       [c](const Range& r) { return c >= r.first && c <= r.last; });
  };
  if (in(kZero)) return 0;
  return in(kWide) ? 2 : 1;
}

// The columns a UTF-8 text takes on a terminal.
inline std::size_t DisplayWidth(std::string_view text) {
  // Most cells are plain ASCII, one column a byte.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text.size();
  }
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    bool valid = length > 0 && at + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xC0) == 0x80;
      c = c << 6 | (next & 0x3F);
    }
    if (!valid) {
      ++width;
      ++at;
      continue;
    }
    width += static_cast<std::size_t>(CodePointWidth(c));
    at += length;
  }
  return width;
}

// ---------------------------------------------------------------------------------------------
// Cover templates: a text with fields such as @TO@ that are filled in for each fax.

struct CoverField {
  std::string_view name;  // "TO", written @TO@ in a template
  std::string value;
};

// The template with each @NAME@ of a known field replaced by its value. Values are not read
// again for fields, and an @ that starts no known field stays as it is.
inline std::string FillCoverTemplate(std::string_view text, const std::vector<CoverField>& fields) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t mark = text.find('@', at);
    if (mark == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += text.substr(at, mark - at);
    const std::size_t close = text.find('@', mark + 1);
    const auto field = close == std::string_view::npos
                           ? fields.end()
                           : std::find_if(fields.begin(), fields.end(), [&](const CoverField& f) {
                               return f.name == text.substr(mark + 1, close - mark - 1);
                             });
    if (field == fields.end()) {
      out += '@';
      at = mark + 1;
    } else {
      out += field->value;
      at = close + 1;
    }
  }
  return out;
}

// The cover page used when a fax asks for one without a template of its own.
inline constexpr std::string_view kDefaultCoverTemplate =
    "FAX\n"
    "\n"
    "To:         @TO@\n"
    "Fax number: @NUMBER@\n"
    "From:       @FROM@\n"
    "Date:       @DATE@\n"
    "Pages:      @PAGES@, this cover page included\n"
    "Regarding:  @REGARDING@\n"
    "\n"
    "@MESSAGE@\n";

// ---------------------------------------------------------------------------------------------
// Cover pages. The cover form is up to 36 lines of 80 bytes of which 78 reach the fax.

inline constexpr std::size_t kCoverColumns = 78;
inline constexpr std::size_t kCoverLineBytes = 80;
inline constexpr std::size_t kCoverLines = 36;

// Lays a person's text out as cover form lines: each line of the text is wrapped at word
// boundaries to 78 columns (a longer word is split), tabs advance to the next multiple of 8 and
// other control characters become blanks. Every line is padded to 80 bytes. Throws ToolError
// when the text needs more than 36 lines.
inline std::string LayOutCover(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    for (char c : text.substr(start, end - start)) {
      if (c == '\t') {
        line.append(8 - line.size() % 8, ' ');
      } else if (c != '\r') {
        const auto byte = static_cast<unsigned char>(c);
        line.push_back(byte < 0x20 || byte == 0x7F ? ' ' : c);
      }
    }
    while (line.size() > kCoverColumns) {
      std::size_t cut = line.rfind(' ', kCoverColumns);
      if (cut == std::string::npos || cut == 0) cut = kCoverColumns;
      lines.push_back(line.substr(0, cut));
      line.erase(0, line[cut] == ' ' ? cut + 1 : cut);
    }
    lines.push_back(std::move(line));
    start = end + 1;
  }
  while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) {
    lines.pop_back();
  }
  if (lines.size() > kCoverLines) {
    throw ToolError("the cover text needs " + std::to_string(lines.size()) +
                    " lines; a cover page holds " + std::to_string(kCoverLines) + " lines of " +
                    std::to_string(kCoverColumns) + " characters");
  }
  std::string form;
  for (const std::string& line : lines) {
    form += line;
    form.append(kCoverLineBytes - line.size(), ' ');
  }
  return form;
}

// The lines of a cover text as a manager stores it (80-byte lines, CR LF between them, NUL NUL
// after the last), trailing blanks and trailing empty lines dropped, joined by newlines.
inline std::string ReadCover(std::span<const std::byte> form) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < form.size(); at += kCoverLineBytes) {
    const std::size_t length = std::min(kCoverLineBytes, form.size() - at);
    const auto* bytes = reinterpret_cast<const char*>(form.data() + at);
    std::string_view content(bytes, std::min(length, kCoverColumns));
    const std::size_t nul = content.find('\0');
    const bool last = nul != std::string_view::npos ||
                      (length == kCoverLineBytes && bytes[kCoverColumns] == '\0');
    content = content.substr(0, nul);
    const std::size_t keep = content.find_last_not_of(' ');
    lines.emplace_back(content.substr(0, keep == std::string_view::npos ? 0 : keep + 1));
    if (last) break;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i > 0 ? "\n" : "") + lines[i];
  return text;
}

// ---------------------------------------------------------------------------------------------
// Control files as a manager hands them out: the control record's 17Fh-byte header, the cover
// text, then FileCount file transfer records from FtrOffset on. The file is outside input: every
// count and offset is checked against its real size.

struct EventRecord {
  ControlRecord control{};  // header fields; CoverText stays zero, the text is in `cover`
  std::string cover;        // the cover page's lines, when CoverFlag asks for one
  std::vector<FileTransferRecord> files;
  std::string problem;  // empty, or what was wrong with the file
};

inline EventRecord DecodeControlFile(std::span<const std::byte> file) {
  EventRecord event;
  if (file.size() < kControlHeaderSize) {
    if (!file.empty()) std::memcpy(&event.control, file.data(), file.size());
    event.problem = "control file is shorter than its header";
    return event;
  }
  std::memcpy(&event.control, file.data(), kControlHeaderSize);
  const auto offset = static_cast<std::size_t>(static_cast<USHORT>(event.control.FtrOffset));
  const bool offset_fits =
      event.control.FtrOffset >= 0 && offset >= kControlHeaderSize && offset <= file.size();
  const std::size_t cover_end = offset_fits ? offset : file.size();
  if (event.control.CoverFlag == 1) {
    event.cover = ReadCover(file.subspan(kControlHeaderSize, cover_end - kControlHeaderSize));
  }
  if (!offset_fits) {
    if (event.control.FileCount > 0) event.problem = "file records lie outside the control file";
    return event;
  }
  const std::size_t wanted =
      event.control.FileCount > 0 ? static_cast<std::size_t>(event.control.FileCount) : 0;
  const std::size_t present = (file.size() - offset) / sizeof(FileTransferRecord);
  event.files.resize(std::min(wanted, present));
  if (!event.files.empty()) {
    std::memcpy(event.files.data(), file.data() + offset,
                event.files.size() * sizeof(FileTransferRecord));
  }
  if (present < wanted) {
    event.problem = "control file lists " + std::to_string(wanted) + " files but holds " +
                    std::to_string(present);
  }
  return event;
}

inline std::string FileTypeWords(BYTE type) {
  switch (type) {
    case protocol::kTypeText:
      return "text";
    case protocol::kTypePcx:
      return "PCX";
    case protocol::kTypeDcx:
      return "DCX";
    default:
      return "type " + std::to_string(type);
  }
}

inline std::string FileStatusWords(BYTE status) {
  switch (status) {
    case protocol::kFileUntouched:
      return "untouched";
    case protocol::kFileOpened:
      return "opened";
    case protocol::kFileMoved:
      return "moved";
    case protocol::kFileDeleted:
      return "deleted";
    case protocol::kFileNotReceived:
      return "not yet received";
    default:
      return "status " + std::to_string(status);
  }
}

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_FORMATS_H_
