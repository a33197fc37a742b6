// The manager behind the interrupt: one request at a time under the spool lock, each starting by
// bringing the queues up to date with what other processes did and the line up to the clock.
//
// engine.cpp holds the request cycle, the line and the spool bookkeeping; intake.cpp the ways
// events come in (submissions, received faxes); requests.cpp every other function.
#ifndef CASFAX_MANAGER_ENGINE_H_
#define CASFAX_MANAGER_ENGINE_H_

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "casfax_host.h"
#include "casfax_manager.h"
#include "manager/codec.h"
#include "manager/index.h"
#include "manager/line.h"
#include "manager/parse.h"
#include "manager/spool.h"

namespace casfax::manager::detail {

// A file on its way into an event: its bytes and its layout in the transfer record.
struct IncomingFile {
  std::vector<std::byte> bytes;
  FileTransferRecord layout{};
};

class Engine {
 public:
  explicit Engine(Options options);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The interrupt service: answers requests on the multiplex number, chains the rest.
  USHORT Interrupt(Registers& registers);
  SHORT Receive(std::string_view csid, std::span<const std::filesystem::path> files);

  const Options& options() const { return options_; }
  host::InterruptHandler previous;  // the handler this manager replaced on the vector
  USHORT vector = 0;

 private:
  // Request cycle (engine.cpp).
  template <typename Work>
  SHORT Serve(Work work);
  void Begin();
  void Finish();
  void Rebuild();
  void Refresh();
  void Recover();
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
  // Removes the spool's copies of an event's files and its logo.
  void RemoveDataFiles(USHORT handle, const TaskImage& task);
  SHORT StatusSeen(USHORT handle, const Entry& entry) const;

  // Log retention (retention.cpp): removes the log events older than the age Options keeps, and
  // the oldest beyond the number it keeps.
  void ExpireLog(LocalSeconds now);

  // The line (engine.cpp).
  void Advance(LocalSeconds now);
  void Complete(TaskImage task, const Plan& plan, SHORT status, LocalSeconds end);
  void MoveToLog(USHORT handle, const TaskImage& task);
  SHORT Deliver(USHORT handle, const TaskImage& task, const Plan& plan, LocalSeconds end);
  static bool DropsFilesWhenDone(const TaskImage& task);
  void CountReceived(BYTE transfer_type);
  const std::optional<TaskImage>& RunningTask();
  std::optional<Progress> RunningProgress(TaskImage* task = nullptr, Plan* plan = nullptr);
  // The station id the far end of a call gives: the own station's when it is the own number.
  std::string RemoteId(const TaskImage& task, bool own) const;

  // Intake (intake.cpp).
  SHORT Submit(Result<TaskImage> parsed);
  // Publishes a received event under `handle` (already set aside); 0 or the CAS error.
  SHORT CreateReceived(std::string_view csid, const ControlRecord* from,
                       std::vector<IncomingFile> files, LocalSeconds arrived, USHORT handle);
  // A fax from the far end arriving now under `handle`: its handle or the CAS error.
  SHORT ReceiveNow(std::string_view csid, std::vector<IncomingFile> files, USHORT handle);
  void FinishReception();
  void WriteData(USHORT handle, const std::vector<IncomingFile>& files, unsigned first_number);

  // Functions (requests.cpp).
  void SubmitTask(Registers& r);
  void SubmitSingle(Registers& r);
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
  bool bumped_ = false;  // this request has bumped the generation
  bool dirty_ = false;   // state_ changed since it was last saved
  bool unloaded_ = false;
  std::optional<TaskImage> running_task_;  // control file of the event on the line
  USHORT running_cached_ = 0;
  SHORT running_status_ = kStatusDialled;
};

// The caller's file at `path` (read-only, regular files only), or the CAS error that names why
// it cannot be read.
Result<std::vector<std::byte>> ReadCallerFile(std::string_view path);

// The NUL-terminated text at DS:DX, bounded by the registered area; nullopt without a NUL.
std::optional<std::string> TextAt(const Registers& r);

// Writes bytes into the caller's buffer at DS:DX, never past its registered end. False when DS:DX
// names no registered memory.
bool WriteArea(const Registers& r, std::span<const std::byte> bytes);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGER_ENGINE_H_
