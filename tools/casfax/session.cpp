// Opening the fax manager for one run of the tool. The spool folder comes from the command
// line or the environment; the fast line model and the manual clock are for demonstrations,
// where a fax should take seconds and `watch` should not wait for the wall clock.
#include "tools/casfax/session.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "casfax_host.h"
#include "casfax_hylafax.h"
#include "casfax_manager.h"
#include "tools/casfax/formats.h"

namespace casfax::tool {
namespace {

namespace fs = std::filesystem;

// An unset variable and one set to nothing both come back as an empty string, so callers test only
// empty(). The value is copied because getenv's pointer may not outlive a later change to the
// environment.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A line that takes seconds: fine for watching a demonstration fax go through. The fax session
// is the same; its timeline runs five times faster on the clock.
manager::LineModel FastLine() {
  manager::LineModel line;
  line.connect_seconds = 2;
  line.retry_seconds = 2;
  line.speed = 5;
  return line;
}

// from_chars skips no spaces and takes no plus sign, and the end check refuses leftovers, so "3"
// passes while "", " 3" and "3x" do not. "-1" parses and then fails the range. `whole` is used
// only to quote the full outcome in the message.
int Count(std::string_view text, std::string_view what, const std::string& whole) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < 1 || value > 1000) {
    throw UsageError("bad outcome '" + whole + "': " + std::string(what) +
                     " must be a number from 1 to 1000");
  }
  return value;
}

// Reads "NUMBER=busy[:ATTEMPTS]", "NUMBER=no-answer", "NUMBER=hang-up:PAGE" or
// "NUMBER=incompatible". Throws UsageError otherwise.
manager::Outcome ParseOutcome(std::string_view text) {
  const std::string whole(text);
  // The first '=' splits number from kind, and an '=' at position 0 would mean an empty number.
  // "5551234=busy:3" gives the number "5551234", the name "busy" and the count "3". The number's
  // own characters are not checked here.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    throw UsageError("bad outcome '" + whole + "': expected NUMBER=KIND");
  }
  manager::Outcome outcome;
  outcome.number = std::string(text.substr(0, equals));
  const std::string_view kind = text.substr(equals + 1);
  const std::size_t colon = kind.find(':');
  const std::string_view name = kind.substr(0, colon);
  // An empty count stands for no colon as well as for nothing after it. That is why the branches
  // below can test count.empty() alone to tell whether a kind got the argument it needs or one it
  // must not have.
  const std::string_view count = colon == std::string_view::npos ? "" : kind.substr(colon + 1);
  if (name == "busy") {
    outcome.kind = manager::OutcomeKind::kBusy;
    // Without a count, attempts keeps the default that manager::Outcome gives it.
    if (!count.empty()) outcome.attempts = Count(count, "the attempts", whole);
  } else if (name == "hang-up" && !count.empty()) {
    outcome.kind = manager::OutcomeKind::kHangUpAfterPage;
    outcome.page = Count(count, "the page", whole);
  } else if (name == "no-answer" && count.empty()) {
    outcome.kind = manager::OutcomeKind::kNoAnswer;
  } else if (name == "incompatible" && count.empty()) {
    outcome.kind = manager::OutcomeKind::kRemoteIncompatible;
  } else {
    throw UsageError("bad outcome '" + whole +
                     "': use busy[:ATTEMPTS], no-answer, hang-up:PAGE or incompatible");
  }
  return outcome;
}

