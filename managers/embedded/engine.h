// The manager behind the interrupt: one request at a time under the spool lock, each starting by
// bringing the queues up to date with what other processes did and the line up to the clock.
//
// engine.cpp holds the request cycle, the call on the line (lines/line.h) and the spool
// bookkeeping; intake.cpp the ways events come in (submissions, received faxes); requests.cpp
// every other function.
#ifndef CASFAX_MANAGERS_EMBEDDED_ENGINE_H_
#define CASFAX_MANAGERS_EMBEDDED_ENGINE_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "casfax_fax.h"
#include "casfax_host.h"
#include "casfax_manager.h"
#include "lines/line.h"
#include "managers/embedded/codec.h"
#include "managers/embedded/index.h"
#include "managers/embedded/parse.h"
#include "managers/embedded/progress.h"
#include "managers/embedded/redial.h"
#include "managers/embedded/spool.h"

namespace casfax::line::simulated {
class SimulatedLine;
}

namespace casfax::manager::detail {

// Transfer type 2: files go as they are, not as fax pages.
inline constexpr BYTE kTransferFile = 2;

// A file this process wrote into tmp/ for an event to adopt; removed when dropped unadopted.
class Staged {
 public:
  Staged() = default;
  explicit Staged(std::filesystem::path path) : path_(std::move(path)) {}
  Staged(Staged&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Staged& operator=(Staged&& other) noexcept;
  ~Staged();
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Release();

 private:
  std::filesystem::path path_;
};

// A submission read and rendered outside the lock, staged in tmp/: the task with its real page
// counts, a copy of each of the caller's files as it was, each file's pages and the cover page
// (TIFF Class F), the logo; or the error that refuses it.
struct Prepared {
  SHORT error = 0;
  TaskImage task;
  std::vector<Staged> files;
  std::vector<Staged> pages;  // one per file; empty paths for a file transfer
  Staged cover;
  Staged logo;
};

// A fax that arrives, as the receive queue keeps it: its pages (TIFF Class F) and a DCX of them.
struct ReceivedPages {
  std::filesystem::path tiff;
  std::filesystem::path dcx;
  std::uint32_t count = 0;
  bool keep = false;  // the files stay where they are (a call's, for running it again)
};
struct ReceivedFax {
  Staged pages;
  Staged dcx;
  std::uint32_t page_count = 0;
};

// The spool's calls/ folder, where the line keeps its calls' files.
class CallsFolder final : public line::WorkFolder {
 public:
  explicit CallsFolder(Spool& spool) : spool_(spool) {}
  std::filesystem::path Path() const override { return spool_.CallsFolder(); }
  int Duplicate() const override { return spool_.DupCallsFolder(); }
  std::optional<std::vector<std::byte>> Read(const std::filesystem::path& path) const override {
    return spool_.ReadAll(path);
  }
  int OpenPages(const std::filesystem::path& path) const override {
    return spool_.OpenForReading(path);
  }
  void Remove(const std::filesystem::path& path) override { spool_.Remove(path); }
  std::vector<std::string> Names() const override;

