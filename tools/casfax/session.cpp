// Opening the embedded manager for one run of the tool. The spool folder comes from the command
// line or the environment; the fast line model and the manual clock are for demonstrations,
// where a fax should take seconds and `watch` should not wait for the wall clock.
#include "tools/casfax/session.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "tools/casfax/formats.h"

namespace casfax::tool {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A line that takes seconds: fine for watching a demonstration fax go through.
manager::LineModel FastLine() {
  manager::LineModel line;
  line.connect_seconds = 2;
  line.seconds_per_page_fine = 1;
  line.seconds_per_page_normal = 1;
  line.retry_seconds = 2;
  return line;
}

}  // namespace

std::filesystem::path ResolveSpool(const GlobalOptions& options) {
  if (!options.spool.empty()) return options.spool;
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

Session::Session(const GlobalOptions& global) {
  manager::Options options;
  options.spool = ResolveSpool(global);
  if (global.fast_line) options.line = FastLine();
  if (global.manual_clock) {
    clock_.emplace(manager::SystemClock()());
    options.clock = clock_->Source();
  }
  try {
    manager_ = std::make_unique<manager::EmbeddedManager>(std::move(options));
  } catch (const std::system_error& error) {
    throw ToolError("cannot use the spool folder " + ResolveSpool(global).string() + ": " +
                    error.what());
  }
}

Session::~Session() = default;

manager::LocalSeconds Session::Now() const {
  return clock_ ? clock_->Now() : manager::SystemClock()();
}

void Session::Advance(manager::LocalSeconds seconds) {
  if (clock_) clock_->Advance(seconds);
}

void Session::AdvanceTo(manager::LocalSeconds when) {
  if (clock_ && when > clock_->Now()) clock_->Set(when);
}

LONG CheckCas(std::string_view what, LONG result) {
  if (result < 0) throw ToolError(std::string(what) + " failed: " + DescribeFailure(result));
  return result;
}

void CheckReplyAx(std::string_view what) {
  CheckCas(what, static_cast<SHORT>(REGISTERS.AX));
}

std::string ManagerPath(const std::filesystem::path& path, std::string_view what) {
  if (path.empty()) throw UsageError(std::string(what) + ": empty path");
  // Resolved through the file system rather than by dropping ".." lexically, which would name
  // another file when a folder on the way is a symbolic link.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(path, error);
  if (error) absolute = std::filesystem::absolute(path, error);
  if (error) throw UsageError(std::string(what) + ": " + path.string() + ": " + error.message());
  std::string text = absolute.string();
  if (text.size() > 79) {
    throw UsageError(std::string(what) + ": the path " + text + " has " +
                     std::to_string(text.size()) +
                     " characters; the fax manager takes at most 79");
  }
  return text;
}

}  // namespace casfax::tool