// The embedded manager on the spool folder, with the line model and log retention asked for.
std::unique_ptr<manager::Manager> OpenEmbedded(const GlobalOptions& global,
                                               const manager::ClockSource& clock) {
  manager::Options options;
  options.spool = ResolveSpool(global);
  // Copied before the try block because the options are moved into the manager, while the handlers
  // still need the folder's name for their messages.
  const std::string spool = options.spool.string();
  // Catches a plain file at the spool's path early, with a clearer message. A folder that does not
  // exist yet passes, and so does a path that exists() cannot examine, since the error_code
  // overload does not throw; opening the manager then decides.
  if (std::error_code error;
      fs::exists(options.spool, error) && !fs::is_directory(options.spool, error)) {
    throw ToolError("cannot use the spool folder " + spool + ": it is not a folder");
  }
  options.shared_group = global.shared;
  options.log_days = global.log_days;
  options.log_events = global.log_events;
  // Each station setting is written only when given, so an absent one leaves the manager's default
  // in place rather than blanking it.
  if (global.station_id) options.station.csid = *global.station_id;
  if (global.station_name) options.pages.station_name = *global.station_name;
  if (global.station_number) options.station.number = *global.station_number;
  if (global.header) options.pages.header = *global.header;
  if (global.fast_line) options.line = FastLine();
  for (const std::string& outcome : global.outcomes) {
    options.outcomes.push_back(ParseOutcome(outcome));
  }
  options.clock = clock;
  // A station file is read even when a line is also given: ReadStation gets both and lets the line
  // win, so the file's other settings still apply. A line alone has no settings file, so its
  // credentials can come only from the environment.
  if (global.station) {
    options.sip = ReadStation(*global.station, global.line);
  } else if (global.line) {
    options.sip = ParseSipLine(*global.line);
    options.sip->environment_credentials = !Environment("CASFAX_SIP_USER").empty();
  }
  // Set after both branches because neither parser knows the owner. On the simulated line there is
  // no sip value and owns_line has no effect.
  if (options.sip) options.sip->owner = global.owns_line;
  try {
    // The handlers below run from most to least derived: filesystem_error is a system_error, which
    // is a runtime_error. In another order the broader handler would take the exception first and
    // the failing path or the spool wording would be lost.
    return std::make_unique<manager::EmbeddedManager>(std::move(options));
  } catch (const fs::filesystem_error& error) {
    // The path from the exception is added only when it says more than the message already does,
    // for instance a file inside the spool folder.
    std::string where = error.path1().string();
    where = where.empty() || where == spool ? "" : " (" + where + ")";
    throw ToolError("cannot use the spool folder " + spool + ": " + error.code().message() + where);
  } catch (const std::system_error& error) {
    // The manager's refusals name the folder themselves.
    const std::string what = error.what();
    // A message that already begins "spool folder " gets only "cannot use the " in front, so the
    // folder is not named twice.
    if (what.starts_with("spool folder ")) throw ToolError("cannot use the " + what);
    throw ToolError("cannot use the spool folder " + spool + ": " + what);
  } catch (const std::runtime_error& error) {
    throw ToolError(std::string("cannot start the ") + error.what());  // the SIP line's refusal
  }
}

// Reads a whole unsigned decimal from 0 to max inclusive. Empty text, a sign, a space or trailing
// characters are refused, as is a value too large for unsigned, which from_chars reports as an
// error.
unsigned SettingNumber(std::string_view text, std::string_view what, unsigned max) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value > max) {
    throw UsageError(std::string(what) + " must be a number from 0 to " + std::to_string(max) +
                     ", not '" + std::string(text) + "'");
  }
  return value;
}

