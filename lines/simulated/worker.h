// The fax session of the simulated line's call, run by a worker thread so that no request of the
// manager waits on it.
//
// A call's work lives in the spool's calls/ folder, named by the task's handle: the pages as they
// go out (each with its header line), what the far end decoded, and the session's result, which
// is published last by a rename. Whoever computes a call holds an exclusive lock on its lock
// file, so two processes never run the same session at once; a process that finds a call with
// no result and nobody holding its lock runs it itself. A session is deterministic, so running
// it again after a process stopped gives the same result.
#ifndef CASFAX_LINES_SIMULATED_WORKER_H_
#define CASFAX_LINES_SIMULATED_WORKER_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "casfax_fax.h"
#include "os/fd.h"

namespace casfax::line::simulated {

// What a session needs: the page files in the order they go out (cover page first), the fixed
// part of the header line, and the far end's part. Every file is reached through a descriptor:
// the pages opened by the line, the call's own files relative to calls/, none through a link.
struct CallJob {
  std::uint16_t handle = 0;
  os::Fd folder;  // calls/
  std::vector<os::Fd> pages;
  std::uint32_t total_pages = 0;
  std::uint32_t first_page = 0;  // pages earlier calls got through: not sent again
  os::Fd far_pages;              // the far end's copy of those pages, when there is one
  std::string header;            // "2026-12-22 08:15  CASFAX EMBEDDED": "  page n of m" follows
  fax::SessionOptions session;   // idents, ECM, fault; the files are set by the worker
  bool make_dcx = false;         // the far end is the own receive queue: a DCX of what it got
  bool flush = true;
  mode_t file_mode = 0600;  // what the call's files are given, as the spool's others
};

// The names of a call's files in calls/: the pages as they go out, what the far end has of the
// fax (with a resumed call's own pages beside it until they are joined), its DCX, the result.
struct JobNames {
  std::string lock, send, receive, this_call, dcx, result;
};
JobNames NamesOf(std::uint16_t handle);

// The files of a call in calls/.
struct JobFiles {
  std::filesystem::path lock, send, receive, this_call, dcx, result;
};
JobFiles FilesOf(const std::filesystem::path& folder, std::uint16_t handle);

// The pages that go out, each with its header line numbered as a page of the whole fax: the
// call's own copy, made at dialling. A resumed call leaves out what earlier calls got through.
// Any line's calls send such a copy.
fax::Status ComposePages(const CallJob& job, const std::filesystem::path& send,
                         const std::atomic<bool>& stop);

// The completion codes of a session that could not be run, beside the T.30 engine's (all >= 0):
// its pages could not be read, or its files could not be written here (a full disk, a file-size
// limit).
inline constexpr int kPagesUnreadable = -1;
inline constexpr int kNoRoom = -2;

// Composes the pages that go out and runs the session; publishes the result unless stopped. A
// call whose pages cannot be read or written is published as a failed session (it never stalls
// the line); one whose result cannot be published either comes back, as one with no room.
std::optional<fax::SessionResult> RunCall(const CallJob& job, const std::atomic<bool>& stop);

class CallWorker {
 public:
  CallWorker() = default;
  ~CallWorker() { Stop(); }
  CallWorker(const CallWorker&) = delete;
  CallWorker& operator=(const CallWorker&) = delete;

  // Starts the job unless another process holds its lock (false then). A job already running
  // here for another handle is stopped first.
  bool Start(CallJob job);
  // The handle being worked on, 0 when idle.
  std::uint16_t handle() const { return busy() ? handle_ : 0; }
  bool busy() const { return thread_.joinable() && !done_.load(); }
  // Asks the session to stop and waits for the thread.
  void Stop();
  // The result of the job for `handle`, once it is over, when it could not be published; once.
  std::optional<fax::SessionResult> TakeUnpublished(std::uint16_t handle);

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{true};
  std::uint16_t handle_ = 0;
  std::optional<fax::SessionResult> unpublished_;  // set by the thread before done_
};

}  // namespace casfax::line::simulated

#endif  // CASFAX_LINES_SIMULATED_WORKER_H_
