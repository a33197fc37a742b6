// PDF and PostScript through ghostscript, run as a child process (os/child.h): an argument
// vector and no shell, an empty environment but for its temporary folder, limits on CPU time,
// address space, file size and open files, stdin from /dev/null and its messages into a log in a
// private folder whose disk use is watched as a whole, its process group killed when it ends,
// runs past its time or fills its folder past the bound. Ghostscript's
// tiffg4 device writes fax pages (1728 across) one file a page; each comes back through ReadTiff
// and is removed once read.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fax/documents.h"
#include "os/child.h"
#include "os/fd.h"

namespace casfax::fax::detail {
namespace fs = std::filesystem;
namespace {

constexpr rlim_t kMaxFileSize = 256ull << 20;  // one page file, or the log
constexpr rlim_t kMaxOpenFiles = 64;
constexpr int kLogLines = 4;

Status Failed(std::string message) { return {Error::kConverterFailed, std::move(message)}; }

// What the converter said went wrong: its lines naming an error, else its last lines, joined.
std::string LogTail(const fs::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 4096) text.erase(0, text.size() - 4096);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    line.remove_suffix(line.size() - line.find_last_not_of(" \t\r") - 1);
    lines.emplace_back(line);
  }
  std::vector<std::string> errors;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(errors), [](const std::string& line) {
    return line.starts_with("Error") || line.starts_with("****") ||
           line.find("Unrecoverable") != std::string::npos;
  });
  const std::vector<std::string>& chosen = errors.empty() ? lines : errors;
  std::string tail;
  const std::size_t from = chosen.size() > kLogLines ? chosen.size() - kLogLines : 0;
  for (std::size_t i = from; i < chosen.size(); ++i) {
    if (!tail.empty()) tail += " / ";
    tail += chosen[i];
  }
  return tail.empty() ? "no message" : tail;
}

// What ghostscript's messages say of a run that ended. It reports what it could not draw -- a
// page cut short, an image whose data its decoder refuses -- and carries on, leaving that part of
// the page white; such a document is refused rather than sent with blanks, as is a PDF that
// opens only with a password. The log is read a line at a time: a document can make it long.
Status JudgeMessages(const fs::path& log) {
  static constexpr std::string_view kDamage[] = {
      "*** Error",  // its interpreter: "Output may be incorrect"
      "jbig2dec FATAL ERROR",
      "jbig2dec error",
      "openjpeg error",
      "openjpeg: failed",
      "invalid JPX header"};
  std::ifstream in(log, std::ios::binary);
  bool damaged = false;
  for (std::string line; std::getline(in, line);) {
    if (line.find("requires a password") != std::string::npos ||
        line.find("Password did not work") != std::string::npos) {
      return BadDocument("the PDF is encrypted: it cannot be opened without its password");
    }
    damaged = damaged ||
              std::any_of(std::begin(kDamage), std::end(kDamage),
                          [&](std::string_view m) { return line.find(m) != std::string::npos; });
  }
  if (damaged) {
    return BadDocument("ghostscript could not render the document whole: " + LogTail(log));
  }
  return Status::Ok();
}

// Runs the converter to its end or its time limit. kNone once it exited with status 0.
Status Run(const std::string& program, const std::vector<std::string>& arguments,
           const fs::path& folder, const fs::path& log, const RenderOptions& options) {
  const double seconds = ConverterSeconds(options);
  os::ChildCommand command;
  command.program = program;
  command.arguments = arguments;
  command.environment = {"TMPDIR=" + folder.string()};
  command.folder = folder;
  command.time_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
  // The wall clock ends it first; the CPU limit holds should the parent not be there to.
  const auto cpu = static_cast<rlim_t>(std::ceil(seconds)) + 1;
  command.limits.cpu = rlimit{cpu, cpu + 1};
  command.limits.memory = os::Limit(static_cast<rlim_t>(options.converter_memory));
  command.limits.file_size = os::Limit(kMaxFileSize);
  command.limits.open_files = os::Limit(kMaxOpenFiles);
  command.limits.core = os::Limit(0);

  const os::Fd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const auto unprepared = [](int error) {
    return Status{Error::kIo,
                  "cannot prepare the converter's files: " + std::string(std::strerror(error))};
  };
  if (!output) return unprepared(errno);
  command.output = command.errors = output.get();

  os::StartFailure failure;
  std::optional<os::Child> child = os::Child::Start(command, failure);
  if (!child) {
    switch (failure.step) {
      case os::StartFailure::Step::kPrepare:
        return unprepared(failure.error);
      case os::StartFailure::Step::kFork:
        return Failed("cannot start ghostscript: " + std::string(std::strerror(failure.error)));
      case os::StartFailure::Step::kExec:
        return Failed("cannot run ghostscript (" + program + "): " + std::strerror(failure.error));
    }
  }
  // Its folder as a whole may hold what the most pixels a document may become take raw: one that
  // writes more there (temporary files of its own, page after page) is ended and refused.
  const std::uintmax_t disk_budget = options.max_document_pixels / 8;
  const int status = child->Wait([&] { return os::DiskUse(folder) <= disk_budget; });
  if (child->out_of_bounds()) {
    return {Error::kTooLarge, "ghostscript wrote more than " + std::to_string(disk_budget >> 20) +
                                  " MiB in its work folder"};
  }
  if (child->timed_out()) {
    return {Error::kTimedOut, "ghostscript ran past its limit of " +
                                  std::to_string(static_cast<long>(seconds)) + " seconds"};
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    if (signal == SIGXCPU || signal == SIGKILL) {
      return {Error::kTimedOut, "ghostscript ran past its CPU time limit"};
    }
    return Failed("ghostscript was ended by signal " + std::to_string(signal) + ": " +
                  LogTail(log));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return Failed("ghostscript failed (exit status " + std::to_string(WEXITSTATUS(status)) +
                  "): " + LogTail(log));
  }
  return Status::Ok();
}