// Returns a view into the caller's text, so that text must outlive the result. A carriage return
// is dropped at the end only, which lets files with CRLF line ends read like the others; blank
// text becomes empty.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The HylaFAX manager on `server`. The options of the simulated line and of the spool's sharing
// have no meaning there: the server's modems and its own users decide.
std::unique_ptr<manager::Manager> OpenHylaFax(const GlobalOptions& global,
                                              const std::string& server,
                                              const manager::ClockSource& clock) {
  // The conflicting options are refused before anything is opened, instead of being ignored. A
  // clock handed in directly counts as well as --manual-clock, since OpenManager can be called
  // with one.
  if (global.manual_clock || clock) {
    throw UsageError("a HylaFAX server runs on its own clock; leave out --manual-clock");
  }
  if (global.fast_line) throw UsageError("a HylaFAX server's line is real; leave out --fast-line");
  if (!global.outcomes.empty()) {
    throw UsageError("a HylaFAX server's calls end as they end; leave out --outcome");
  }
  if (global.shared) {
    throw UsageError("who may use a HylaFAX server's jobs is the server's; leave out --shared");
  }
  if (global.line || global.station) {
    throw UsageError("a HylaFAX server's lines are its modems; leave out --line and --station");
  }
  manager::HylaFaxOptions options;
  options.server = server;
  if (global.hylafax_credentials) options.credentials = *global.hylafax_credentials;
  if (global.hylafax_modem) options.modem = *global.hylafax_modem;
  if (global.station_id) options.station.csid = *global.station_id;
  if (global.station_name) options.pages.station_name = *global.station_name;
  if (global.station_number) options.station.number = *global.station_number;
  if (global.header) options.pages.header = *global.header;
  // Only an explicit --spool reaches ResolveSpool here, so CASFAX_SPOOL does not move a HylaFAX
  // server's state.
  if (global.spool) {
    options.state = ResolveSpool(global);
  } else {
    // A folder per server, beside the embedded manager's default spool.
    std::string name;
    // The port is part of the name: "fax1:4559" becomes "fax1_4559", one folder name with no
    // separators in it. The cast is needed because isalnum is undefined for negative char values.
    for (const char c : server) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    fs::path base = Environment("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is passed over in favour of HOME, the same rule as in
    // ResolveSpool.
    if (base.empty() || !base.is_absolute()) {
      const fs::path home = Environment("HOME");
      if (home.empty()) throw ToolError("no state folder: give --spool DIR");
      base = home / ".local" / "state";
    }
    options.state = base / "casfax-hylafax" / name;
  }
  try {
    return std::make_unique<manager::HylaFaxManager>(std::move(options));
  } catch (const std::invalid_argument& error) {
    // The manager's invalid_argument is taken as a bad option and becomes a UsageError; system
    // errors are about the state folder and become a ToolError.
    throw UsageError(std::string("--hylafax: ") + error.what());
  } catch (const std::system_error& error) {
    throw ToolError(std::string("cannot use the state folder: ") + error.what());
  }
}

}  // namespace

// Consumes the text from the left: scheme, user up to '@', address, port. "sip:fax@HOST:5070"
// gives user "fax", address "HOST" and port 5070. Parts that are left out keep the defaults of
// SipLineOptions. The address is only checked for being present, not for being numeric.
manager::SipLineOptions ParseSipLine(std::string_view text) {
  const std::string whole(text);
  if (!text.starts_with("sip:")) throw UsageError("bad line '" + whole + "': expected sip:...");
  text.remove_prefix(4);
  manager::SipLineOptions sip;
  // Once there is an '@', a user is required: "sip:@HOST" is refused, while "sip:HOST" simply has
  // none.
  if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
    sip.user = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
    const bool plain =
        !sip.user.empty() && sip.user.find_first_not_of(
                                 "0123456789abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ+-_.") == std::string::npos;
    if (!plain) throw UsageError("bad line '" + whole + "': the user is letters, digits, + - _ .");
  }
  std::string_view port;
  // An IPv6 address contains colons itself, so the brackets mark where it ends and the port's
  // colon begins. After the ']' only a colon or the end of the text is accepted.
  if (text.starts_with("[")) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) throw UsageError("bad line '" + whole + "': no ']'");
    sip.address = std::string(text.substr(1, close - 1));
    text.remove_prefix(close + 1);
    if (text.starts_with(":"))
      port = text.substr(1);
    else if (!text.empty())
      throw UsageError("bad line '" + whole + "': text after the address");
  } else {
    // Splits at the first colon, so an IPv6 address without brackets ends up with no address or
    // with a port that is not a number, and is refused either way.
    const std::size_t colon = text.find(':');
    sip.address = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
  }
  if (sip.address.empty()) throw UsageError("bad line '" + whole + "': no address");
  // The ends_with test catches "sip:HOST:", where the port is empty. It goes to SettingNumber,
  // which refuses it; otherwise the default port would be used without a word.
  if (!port.empty() || text.ends_with(":")) {
    // The limit of 65535 is what makes the narrowing to 16 bits lossless.
    sip.port = static_cast<std::uint16_t>(SettingNumber(port, "the line's port", 65535));
  }
  return sip;
}

