// The worker that runs a call's fax session. It touches nothing of the manager but the call's own
// files in calls/ (through POSIX calls relative to the folder's descriptor, never the host
// runtime's files, which belong to the library's thread) and the page files the line opened for
// it. Every file it writes is made afresh and exclusively with the spool's mode, so a link
// planted under one of its names is removed, never followed; the libraries that write pages by
// name are handed the descriptor's own name (os::DescriptorPath).
#include "lines/simulated/worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "casfax_protocol.h"
#include "managers/embedded/codec.h"
#include "managers/embedded/session_record.h"
#include "os/atomic_write.h"

namespace casfax::line::simulated {
namespace fs = std::filesystem;
namespace {

// Writes `text` as `name` in `folder` whole, through a temporary name and a rename, synced when
// flushing.
bool Publish(int folder, const std::string& name, const std::string& text, bool flush,
             mode_t mode) {
  const std::string temporary = name + ".new";
  os::WriteOptions options;
  options.mode = mode;
  options.exact_mode = true;
  options.sync = flush;
  ::unlinkat(folder, temporary.c_str(), 0);
  return !os::WriteAtomic({folder, temporary.c_str()}, {folder, name.c_str()},
                          std::as_bytes(std::span(text)), options);
}

// Whether `name` holds a result the manager can take. One that does not read back whole (cut
// short by a power loss while not flushing, or damaged since) is not: the call is computed again
// rather than left on the line for ever.
bool ResultPublished(int folder, const std::string& name) {
  const os::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  std::string text;
  bool whole = ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) &&
               static_cast<std::uintmax_t>(info.st_size) <= protocol::kMaxFileBytes;
  char buffer[4096];
  while (whole) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > protocol::kMaxFileBytes) {
      whole = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return whole && manager::detail::DecodeSession(std::as_bytes(std::span(text))).has_value();
}

// Pages written into a file of the call, telling a failure to write them (no room: a full disk,
// a file-size limit) from a failure to read what they are made of.
class CallPages {
 public:
  explicit CallPages(const fs::path& file)
      : writer_(file.empty() ? nullptr : fax::OpenTiffWriter(file, fax::Compression::kG4)),
        no_room_(!writer_) {}
  explicit CallPages(const os::Fd& file)
      : CallPages(file ? os::DescriptorPath(file.get()) : fs::path()) {}
  bool open() const { return writer_ != nullptr; }
  bool no_room() const { return no_room_; }
  fax::Status Add(const fax::Page& page) { return Written(writer_->Add(page)); }
  fax::Status Finish() { return Written(writer_->Finish()); }

 private:
  fax::Status Written(fax::Status status) {
    if (!status.ok()) no_room_ = true;
    return status;
  }
  std::unique_ptr<fax::PageWriter> writer_;
  bool no_room_;
};

// A call that could not be made: completion kNoRoom when its files could not be written here,
// kPagesUnreadable when its pages could not be read.
void Fail(fax::SessionResult& result, bool no_room, const std::string& what) {
  result.completion = no_room ? kNoRoom : kPagesUnreadable;
  result.completion_text =
      no_room ? "no room for the call's pages (a full disk or a file-size limit): " + what : what;
}

// The pages that go out, each with its header line numbered as a page of the whole fax: the
// call's own copy, made at dialling. A resumed call leaves out what earlier calls got through.
fax::Status ComposeInto(const CallJob& job, CallPages& out, const std::atomic<bool>& stop) {
  if (!out.open()) return {fax::Error::kIo, "cannot create the pages that go out"};
  fax::RenderOptions options;
  std::uint32_t number = 0;
  for (const os::Fd& file : job.pages) {
    if (!file) return {fax::Error::kIo, "a page file is missing or not the spool's"};
    fax::Status status =
        fax::ReadTiff(os::DescriptorPath(file.get()), options, [&](const fax::Page& page) {
          if (stop.load()) return fax::Status{fax::Error::kIo, "stopped"};
          if (++number <= job.first_page) return fax::Status::Ok();
          fax::Page stamped = page;
          char tail[48];
          std::snprintf(tail, sizeof tail, "  page %u of %u", number, job.total_pages);
          fax::StampHeader(stamped, job.header + tail);
          return out.Add(stamped);
        });
    if (!status.ok()) return status;
  }
  return out.Finish();
}

// What the far end has of a resumed fax: the pages earlier calls got through, from its copy of
// them, then what it kept in this call.
fax::Status JoinFarPages(const CallJob& job, CallPages& out, const os::Fd& this_call,
                         bool kept_any) {
  if (!out.open()) return {fax::Error::kIo, "cannot create the far end's pages"};
  const fax::RenderOptions options;
  if (job.far_pages) {
    std::uint32_t taken = 0;
    const fax::Status status =
        fax::ReadTiff(os::DescriptorPath(job.far_pages.get()), options, [&](const fax::Page& page) {
          return ++taken <= job.first_page ? out.Add(page) : fax::Status::Ok();
        });
    if (!status.ok()) return status;
  }
  if (kept_any) {
    const fax::Status status = fax::ReadTiff(os::DescriptorPath(this_call.get()), options,
                                             [&](const fax::Page& page) { return out.Add(page); });
    if (!status.ok()) return status;
  }
  return out.Finish();
}

// Runs the session into the call's files; false when it was stopped.
bool RunSession(const CallJob& job, const JobNames& names, fax::SessionResult& result,
                const std::atomic<bool>& stop) {
  const int folder = job.folder.get();
  const os::Fd send = os::CreateFresh({folder, names.send.c_str()}, job.file_mode);
  CallPages out(send);
  if (const fax::Status composed = ComposeInto(job, out, stop); !composed.ok()) {
    if (stop.load()) return false;
    Fail(result, out.no_room(), "the fax pages could not be made: " + composed.message);
    return true;
  }
  // A resumed call's far end writes this call's pages apart, to be joined after what it has.
  const bool resumed = job.first_page > 0;
  const std::string& kept_name = resumed ? names.this_call : names.receive;
  const os::Fd kept = os::CreateFresh({folder, kept_name.c_str()}, job.file_mode);
  if (!kept) {
    Fail(result, true, "the far end's pages could not be created");
    return true;
  }
  fax::SessionOptions session = job.session;
  session.send_file = os::DescriptorPath(send.get());
  session.receive_file = os::DescriptorPath(kept.get());
  session.stop = &stop;
  result = fax::RunSession(session);
  if (result.stopped) return false;
  const bool kept_any = result.pages_received > 0;
  os::Fd receive;
  if (resumed) {
    receive = os::CreateFresh({folder, names.receive.c_str()}, job.file_mode);
    CallPages joined(receive);
    const fax::Status status = JoinFarPages(job, joined, kept, kept_any);
    ::unlinkat(folder, names.this_call.c_str(), 0);
    if (!status.ok()) {
      Fail(result, joined.no_room(), "the far end's pages could not be joined: " + status.message);
    }
  } else if (!kept_any) {
    ::unlinkat(folder, names.receive.c_str(), 0);  // made for the far end, which kept nothing
  } else {
    receive = os::Fd(::dup(kept.get()));
  }
  if (job.make_dcx && result.ok() && receive) {
    const os::Fd dcx = os::CreateFresh({folder, names.dcx.c_str()}, job.file_mode);
    const fax::Status made =
        dcx ? fax::MakeDcx(os::DescriptorPath(receive.get()), os::DescriptorPath(dcx.get()))
            : fax::Status{fax::Error::kIo, "cannot create the DCX"};
    if (!made.ok()) {
      ::unlinkat(folder, names.dcx.c_str(), 0);
      Fail(result, true, "the received pages could not be kept: " + made.message);
    }
  }
  return true;
}

}  // namespace