std::string PageFileName(std::uint64_t page) {
  std::string number = std::to_string(page);
  if (number.size() < 5) number.insert(0, 5 - number.size(), '0');
  return "page-" + number + ".tif";
}

}  // namespace

Status MakeWorkFolder(const fs::path& parent, os::PrivateFolder& folder) {
  std::error_code error;
  // Absolute, as the converter runs inside it with it as its temporary folder.
  const fs::path base =
      fs::absolute(parent.empty() ? fs::temp_directory_path(error) : parent, error);
  if (error) return {Error::kIo, "no folder to work in: " + error.message()};
  if (const std::error_code made = folder.Create(base)) {
    return {Error::kIo, "cannot make a work folder in " + base.string() + ": " + made.message()};
  }
  return Status::Ok();
}

Status RenderThroughGhostscript(const fs::path& input, const RenderOptions& options,
                                const PageSink& sink) {
  const std::optional<std::string> program = os::FindProgram(options.ghostscript.string());
  if (!program) {
    return Failed("ghostscript is not installed (no program \"" + options.ghostscript.string() +
                  "\" to run)");
  }
  os::PrivateFolder folder;
  if (Status s = MakeWorkFolder(options.work_folder, folder); !s.ok()) return s;
  std::error_code error;
  const fs::path document = fs::absolute(input, error);
  if (error) return {Error::kIo, input.string() + ": " + error.message()};
  const bool fine = options.resolution == Resolution::kFine;
  const std::vector<std::string> arguments = {
      *program, "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-dNOINTERPOLATE", "-sDEVICE=tiffg4",
      fine ? "-r204x196" : "-r204x98",
      options.paper == PaperSize::kA4 ? "-sPAPERSIZE=a4" : "-sPAPERSIZE=letter", "-dFIXEDMEDIA",
      "-dPDFFitPage", "-dPSFitPage",
      // One page past the limit is enough to tell that a document has too many.
      "-dLastPage=" + std::to_string(static_cast<std::uint64_t>(options.max_pages) + 1),
      // Relative to the folder it runs in, so no '%' in the folder's name can be taken as a
      // page-number field.
      "-sOutputFile=page-%05d.tif",
      // -f: the next argument is the file to read, whatever it begins with.
      "-f", document.string()};
  const fs::path log = folder.path() / "ghostscript.log";
  const Status ran = Run(*program, arguments, folder.path(), log, options);
  if (ran.ok() || ran.error == Error::kConverterFailed) {
    if (Status judged = JudgeMessages(log); !judged.ok()) return judged;
  }
  if (!ran.ok()) return ran;

  std::uint64_t pages = 0;
  while (fs::exists(folder.path() / PageFileName(pages + 1), error)) ++pages;
  if (pages == 0) return Failed("ghostscript made no pages: " + LogTail(log));
  if (pages > options.max_pages) {
    return {Error::kTooLarge,
            "the document has more than " + std::to_string(options.max_pages) + " pages"};
  }
  for (std::uint64_t page = 1; page <= pages; ++page) {
    const fs::path file = folder.path() / PageFileName(page);
    if (Status s = fax::ReadTiff(file, options, sink); !s.ok()) return s;
    fs::remove(file, error);
  }
  return Status::Ok();
}

}  // namespace casfax::fax::detail