// Collects the whole file into a map first, then takes out each known key in turn; whatever
// remains at the end is unknown. A new setting therefore needs its own take() call, or files that
// use it are refused.
manager::SipLineOptions ReadStation(const fs::path& file, const std::optional<std::string>& line) {
  std::ifstream in(file);
  if (!in) throw UsageError("cannot read the station file " + file.string());
  std::map<std::string, std::string> settings;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    // The comment is cut off before trimming, so a line holding only a comment counts as blank. It
    // also means a value cannot contain '#'.
    const std::string_view row = Trimmed(std::string_view(text).substr(0, text.find('#')));
    if (row.empty()) continue;
    // Only the first '=' separates, so a value may contain more of them.
    const std::size_t equals = row.find('=');
    if (equals == std::string_view::npos) {
      throw UsageError(file.string() + ":" + std::to_string(number) + ": expected key = value");
    }
    // When a key appears twice, the later line replaces the earlier one.
    settings[std::string(Trimmed(row.substr(0, equals)))] =
        std::string(Trimmed(row.substr(equals + 1)));
  }
  // Returns a setting and removes it from the map; the removal is what the unknown-setting check
  // at the end relies on.
  const auto take = [&](const char* key) -> std::optional<std::string> {
    const auto found = settings.find(key);
    if (found == settings.end()) return std::nullopt;
    std::string value = found->second;
    settings.erase(found);
    return value;
  };
  // Taken even when the caller's line wins, because a "line" left in the map would be reported as
  // an unknown setting.
  const std::optional<std::string> named = take("line");
  if (!line && !named) throw UsageError(file.string() + ": no line = sip:...");
  manager::SipLineOptions sip = ParseSipLine(line ? *line : *named);
  if (auto domain = take("domain")) sip.domain = *domain;
  if (auto proxy = take("proxy")) sip.outbound_proxy = *proxy;
  if (auto registrar = take("registrar")) sip.registrar = *registrar;
  if (auto seconds = take("registration-seconds")) {
    sip.registration_seconds = SettingNumber(*seconds, "registration-seconds", 86400);
  }
  if (auto credentials = take("credentials")) {
    // A relative credentials path is read from the station file's own folder, not the working
    // folder. An absolute one replaces that folder, as the path operator / does.
    sip.credentials_file = fs::absolute(file).parent_path() / *credentials;
  } else {
    sip.environment_credentials = !Environment("CASFAX_SIP_USER").empty();
  }
  if (auto unpaced = take("unpaced")) {
    if (*unpaced != "yes" && *unpaced != "no") {
      throw UsageError(file.string() + ": unpaced is yes or no");
    }
    sip.unpaced = *unpaced == "yes";
  }
  if (auto seconds = take("dial-seconds")) {
    sip.dial_seconds = SettingNumber(*seconds, "dial-seconds", 3600);
  }
  if (auto ring = take("ring-ms")) sip.ring_milliseconds = SettingNumber(*ring, "ring-ms", 60000);
  // The map is sorted, so with several unknown settings the alphabetically first is named, not the
  // first in the file.
  if (!settings.empty()) {
    throw UsageError(file.string() + ": unknown setting '" + settings.begin()->first + "'");
  }
  return sip;
}

// An empty --hylafax is an error, but an empty CASFAX_HYLAFAX counts as unset. The option is
// looked at first, so it overrides the environment.
std::optional<std::string> HylaFaxServer(const GlobalOptions& options) {
  if (options.hylafax) {
    if (options.hylafax->empty()) throw UsageError("--hylafax needs HOST[:PORT]");
    return *options.hylafax;
  }
  if (std::string server = Environment("CASFAX_HYLAFAX"); !server.empty()) return server;
  return std::nullopt;
}

// Parses and drops the result, so an outcome accepted here is accepted by the same rules when the
// embedded manager is opened.
void CheckOutcome(std::string_view text) { ParseOutcome(text); }

// Only chooses a path; it neither creates the folder nor checks that it exists.
std::filesystem::path ResolveSpool(const GlobalOptions& options) {
  if (options.spool) {
    if (options.spool->empty()) throw UsageError("--spool needs a folder");
    return *options.spool;
  }
  // Unlike XDG_STATE_HOME, a relative folder is accepted here and in --spool, and is returned as
  // given.
  if (std::string spool = Environment("CASFAX_SPOOL"); !spool.empty()) return spool;
  // A relative XDG_STATE_HOME is invalid and ignored, as the base directory rules ask.
  if (std::filesystem::path state = Environment("XDG_STATE_HOME");
      !state.empty() && state.is_absolute()) {
    return state / "casfax";
  }
  if (std::filesystem::path home = Environment("HOME"); !home.empty()) {
    return home / ".local" / "state" / "casfax";
  }
  throw ToolError("no spool folder: give --spool DIR or set CASFAX_SPOOL");
}