JobNames NamesOf(std::uint16_t handle) {
  const std::string name = manager::detail::HandleName(handle);
  return {name + ".lock",     name + ".send.tif",    name + ".receive.tif",
          name + ".this.tif", name + ".receive.dcx", name + ".call"};
}

JobFiles FilesOf(const fs::path& folder, std::uint16_t handle) {
  const JobNames names = NamesOf(handle);
  return {folder / names.lock,      folder / names.send, folder / names.receive,
          folder / names.this_call, folder / names.dcx,  folder / names.result};
}

fax::Status ComposePages(const CallJob& job, const fs::path& send, const std::atomic<bool>& stop) {
  CallPages out(send);
  return ComposeInto(job, out, stop);
}

std::optional<fax::SessionResult> RunCall(const CallJob& job, const std::atomic<bool>& stop) {
  const JobNames names = NamesOf(job.handle);
  fax::SessionResult result;
  if (!RunSession(job, names, result, stop)) return std::nullopt;
  if (Publish(job.folder.get(), names.result, manager::detail::EncodeSession(result), job.flush,
              job.file_mode)) {
    return std::nullopt;
  }
  // Not even the result could be written (a full disk): the call ended as one with no room here.
  Fail(result, true, "its result could not be written");
  return result;
}

bool CallWorker::Start(CallJob job) {
  if (busy() && handle_ == job.handle) return true;
  Stop();
  unpublished_.reset();
  const JobNames names = NamesOf(job.handle);
  // Shared with other processes' workers, so never made afresh; opened without following a link.
  os::Fd lock(::openat(job.folder.get(), names.lock.c_str(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       job.file_mode & 0600));
  if (!lock) {
    if (errno != ENOSPC && errno != EDQUOT) return false;
    // No room even for the lock: the call ends so, as one whose files cannot be written.
    handle_ = job.handle;
    unpublished_.emplace();
    Fail(*unpublished_, true, "its lock could not be created");
    return true;
  }
  struct stat info {};
  if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ::fchmod(lock.get(), job.file_mode) != 0 || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return false;
  }
  // A worker publishes before it lets go of the lock: holding it, a result that is there was
  // published since the manager looked, and running the call again would rewrite the files the
  // manager is about to take.
  if (ResultPublished(job.folder.get(), names.result)) return true;
  handle_ = job.handle;
  stop_ = false;
  done_ = false;
  thread_ = std::thread([this, lock = std::move(lock), job = std::move(job)]() mutable {
    unpublished_ = RunCall(job, stop_);
    lock.Reset();  // releases the lock: the result is published or the call left to others
    job = CallJob{};
    done_ = true;
  });
  return true;
}

std::optional<fax::SessionResult> CallWorker::TakeUnpublished(std::uint16_t handle) {
  if (busy() || handle_ != handle || !unpublished_) return std::nullopt;
  if (thread_.joinable()) thread_.join();  // over already: only reaps the thread
  return std::exchange(unpublished_, std::nullopt);
}

void CallWorker::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  handle_ = 0;
}

}  // namespace casfax::line::simulated
