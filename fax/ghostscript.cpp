// PDF and PostScript through ghostscript, run as a child process (os/child.h): an argument
// vector and no shell, an empty environment but for its temporary folder, limits on CPU time,
// address space, file size and open files, stdin from /dev/null and its messages into a log in a
// private folder whose disk use is watched as a whole, its process group killed when it ends,
// runs past its time or fills its folder past the bound. Ghostscript's pbmraw device writes each
// page as a raw bitmap exactly a fax page's size into a pipe, read as it comes: no page is coded
// twice (the one coding is the writer's) nor kept on disk.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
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

constexpr rlim_t kMaxFileSize = 256ull << 20;  // its log, or a file the document writes
constexpr rlim_t kMaxOpenFiles = 64;
constexpr int kLogLines = 4;
constexpr int kPipeBytes = 1 << 20;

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

// Starts the converter with its standard output into `output`, its messages into `log`.
Status Start(const std::string& program, const std::vector<std::string>& arguments,
             const fs::path& folder, const fs::path& log, const RenderOptions& options, int output,
             std::optional<os::Child>& child) {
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

  const os::Fd messages(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const auto unprepared = [](int error) {
    return Status{Error::kIo,
                  "cannot prepare the converter's files: " + std::string(std::strerror(error))};
  };
  if (!messages) return unprepared(errno);
  command.output = output;
  command.errors = messages.get();

  os::StartFailure failure;
  child = os::Child::Start(command, failure);
  if (child) return Status::Ok();
  switch (failure.step) {
    case os::StartFailure::Step::kPrepare:
      return unprepared(failure.error);
    case os::StartFailure::Step::kFork:
      return Failed("cannot start ghostscript: " + std::string(std::strerror(failure.error)));
    case os::StartFailure::Step::kExec:
      break;
  }
  return Failed("cannot run ghostscript (" + program + "): " + std::strerror(failure.error));
}

// Its folder as a whole may hold what the most pixels a document may become take raw: one that
// writes more there (temporary files of its own) is ended and refused.
std::uintmax_t DiskBudget(const RenderOptions& options) { return options.max_document_pixels / 8; }

Status WroteTooMuch(const RenderOptions& options) {
  return {Error::kTooLarge, "ghostscript wrote more than " +
                                std::to_string(DiskBudget(options) >> 20) +
                                " MiB in its work folder"};
}

// How the converter's run ended, from its wait status. kNone once it exited with status 0.
Status Ended(const os::Child& child, int status, const fs::path& log,
             const RenderOptions& options) {
  if (child.out_of_bounds()) return WroteTooMuch(options);
  if (child.timed_out()) {
    return {Error::kTimedOut, "ghostscript ran past its limit of " +
                                  std::to_string(static_cast<long>(ConverterSeconds(options))) +
                                  " seconds"};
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

// Reads the converter's raw pages (PBM, "P4": a header, then rows of pixels packed as a Page
// packs them) from a pipe as it writes them, waiting no longer than its deadline, and asking
// `within` every kBoundLook whether the converter keeps to its bound (fails with `beyond` if not).
class PbmStream {
 public:
  PbmStream(int fd, std::chrono::steady_clock::time_point deadline, std::function<bool()> within,
            Status beyond)
      : fd_(fd), deadline_(deadline), within_(std::move(within)), beyond_(std::move(beyond)) {}

  // The next page into `page`: false at the stream's clean end (status() ok) or on a fault.
  bool Next(Resolution resolution, Page& page) {
    int c = Get();
    if (c < 0) return false;  // the end, between pages
    if (c != 'P' || Get() != '4') return Broken("a page is no raw bitmap");
    long width = 0, height = 0;
    if (!Number(width) || !Number(height)) return false;
    if (width < 1 || height < 1 || width > static_cast<long>(kMaxImageSide) ||
        height > static_cast<long>(kMaxImageSide)) {
      return Broken("a page of " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels");
    }
    // One white-space byte ends the header.
    if (c = Get(); c < 0 || !std::isspace(c)) return Broken("a page header is cut short");
    const auto stride = static_cast<std::size_t>((width + 7) / 8);
    row_.resize(stride);
    page = Page(resolution, static_cast<int>(height));
    // Narrower pages are padded on the right, wider ones cut, to the fax's width.
    const std::size_t keep = std::min<std::size_t>(stride, kRowBytes);
    const auto last_bits = static_cast<unsigned>(std::min<long>(width, kPageWidth) % 8);
    for (int r = 0; r < page.rows; ++r) {
      if (!Read(row_.data(), stride)) return false;
      std::uint8_t* out = page.Row(r);
      std::memcpy(out, row_.data(), keep);
      if (last_bits != 0) out[keep - 1] &= static_cast<std::uint8_t>(0xFF00 >> last_bits);
    }
    return true;
  }
  const Status& status() const { return status_; }
  // Whether the converter closed the pipe: once it has, it is ending, and waiting for it is short.
  bool ended() const { return ended_; }

 private:
  bool Broken(const std::string& what) {
    status_ = Failed("ghostscript's output is broken: " + what);
    return false;
  }
  // A decimal number after white space and '#' comments.
  bool Number(long& value) {
    int c = Get();
    while (c == '#' || (c >= 0 && std::isspace(c))) {
      if (c == '#') {
        while (c >= 0 && c != '\n') c = Get();
      }
      c = Get();
    }
    if (c < '0' || c > '9') return Broken("a page header has no size");
    value = 0;
    for (; c >= '0' && c <= '9'; c = Get()) {
      value = value * 10 + (c - '0');
      if (value > 1'000'000) return Broken("a page header's size is too large");
    }
    if (c < 0) return Broken("a page header is cut short");
    Unget();
    return true;
  }
  int Get() {
    if (at_ == end_ && !Fill()) return -1;
    return buffer_[at_++];
  }
  void Unget() { --at_; }
  bool Read(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
      if (at_ == end_ && !Fill()) {
        if (status_.ok()) Broken("a page is cut short");
        return false;
      }
      const std::size_t n = std::min(size, end_ - at_);
      std::memcpy(out, buffer_.data() + at_, n);
      at_ += n;
      out += n;
      size -= n;
    }
    return true;
  }
  // More bytes from the pipe: false at its end, past the deadline, or on a read error.
  bool Fill() {
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_look_) {
        if (!within_()) {
          status_ = beyond_;
          return false;
        }
        next_look_ = now + kBoundLook;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now);
      if (left.count() <= 0) return false;  // the child's wait tells that it ran out of time
      pollfd ready{fd_, POLLIN, 0};
      const int polled = ::poll(
          &ready, 1, static_cast<int>(std::min<long long>(left.count(), kBoundLook.count())));
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) {
        status_ = {Error::kIo,
                   "cannot read ghostscript's pages: " + std::string(std::strerror(errno))};
        return false;
      }
      if (polled == 0) continue;
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        status_ = {Error::kIo,
                   "cannot read ghostscript's pages: " + std::string(std::strerror(errno))};
        return false;
      }
      if (n == 0) {
        ended_ = true;
        return false;
      }
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  static constexpr std::chrono::milliseconds kBoundLook{50};

  int fd_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<bool()> within_;
  Status beyond_;
  std::chrono::steady_clock::time_point next_look_{};
  std::array<std::uint8_t, 1 << 16> buffer_{};
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> row_;
  Status status_;
  bool ended_ = false;
};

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
  // Pages exactly the fax's: kPageWidth pixels across and the paper's rows down, each document
  // page scaled to fit them whole and centred, so a page as wide as the paper fills the width.
  const int rows = PageRows(options.resolution, options.paper);
  const std::vector<std::string> arguments = {
      *program, "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-dNOINTERPOLATE", "-sDEVICE=pbmraw",
      fine ? "-r204x196" : "-r204x98", "-dDEVICEWIDTH=" + std::to_string(kPageWidth),
      "-dDEVICEHEIGHT=" + std::to_string(rows), "-dFIXEDMEDIA", "-dPDFFitPage", "-dPSFitPage",
      // One page past the limit is enough to tell that a document has too many.
      "-dLastPage=" + std::to_string(static_cast<std::uint64_t>(options.max_pages) + 1),
      // The pages into the pipe, and whatever the document prints to the log, not among them.
      "-sstdout=%stderr", "-sOutputFile=-",
      // -f: the next argument is the file to read, whatever it begins with.
      "-f", document.string()};
  const fs::path log = folder.path() / "ghostscript.log";
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return {Error::kIo,
            "cannot make a pipe for the converter: " + std::string(std::strerror(errno))};
  }
  const os::Fd from(ends[0]);
  os::Fd to(ends[1]);
  // Room for a whole page (about 0.5 MB at fine resolution) in the pipe, so that ghostscript
  // draws the next while the last is coded; where the system allows less, the pipe just stays
  // smaller.
  ::fcntl(from.get(), F_SETPIPE_SZ, kPipeBytes);
  std::optional<os::Child> child;
  if (Status s = Start(*program, arguments, folder.path(), log, options, to.get(), child);
      !s.ok()) {
    return s;
  }
  to.Reset();  // the child's end: the pipe ends when the child closes it

  // Each page is passed on once the next one has come, or the run ended well: a document that
  // turns out to have too many pages, or whose drawing failed, is refused with one page unsent
  // (with none when it has but one).
  const auto within = [&] { return os::DiskUse(folder.path()) <= DiskBudget(options); };
  PbmStream stream(from.get(), child->deadline(), within, WroteTooMuch(options));
  Page held, next;
  bool holding = false;
  std::uint64_t pages = 0;
  while (stream.Next(options.resolution, next)) {
    if (++pages > options.max_pages) {
      return {Error::kTooLarge,
              "the document has more than " + std::to_string(options.max_pages) + " pages"};
    }
    if (holding) {
      if (Status s = sink(held); !s.ok()) return s;
    }
    std::swap(held, next);
    holding = true;
  }
  // Output that makes no sense while the converter still runs: it is ended unheard.
  if (!stream.status().ok() && !stream.ended()) return stream.status();
  const Status ran = Ended(*child, child->Wait(within), log, options);
  if (ran.ok() || ran.error == Error::kConverterFailed) {
    if (Status judged = JudgeMessages(log); !judged.ok()) return judged;
  }
  if (!ran.ok()) return ran;
  if (!stream.status().ok()) return stream.status();
  if (!holding) return Failed("ghostscript made no pages: " + LogTail(log));
  return sink(held);
}

}  // namespace casfax::fax::detail