 private:
  Spool& spool_;
};

class Engine {
 public:
  explicit Engine(Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The interrupt service: answers requests on the multiplex number, chains the rest.
  USHORT Interrupt(Registers& registers);
  SHORT Receive(std::string_view csid, std::span<const std::filesystem::path> files);

  const Options& options() const { return options_; }
  // What EmbeddedManager::Report and FaxPages give; both read files that appear whole.
  std::optional<fax::SessionResult> Session(USHORT handle) const;
  std::optional<std::filesystem::path> FaxPages(USHORT handle) const;
  bool SessionPending();
  std::optional<LocalSeconds> NextChange();
  // Redials and resending (redial.cpp): the limits given to tasks submitted from now on, an
  // event's dials file, and the spool's copies of a send's files.
  void SetRedials(const Redials& redials);
  std::optional<DialState> Dials(USHORT handle) const;
  std::vector<USHORT> EventsWithDials() const { return spool_.ListDials(); }
  std::optional<std::filesystem::path> SubmittedFile(USHORT handle, unsigned number) const;
  host::InterruptHandler previous;  // the handler this manager replaced on the vector
  USHORT vector = 0;

 private:
  // Request cycle (engine.cpp).
  // Runs `work` under the lock, brought up to date; `reads_only` work that changes nothing runs
  // without it while the spool is Quiet().
  template <typename Work>
  SHORT Serve(Work work, bool reads_only = false);
  // Nothing to bring up to date: no other process changed the spool since this one last held the
  // lock, and the clock asks nothing of the line or the log (no call on it, no task due, no log
  // event to expire, nothing left half-done).
  bool Quiet();
  void Begin();
  void Finish();
  void Rebuild();
  void Refresh();
  void Recover();
  // Fills the index from the catalogue when it can be brought up to date; false when it cannot
  // (the index is then empty).
  bool LoadCatalogue();
  // Writes the catalogue when the index is current and the one on disk lags it (by any change,
  // or with `far` only by more than a replay should cost); a failure to write is no failure.
  void SaveCatalogue(bool far);
  void FinishMove();
  void KeepBehind(LocalSeconds now);
  void Dispatch(Registers& r);
  LocalSeconds Now() const { return options_.clock(); }

  // Bookkeeping (engine.cpp).
  void Touch(Queue queue);
  USHORT AllocateHandle();
  std::optional<TaskImage> Load(Queue queue, USHORT handle) const;
  void Store(Queue queue, USHORT handle, const TaskImage& task);
  Entry EntryOf(Queue queue, const TaskImage& task) const;
  void RemoveEvent(Queue queue, USHORT handle, const TaskImage& task);
  // Removes the spool's copies of an event's files, their pages, its logo and cover page; `whole`
  // also what its call left with it (the far end's pages, the session's result).
  void RemoveDataFiles(USHORT handle, const TaskImage& task, bool whole);
  SHORT StatusSeen(USHORT handle, const Entry& entry) const;

  // Log retention (retention.cpp): removes the log events older than the age Options keeps, and
  // the oldest beyond the number it keeps.
  void ExpireLog(LocalSeconds now);
  // Whether the oldest log event is one ExpireLog removes at `now`.
  bool LogExpires(LocalSeconds now) const;

  // The line (engine.cpp).
  // The SIP line the options describe; throws std::runtime_error when it cannot start.
  std::unique_ptr<line::Line> OpenSipLine(const SipLineOptions& sip);
  // Where the call on the line stands at `at`, the line taking it up where it does not follow it
  // yet; nullopt with no call on the line.
  std::optional<line::CallStatus> CallAt(LocalSeconds at);
  line::Call CallOf(const TaskImage& task) const;
  // The line lets go of a call once it is over (or gone).
  void ClearCall(USHORT handle);
  void FreeLine(LocalSeconds end);
  void Advance(LocalSeconds now);
  // Files the call on the line in the log with `status`, as the line says it stood at `end`.
  void Complete(TaskImage task, SHORT status, LocalSeconds end);
  // Counts the failed call on the line in its dials file and, when the limits allow another,
  // puts the task back in the queue due at the next dial and frees the line: true then.
  bool Redial(TaskImage task, SHORT status, LocalSeconds end);
  void MoveToLog(USHORT handle, const TaskImage& task);
  void KeepSession(USHORT handle, const line::CallFiles& files);
  SHORT Deliver(USHORT handle, const TaskImage& task, const line::CallStatus& call,
                LocalSeconds end);
  static bool DropsFilesWhenDone(const TaskImage& task);
  void CountReceived(BYTE transfer_type);
  const std::optional<TaskImage>& RunningTask();
  std::optional<Progress> RunningProgress(TaskImage* task = nullptr,
                                          line::CallStatus* call = nullptr);
  // The station id the far end of a call gives: the own station's when it is the own number.
  std::string RemoteId(const TaskImage& task, bool own) const;

  // Intake (intake.cpp).
  // Reads and renders a parsed submission; no lock needed.
  Prepared Prepare(Result<TaskImage> parsed);
  // Renders pages into a staged TIFF Class F file: their count or the CAS error.
  Result<USHORT> Render(
      BYTE transfer_type, Staged& out, bool image,
      const std::function<fax::Status(const fax::RenderOptions&, const fax::PageSink&)>& render);
  SHORT Submit(Prepared prepared);
  // Renders files played in from the far end; no lock needed.
  Result<ReceivedFax> PrepareReceived(std::span<const std::filesystem::path> files);
  // Publishes a received event under `handle` (already set aside); 0 or the CAS error. `from`
  // is the task of a call to the own number.
  SHORT CreateReceived(std::string_view csid, const TaskImage* from, const ReceivedPages& pages,
                       LocalSeconds arrived, USHORT handle);
  // A fax from the far end arriving now under `handle`: its handle or the CAS error.
  SHORT ReceiveNow(std::string_view csid, const ReceivedPages& pages, USHORT handle);
  void FinishReception();
  // Files a fax the line answered: its handle or the CAS error.
  SHORT FileIncoming(const line::Incoming& fax);
  // A copy of a caller's file in tmp/, for a submission to adopt.
  Staged StageCopy(std::span<const std::byte> bytes);

  // Functions (requests.cpp).
  void Abort(Registers& r);
  void FindFirst(Registers& r);
  void FindNext(Registers& r);
  void Open(Registers& r);
  void Delete(Registers& r);
  void DeleteAll(Registers& r);
  void GetDate(Registers& r);
  void GetTime(Registers& r);
  void SetSchedule(Registers& r, bool date);
  void ExternalData(Registers& r);
  void ReceiveState(Registers& r);
  void CurrentEvent(Registers& r);
  void QueueStatus(Registers& r);
  void HardwareStatus(Registers& r);
  void Diagnostics(Registers& r);
  void Move(Registers& r);
  void Unload(Registers& r);
  void CoverStatus(Registers& r);
  SHORT DeleteOne(Queue queue, USHORT handle, USHORT number);
  bool DiagnosticsRunning() const;

  Options options_;
  Spool spool_;
  State state_;
  Index index_;
  std::uint64_t known_generation_ = ~std::uint64_t{0};
  Spool::JournalMark journal_mark_;  // where the journal stood when the index was last current
  std::uint64_t marked_generation_ =
      ~std::uint64_t{0};  // the generation journal_mark_ was taken at
  std::uint64_t catalogue_generation_ = ~std::uint64_t{0};  // of the catalogue last read or written
  Spool::JournalMark catalogue_mark_;
  bool bumped_ = false;  // this request has bumped the generation
  bool dirty_ = false;   // state_ changed since it was last saved
  bool unloaded_ = false;
  CallsFolder calls_{spool_};
  std::unique_ptr<line::Line> line_;
  // The same line as the simulated one, for a test or the tool to play an incoming call's far end.
  line::simulated::SimulatedLine* simulated_ = nullptr;
  std::optional<TaskImage> running_task_;  // control file of the event on the line
  USHORT running_cached_ = 0;
  SHORT running_status_ = kStatusDialled;
  bool own_redials_ = false;  // SetRedials was called: submissions keep its limits
};

// The task a submission request names: the control file at DS:DX (function 01h) or the
// single-file submission record there (15h), parsed.
Result<TaskImage> SubmittedTask(const Registers& r, BYTE function);

// The caller's file at `path` (read-only, regular files only), or the CAS error that names why
// it cannot be read.
Result<std::vector<std::byte>> ReadCallerFile(std::string_view path);

// The NUL-terminated text at DS:DX, bounded by the registered area; nullopt without a NUL.
std::optional<std::string> TextAt(const Registers& r);

// Writes bytes into the caller's buffer at DS:DX, never past its registered end. False when DS:DX
// names no registered memory.
bool WriteArea(const Registers& r, std::span<const std::byte> bytes);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_ENGINE_H_
