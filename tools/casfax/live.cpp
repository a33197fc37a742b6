// Reading the manager's live state through its control functions, and showing it.
#include "tools/casfax/live.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/casfax/formats.h"
#include "tools/casfax/queues.h"

namespace casfax::tool {
namespace {

// Text of a fixed-size field: up to its first NUL, or all `length` bytes when the field is full
// and has none. The range is not checked against N, so the caller must keep offset + length within
// the block.
template <std::size_t N>
std::string BlockText(const std::array<std::byte, N>& block, std::size_t offset,
                      std::size_t length) {
  const auto* start = reinterpret_cast<const char*>(block.data() + offset);
  const void* nul = std::memchr(start, '\0', length);
  return std::string(start, nul != nullptr ? static_cast<const char*>(nul) - start : length);
}

// The "current" member of StateJson: JSON null while the line is idle, otherwise the event's
// progress. `line_owned` only affects the wording of status_text; the numeric status is passed on
// as it is.
Json CurrentJson(const std::optional<CurrentEvent>& current, bool line_owned) {
  if (!current) return nullptr;
  const ControlRecord& control = current->control;
  return {
      {"handle", current->handle},
      {"status", Packed(control.EventStatus)},
      {"status_text", LiveStatusWords(control.EventStatus, line_owned)},
      {"number", TerminatedText(control.Phone)},
      {"pages_total", Packed(control.TotalPages)},
      {"pages_sent", Packed(control.PagesSent)},
      {"connect_seconds", ConnectSeconds(control)},
      {"file", TerminatedText(current->file.QFileName)},
      {"file_bytes_sent", Packed(current->file.BytesSent)},
      {"file_size", Packed(current->file.FileSize)},
  };
}

}  // namespace

// A dialled status means a call under way only when some process owns the line. Without an owner
// the event is still waiting for one, so the plain status words would mislead.
std::string LiveStatusWords(SHORT status, bool line_owned) {
  if (status == protocol::kStatusDialled && !line_owned) return std::string(kWaitsForOwner);
  return StatusWords(status);
}

// Gives two dial failures short everyday words and leaves every other code to DescribeCasError.
std::string DialFailureWords(SHORT failure) {
  switch (failure) {
    case static_cast<SHORT>(CasError::TooManyDialRetries):
      return "busy";
    case static_cast<SHORT>(CasError::CannotGetThrough):
      return "no answer";
    default:
      return std::string(DescribeCasError(failure));
  }
}

// Returns nullopt for an idle line, which is an ordinary answer here and not an error. The idle
// test therefore has to come before the CheckCas calls, which would otherwise be handed the same
// code as a failure.
std::optional<CurrentEvent> ReadCurrentEvent() {
  std::array<std::byte, protocol::kStatusAreaSize> area{};
  // An idle line answers "bad event handle", in BX beside AX = 0 or in AX itself.
  constexpr auto kIdle = static_cast<SHORT>(CasError::BadEventHandle);
  const SHORT result = FAXCURRENTEVENT(area);
  // BX carries the event's handle beside the result in AX. It is copied at once, before another
  // call to the manager can replace the registers.
  const auto handle = static_cast<SHORT>(REGISTERS.BX);
  // BX is consulted only when the call itself succeeded; after any other negative result it says
  // nothing about idleness, and the code goes on to CheckCas.
  if (result == kIdle || (result >= 0 && handle == kIdle)) return std::nullopt;
  CheckCas("reading the event in progress", result);
  CheckCas("reading the event in progress", handle);
  CurrentEvent current;
  current.handle = handle;
  // The area holds the control header first and the record of the current file directly behind it.
  // Copying the bytes avoids reading the structures in place from a byte array, which need not be
  // aligned for them.
  std::memcpy(&current.control, area.data(), kControlHeaderSize);
  std::memcpy(&current.file, area.data() + kControlHeaderSize, sizeof current.file);
  return current;
}

// Overlays the live status, counters and connect time on a control record the caller already has.
// This happens only when the event in progress is the one asked for; otherwise `control` stays
// untouched and the result is false. Fields such as the phone number keep the caller's values.
bool ApplyLiveProgress(SHORT handle, const std::optional<CurrentEvent>& current,
                       ControlRecord& control) {
  if (!current || current->handle != handle) return false;
  const ControlRecord& live = current->control;
  control.EventStatus = live.EventStatus;
  control.TotalPages = live.TotalPages;
  control.PagesSent = live.PagesSent;
  control.FilesSent = live.FilesSent;
  control.ErrorCount = live.ErrorCount;
  control.ConnectHour = live.ConnectHour;
  control.ConnectMin = live.ConnectMin;
  control.ConnectSec = live.ConnectSec;
  return true;
}

// Gathers everything StateJson and PrintState show, so that neither has to call the manager. With
// no manager installed it returns at once, and the other fields must not be read as facts. The
// readings are separate calls, so the line may move on between them.
ManagerState ReadManagerState(Session& session) {
  ManagerState state;
  state.installed = FAXINSTALLED() == 1;
  if (!state.installed) return state;
  for (BYTE queue : {kTaskQueue, kReceiveQueue, kLogQueue}) {
    // One call answers in three places: the change count as its result, the number of events in BX
    // and the number of files in CX. The registers have to be read before the next queue is asked.
    const LONG changes = FAXQSTATUS(queue);
    CheckCas("reading the status of " + QueuePhrase(queue), changes);
    state.queues[queue] = {changes, static_cast<SHORT>(REGISTERS.BX),
                           static_cast<SHORT>(REGISTERS.CX)};
  }
  // The running totals are a later addition to the interface; a manager may not keep them.
  if (FAXQSTATUS(3) >= 0) {
    // AX is the count of successful sends and BX of unsuccessful ones, in the order both output
    // functions index them. A negative answer leaves the optional empty, so the totals are left
    // out and not shown as zeros.
    state.send_totals = {{static_cast<SHORT>(REGISTERS.AX), static_cast<SHORT>(REGISTERS.BX)}};
  }
  if (FAXQSTATUS(4) >= 0) {
    // The order here is file transfers first, then faxes.
    state.receive_totals = {{static_cast<SHORT>(REGISTERS.AX), static_cast<SHORT>(REGISTERS.BX)}};
  }
  // The result is kept as the number of rings; StateJson and PrintState take anything not above 0
  // as answering switched off.
  state.answer_rings = FAXRECSTATE(0);
  CheckReplyAx("reading the receive state");

  std::array<std::byte, protocol::kExternalDataSize> edb{};
  CheckCas("reading the manager's data block", FAXGETEDB(edb));
  state.version_major = std::to_integer<int>(edb[0]);
  state.version_minor = std::to_integer<int>(edb[1]);
  // The sender field ends exactly where the next one begins (0x60 + 32 = 0x80), so the length
  // limit keeps a full, unterminated name from running into the CSID.
  state.sender = BlockText(edb, 0x60, 32);
  state.csid = BlockText(edb, 0x80, 21);
  state.number = session.manager().station().number;

  CheckCas("reading the hardware status", FAXGETHWSTAT(state.hardware));
  state.current = ReadCurrentEvent();
  // Whether a process owns the line decides how a dialled event is worded, in the JSON as well as
  // in the printed text.
  state.serve_pid = ServeOwner(session.manager().state_folder());
  return state;
}

// Without a manager the object holds only "installed": false, so clients must test that first.
// Otherwise "sends" and "receives" are missing when the manager keeps no totals, while "current"
// and the serve pid are always present and may be null.
Json StateJson(const ManagerState& state) {
  Json json = {{"installed", state.installed}};
  if (!state.installed) return json;
  Json queues = Json::object();
  for (BYTE queue : {kTaskQueue, kReceiveQueue, kLogQueue}) {
    const QueueCounts& counts = state.queues[queue];
    queues[std::string(QueueName(queue))] = {
        {"events", counts.events}, {"files", counts.files}, {"changes", counts.changes}};
  }
  json["queues"] = queues;
  if (state.send_totals) {
    json["sends"] = {{"successful", (*state.send_totals)[0]},
                     {"unsuccessful", (*state.send_totals)[1]}};
  }
  if (state.receive_totals) {
    json["receives"] = {{"file_transfers", (*state.receive_totals)[0]},
                        {"faxes", (*state.receive_totals)[1]}};
  }
  json["answer"] = {{"on", state.answer_rings > 0}, {"rings", state.answer_rings}};
  json["station"] = {{"csid", state.csid}, {"number", state.number}, {"sender", state.sender}};
  json["cas_version"] =
      std::to_string(state.version_major) + "." + std::to_string(state.version_minor);
  Json hardware = Json::object();
  // Each fact brings its own small object, merged into one. Two facts with the same key would
  // overwrite each other, so keys must stay distinct across DescribeHardware.
  for (const HardwareFact& fact : DescribeHardware(state.hardware)) hardware.update(fact.json);
  json["hardware"] = hardware;
  json["current"] = CurrentJson(state.current, state.serve_pid.has_value());
  json["serve"] = {{"running", state.serve_pid.has_value()},
                   {"pid", state.serve_pid ? Json(*state.serve_pid) : Json(nullptr)}};
  return json;
}

// Prints the same state as StateJson for people. Station, sender and phone texts go through
// Printable before they reach the terminal.
void PrintState(const ManagerState& state) {
  if (!state.installed) {
    std::cout << "No fax manager is installed.\n";
    return;
  }
  const auto line = [](std::string_view label, const std::string& value) {
    PrintField(label, value, 22);
  };
  std::cout << "Fax manager installed, CAS " << state.version_major << "." << state.version_minor
            << "\n";
  line("station", Printable(state.csid) + ", number " + Printable(state.number));
  if (!state.sender.empty()) line("sender", Printable(state.sender));
  line("answering", state.answer_rings > 0 ? "on, after " + std::to_string(state.answer_rings) +
                                                 (state.answer_rings == 1 ? " ring" : " rings")
                                           : std::string("off"));
  line("tasks", std::to_string(state.queues[kTaskQueue].events) + " waiting or in progress");
  line("serve", state.serve_pid
                    ? "running (pid " + std::to_string(*state.serve_pid) + "): faxes go out on time"
                    : std::string("not running: the line moves only while a casfax command runs"));
  const auto count = [](LONG n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  line("received", count(state.queues[kReceiveQueue].events, "fax", "faxes") + ", " +
                       count(state.queues[kReceiveQueue].files, "file", "files"));
  line("log", std::to_string(state.queues[kLogQueue].events) + " finished");
  if (state.send_totals) {
    line("sent since start", std::to_string((*state.send_totals)[0]) + " successful, " +
                                 std::to_string((*state.send_totals)[1]) + " unsuccessful");
  }
  if (state.receive_totals) {
    line("received since start",
         count((*state.receive_totals)[1], "fax", "faxes") + ", " +
             count((*state.receive_totals)[0], "file transfer", "file transfers"));
  }
  if (state.current) {
    const ControlRecord& control = state.current->control;
    const std::string event = "event " + std::to_string(state.current->handle) + " to " +
                              Printable(TerminatedText(control.Phone)) + ", ";
    // The same test as in LiveStatusWords, written out here because this case also names the
    // commands that make the call and leaves out the page count.
    if (!state.serve_pid && control.EventStatus == protocol::kStatusDialled) {
      line("in progress", event + std::string(kWaitsForOwner) +
                              " ('casfax serve' or 'casfax watch' makes the call)");
    } else {
      line("in progress", event + StatusWords(control.EventStatus) + ", page " +
                              std::to_string(control.PagesSent) + " of " +
                              std::to_string(control.TotalPages));
    }
  } else {
    line("in progress", "nothing, the line is idle");
  }
  std::cout << "Hardware:\n";
  for (const HardwareFact& fact : DescribeHardware(state.hardware)) line(fact.label, fact.text);
}

// The simulated board's layout 'S' (doc/hardware-status.md); any other board's block is shown
// raw.
std::vector<HardwareFact> DescribeHardware(
    const std::array<std::byte, protocol::kHardwareStatusSize>& block) {
  const auto byte = [&](std::size_t at) { return std::to_integer<unsigned>(block[at]); };
  // Numbers are stored low byte first: bytes 40h 01h give 0140h, which is 320. A dword is built
  // from two such words, the low one first.
  const auto word = [&](std::size_t at) { return byte(at) | byte(at + 1) << 8; };
  const auto dword = [&](std::size_t at) { return word(at) | word(at + 2) << 16; };
  // The offsets used below hold only for layout 'S', so this check must come before any of them is
  // interpreted.
  if (byte(0x14) != 'S') {
    std::string hex;
    // Shows the first 32 bytes as 64 hex digits; the buffer takes two digits and the terminating
    // NUL for each byte.
    for (std::size_t i = 0; i < 32; ++i) {
      char text[4];
      std::snprintf(text, sizeof text, "%02X", byte(i));
      hex += text;
    }
    return {{"layout", "unknown", {{"layout", "unknown"}}}, {"raw", hex, {{"raw", hex}}}};
  }
  // Indexed by the low three bits of byte 1, so the table needs exactly eight entries. A value of
  // 0Bh, for example, gives 3, "sending".
  static constexpr const char* kLineStates[] = {"idle",         "dialling",     "answering",
                                                "sending",      "receiving",    "pre-message",
                                                "post-message", "disconnecting"};
  const unsigned flags = byte(0x00);
  const bool busy = (flags & 0x80) != 0;
  const bool answering = (flags & 0x20) != 0;
  const bool testing = (flags & 0x10) != 0;
  // The texts at 0x16, 0x2B and 0x40 are 21 bytes each, and each of the first two ends where the
  // next begins, so BlockText's limit matters when one has no NUL.
  const std::string board_id = Printable(BlockText(block, 0x16, 21));
  const std::string board_number = Printable(BlockText(block, 0x40, 21));
  // Each fact pairs a label and text for PrintState with the JSON for StateJson, so a new fact
  // shows up in both. The speed is stored in hundreds: 144 becomes 14400 bps. The JSON reports 0
  // rings while answering is off, whatever the ring byte holds.
  std::vector<HardwareFact> facts = {
      {"line", kLineStates[byte(0x01) & 7], {{"line", kLineStates[byte(0x01) & 7]}}},
      {"busy", busy ? "yes" : "no", {{"busy", busy}}},
      {"answering",
       answering
           ? "on, after " + std::to_string(byte(0x02)) + (byte(0x02) == 1 ? " ring" : " rings")
           : std::string("off"),
       {{"answering", answering}, {"answer_rings", answering ? byte(0x02) : 0u}}},
      {"self-test", testing ? "running" : "not running", {{"self_test_running", testing}}},
      {"speed", std::to_string(word(0x12) * 100) + " bps", {{"speed_bps", word(0x12) * 100}}},
      {"tasks waiting", std::to_string(word(0x10)), {{"tasks_waiting", word(0x10)}}},
      {"board id", board_id, {{"board_id", board_id}}},
      {"board number", board_number, {{"board_number", board_number}}},
  };
  // These facts describe a call, so they are added only while the board is busy; at other times
  // their keys are missing from the JSON.
  if (busy) {
    facts.push_back({"event", std::to_string(word(0x04)), {{"event", word(0x04)}}});
    facts.push_back({"page",
                     std::to_string(word(0x06)) + " of " + std::to_string(word(0x08)),
                     {{"page", word(0x06)}, {"pages_total", word(0x08)}}});
    facts.push_back(
        {"file bytes sent", std::to_string(dword(0x0C)), {{"file_bytes_sent", dword(0x0C)}}});
    // A set bit means standard resolution and a clear one means fine.
    const char* resolution = flags & 0x02 ? "standard" : "fine";
    facts.push_back({"resolution", resolution, {{"resolution", resolution}}});
    facts.push_back({"line errors", std::to_string(word(0x0A)), {{"line_errors", word(0x0A)}}});
    if (const std::string remote = Printable(BlockText(block, 0x2B, 21)); !remote.empty()) {
      facts.push_back({"remote", remote, {{"remote", remote}}});
    }
  }
  return facts;
}

// Keeps the low 16 bits, so a negative result is not printed with its sign extension: -32766 gives
// "8002h", not "FFFF8002h".
std::string DescribeDiagnostics(LONG result) {
  char text[48];
  std::snprintf(text, sizeof text, "board failure bits %04Xh",
                static_cast<unsigned>(result) & 0xFFFFu);
  return text;
}

// Prefers the call report's length, rounded to the nearest second (59.6 becomes 60), and falls
// back on the connect time in the control record when there is no report.
LONG CallSeconds(const ControlRecord& control, const std::optional<manager::CallReport>& report) {
  if (report) return static_cast<LONG>(std::lround(report->call_seconds));
  return ConnectSeconds(control);
}

// Hours are not padded and do not wrap at a day: 3725 gives "1:02:05" and 90000 gives "25:00:00".
std::string FormatDuration(LONG seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

}  // namespace casfax::tool