std::unique_ptr<manager::Manager> OpenManager(const GlobalOptions& options,
                                              const manager::ClockSource& clock) {
  if (const std::optional<std::string> server = HylaFaxServer(options)) {
    return OpenHylaFax(options, *server, clock);
  }
  return OpenEmbedded(options, clock);
}

Session::Session(const GlobalOptions& global) {
  // The manual clock starts at the present wall time and must exist before the manager, which is
  // given its source. Members are destroyed in reverse order of declaration, so the manager also
  // goes before the clock.
  if (global.manual_clock) clock_.emplace(manager::SystemClock()());
  manager_ = OpenManager(global, clock_ ? clock_->Source() : manager::ClockSource());
}

Session::~Session() {
  // A manual clock that ran ahead of the wall clock would leave the spool's line dated then: one
  // request on the wall clock's time brings it back, for whoever uses the spool next.
  const manager::LocalSeconds wall = manager::SystemClock()();
  if (clock_ && manager_ && clock_->Now() > wall) {
    // The clock must be set back before the request, because the request is what makes the manager
    // see the earlier time. Its result is not checked: a destructor has no one to report to.
    clock_->Set(wall);
    FAXQSTATUS(0);
  }
}

manager::LocalSeconds Session::Now() const {
  return clock_ ? clock_->Now() : manager::SystemClock()();
}

void Session::Advance(manager::LocalSeconds seconds) {
  if (clock_) clock_->Advance(seconds);
}

// Never turns the clock back: a time at or before the present one changes nothing.
void Session::AdvanceTo(manager::LocalSeconds when) {
  if (clock_ && when > clock_->Now()) clock_->Set(when);
}

// Zero and positive results pass through unchanged, so the call can wrap a FAX function in place.
// The codes with advice of their own are tested first, then the HylaFAX wording, then the general
// description.
LONG CheckCas(std::string_view what, LONG result) {
  if (result >= 0) return result;
  // The manager's own code, and the DOS error a full disk or a file-size limit comes back as.
  if (result == manager::kNoFreeEventHandles) {
    throw ToolError(std::string(what) +
                    " failed: no free event handles; delete events from the "
                    "queues or keep a shorter log (CAS error 0601h)");
  }
  // Errors come back negated, with 03h in the high byte and the DOS error in the low one: 0327h
  // arrives as -807.
  if (result == -(0x0300 | host::kDosDiskFull)) {
    throw ToolError(std::string(what) +
                    " failed: the disk is full or a file-size limit was reached (CAS error 0327h)");
  }
  // A null answer means there is no HylaFAX wording for this code, and the general description
  // below is used.
  if (const char* words = manager::DescribeHylaFaxError(static_cast<SHORT>(result))) {
    throw ToolError(std::string(what) + " failed: " + words + " (CAS error " + CasCode(result) +
                    ")");
  }
  throw ToolError(std::string(what) + " failed: " + DescribeFailure(result));
}

// The cast restores the sign of the 16-bit register: FCD9h becomes -807, an error, where the plain
// value 64729 would pass as success.
void CheckReplyAx(std::string_view what) { CheckCas(what, static_cast<SHORT>(REGISTERS.AX)); }

std::string ManagerPath(const std::filesystem::path& path, std::string_view what) {
  if (path.empty()) throw UsageError(std::string(what) + ": empty path");
  // Resolved through the file system rather than by dropping ".." lexically, which would name
  // another file when a folder on the way is a symbolic link.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(path, error);
  // The fallback reuses `error`, so the next check reports a failure only when both attempts
  // failed.
  if (error) absolute = std::filesystem::absolute(path, error);
  if (error) throw UsageError(std::string(what) + ": " + path.string() + ": " + error.message());
  std::string text = absolute.string();
  // The length is measured after resolving, so a short relative path can still be refused when its
  // folder lies deep. A path of exactly 79 passes.
  if (text.size() > 79) {
    throw UsageError(std::string(what) + ": the path " + text + " has " +
                     std::to_string(text.size()) + " characters; the fax manager takes at most 79");
  }
  return text;
}

}  // namespace casfax::tool
