// The worker that runs a call's fax session. It touches nothing of the manager but the call's own
// files in calls/ (through POSIX calls, never the host runtime's files, which belong to the
// library's thread) and the page files it reads.
#include "lines/simulated/worker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <string>

#include "casfax_protocol.h"
#include "managers/embedded/codec.h"
#include "managers/embedded/session_record.h"

namespace casfax::line::simulated {
namespace fs = std::filesystem;
namespace {

// Writes `text` to `path` whole, through a temporary name and a rename, synced when flushing.
bool Publish(const fs::path& path, const std::string& text, bool flush, mode_t mode) {
  const fs::path temporary = fs::path(path).concat(".new");
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool written =
      done == text.size() && ::fchmod(fd, mode) == 0 && (!flush || ::fdatasync(fd) == 0);
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  if (flush) {
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      ::fsync(folder);
      ::close(folder);
    }
  }
  return true;
}

// Whether `path` holds a result the manager can take. One that does not read back whole (cut
// short by a power loss while not flushing, or damaged since) is not: the call is computed again
// rather than left on the line for ever.
bool ResultPublished(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  std::string text;
  bool whole = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
               static_cast<std::uintmax_t>(info.st_size) <= protocol::kMaxFileBytes;
  char buffer[4096];
  while (whole) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > protocol::kMaxFileBytes) {
      whole = n == 0;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return whole && manager::detail::DecodeSession(std::as_bytes(std::span(text))).has_value();
}

// The pages that go out, each with its header line: the call's own copy, made at dialling.
fax::Status ComposePages(const CallJob& job, const fs::path& send, const std::atomic<bool>& stop) {
  auto writer = fax::OpenTiffWriter(send, fax::Compression::kG4);
  if (!writer) return {fax::Error::kIo, "cannot create " + send.string()};
  fax::RenderOptions options;
  std::uint32_t number = 0;
  for (const fs::path& file : job.pages) {
    fax::Status status = fax::ReadTiff(file, options, [&](const fax::Page& page) {
      if (stop.load()) return fax::Status{fax::Error::kIo, "stopped"};
      fax::Page stamped = page;
      char tail[48];
      std::snprintf(tail, sizeof tail, "  page %u of %u", ++number, job.total_pages);
      fax::StampHeader(stamped, job.header + tail);
      return writer->Add(stamped);
    });
    if (!status.ok()) return status;
  }
  return writer->Finish();
}

}  // namespace

JobFiles FilesOf(const fs::path& folder, std::uint16_t handle) {
  const std::string name = manager::detail::HandleName(handle);
  return {folder / (name + ".lock"), folder / (name + ".send.tif"),
          folder / (name + ".receive.tif"), folder / (name + ".receive.dcx"),
          folder / (name + ".call")};
}

void RunCall(const CallJob& job, const std::atomic<bool>& stop) {
  const JobFiles files = FilesOf(job.folder, job.handle);
  fax::SessionResult result;
  if (const fax::Status composed = ComposePages(job, files.send, stop); !composed.ok()) {
    if (stop.load()) return;
    result.completion = -1;
    result.completion_text = "the fax pages could not be read: " + composed.message;
  } else {
    fax::SessionOptions session = job.session;
    session.send_file = files.send;
    session.receive_file = files.receive;
    session.stop = &stop;
    result = fax::RunSession(session);
    if (result.stopped) return;
    if (job.make_dcx && result.pages_received > 0) {
      if (const fax::Status made = fax::MakeDcx(files.receive, files.dcx); !made.ok()) {
        result.completion = -1;
        result.completion_text = "the received pages could not be kept: " + made.message;
      }
    }
  }
  // The pages the libraries wrote get the spool's mode, as every file of it has.
  for (const fs::path& written : {files.send, files.receive, files.dcx}) {
    ::chmod(written.c_str(), job.file_mode);
  }
  Publish(files.result, manager::detail::EncodeSession(result), job.flush, job.file_mode);
}

bool CallWorker::Start(CallJob job) {
  if (busy() && handle_ == job.handle) {
    if (job.folder_fd >= 0) ::close(job.folder_fd);
    return true;
  }
  Stop();
  const JobFiles files = FilesOf(job.folder, job.handle);
  const int lock =
      ::open(files.lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, job.file_mode);
  if (lock < 0) {
    if (job.folder_fd >= 0) ::close(job.folder_fd);
    return false;
  }
  if (::fchmod(lock, job.file_mode) != 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock);
    if (job.folder_fd >= 0) ::close(job.folder_fd);
    return false;
  }
  // A worker publishes before it lets go of the lock: holding it, a result that is there was
  // published since the manager looked, and running the call again would rewrite the files the
  // manager is about to take.
  if (ResultPublished(files.result)) {
    ::close(lock);
    if (job.folder_fd >= 0) ::close(job.folder_fd);
    return true;
  }
  handle_ = job.handle;
  stop_ = false;
  done_ = false;
  thread_ = std::thread([this, lock, job = std::move(job)] {
    RunCall(job, stop_);
    ::close(lock);  // releases the lock: the result is published or the call left to others
    if (job.folder_fd >= 0) ::close(job.folder_fd);
    done_ = true;
  });
  return true;
}

void CallWorker::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  thread_.join();
  handle_ = 0;
}

}  // namespace casfax::line::simulated
