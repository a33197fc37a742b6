// The request cycle, the spool bookkeeping and the line.
//
// Every request runs under the spool lock: it reads the state, rebuilds the in-memory index when
// another process changed the queues (the state's generation moved), brings the line up to the
// clock, does its work and saves the state. A change to the queues first bumps the generation in
// the saved state, then touches the files, so whoever takes the lock next, even after this
// process died half-way, knows to look at the folders again.
//
// The line serves due tasks one at a time in queue order. A task is dialled when it is due and
// the line is free, so where each call stands follows from the clock alone. A finished call is
// completed in three steps that each leave a state a restart understands: its control file gets
// the final status while it is still in the task queue, the state forgets the call, and the
// control file moves to the log queue. A process that finds a call stopped before the first step
// runs it again; what the call delivered is made so that running it twice delivers it once.
#include "managers/embedded/engine.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include "cas/gateway/gateway.h"
#include "lines/simulated/simulated_line.h"
#include "lines/sip/sip_line.h"
#include "managers/embedded/catalogue.h"
#include "managers/embedded/pages.h"
#include "managers/embedded/session_record.h"

namespace casfax::manager::detail {
namespace fs = std::filesystem;

namespace {

State FreshState(const Options& options) {
  State state;
  state.rings = options.answer_rings;
  return state;
}

Options WithClock(Options options) {
  if (!options.clock) options.clock = SystemClock();
  return options;
}

// The event status a call's end gives.
SHORT StatusOf(line::Ending ending) {
  switch (ending) {
    case line::Ending::kDelivered:
      return kStatusDone;
    case line::Ending::kBusy:
      return Code(CasError::TooManyDialRetries);
    case line::Ending::kNoAnswer:
      return Code(CasError::CannotGetThrough);
    case line::Ending::kIncompatible:
      return Code(CasError::RemoteIncompatible);
    case line::Ending::kNoFileTransfer:
      return Code(CasError::RemoteNoFileTransfer);
    case line::Ending::kWrongNumber:
      return Code(CasError::BadPhoneNumber);
    case line::Ending::kNoRoom:
      return DosFailure(host::kDosDiskFull);
    case line::Ending::kCut:
      break;
  }
  return Code(CasError::UnexpectedDisconnect);
}

}  // namespace

std::unique_ptr<line::Line> Engine::OpenSipLine(const SipLineOptions& sip) {
  line::sip::SipLineConfig config;
  config.agent.address = sip.address;
  config.agent.port = sip.port;
  config.agent.user = sip.user;
  config.agent.domain = sip.domain;
  config.agent.outbound_proxy = sip.outbound_proxy;
  // Only the owner listens, so only the owner registers where calls for the station go.
  if (sip.owner) config.agent.registrar = sip.registrar;
  config.agent.registration_expiry = std::chrono::seconds(sip.registration_seconds);
  config.agent.dial_timeout = std::chrono::seconds(sip.dial_seconds);
  config.ring = std::chrono::milliseconds(sip.ring_milliseconds);
  // An incoming call waits for its rings; the agent refuses it only well after them.
  config.agent.answer_timeout = config.ring * 255 + std::chrono::seconds(10);
  std::string error;
  if (!sip.credentials_file.empty() || sip.environment_credentials) {
    config.agent.credentials = line::sip::LoadCredentials(sip.credentials_file, error);
    if (!config.agent.credentials) throw std::runtime_error("SIP line: " + error);
  }
  config.ident = options_.station.csid.substr(0, 20);
  config.owner = sip.owner;
  config.unpaced = sip.unpaced;
  config.file_mode = spool_.file_mode();
  config.flush = options_.flush;
  auto line = line::sip::SipLine::Open(std::move(config), calls_, error);
  if (!line) throw std::runtime_error("SIP line: " + error);
  return line;
}

std::vector<std::string> CallsFolder::Names() const {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(spool_.CallsFolder(), error)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

Engine::Engine(Options options)
    : options_(WithClock(std::move(options))),
      spool_(options_.spool, options_.flush, FreshState(options_),
             options_.shared_group ? SpoolAccess::kSharedGroup : SpoolAccess::kPrivate,
             options_.spool_problems) {
  if (options_.sip) {
    line_ = OpenSipLine(*options_.sip);
  } else {
    auto simulated = std::make_unique<line::simulated::SimulatedLine>(
        line::simulated::Config{options_.line, options_.outcomes, options_.station, options_.flush,
                                spool_.file_mode()},
        calls_);
    simulated_ = simulated.get();
    line_ = std::move(simulated);
  }
  spool_.Lock();
  try {
    state_ = spool_.LoadState();
    Recover();
  } catch (const SpoolError&) {
    spool_.KeepLiveMark();  // what recovery did not finish, the next manager does
    spool_.Unlock();
    throw std::system_error(std::make_error_code(std::errc::io_error), "spool recovery");
  }
  spool_.Unlock();
}

// What this process changed goes into the catalogue, so the next process to start need not
// replay it; brought up to date by the journal first, never by reading the folders.
Engine::~Engine() {
  try {
    spool_.Lock();
    state_ = spool_.LoadState();
    if (known_generation_ != ~std::uint64_t{0} && state_.generation != known_generation_ &&
        spool_.ChangedSince(journal_mark_)) {
      Refresh();
    }
    if (state_.generation == known_generation_) {
      journal_mark_ = spool_.JournalEnd();
      marked_generation_ = state_.generation;
      SaveCatalogue(false);
    }
  } catch (...) {  // a destructor throws nothing: the next process replays or reads the folders
  }
  spool_.Unlock();
}

// What an interrupted process can leave behind: files in tmp/, data files of an event that never
// appeared or that its event no longer names (deleted or moved), a move of a received file that
// was not recorded, a finished task that did not reach the log, a call on the line whose task is
// gone. data/ is looked through only when a process left its mark in tmp/ (it stopped, or a
// change of its failed half-way) or the folders were read whole anyway.
void Engine::Recover() {
  bool look_in_data = spool_.ClearTemporary();
  if (!LoadCatalogue()) {
    Rebuild();
    look_in_data = true;
  } else if (state_.generation != known_generation_) {
    Refresh();
  }
  if (state_.moving_event != 0) FinishMove();
  if (state_.delivery_handle != 0 && state_.delivering_task == 0) FinishReception();
  // Only a task the index says is finished can be one that did not reach the log.
  std::vector<USHORT> finished;
  for (const auto& [key, handle] : index_.Order(kTaskQueue)) {
    if (handle != state_.running && index_.Find(handle)->status != kStatusWaiting) {
      finished.push_back(handle);
    }
  }
  bool changed = false;
  for (const USHORT handle : finished) {
    if (const auto task = Load(kTaskQueue, handle);
        task && task->header.EventStatus != kStatusWaiting) {
      if (!changed) Touch(kLogQueue);
      changed = true;
      MoveToLog(handle, *task);
    }
  }
  // A received event's files that its record says deleted or moved: only an event with more
  // numbered files in data/ than its record keeps can have any, so only those are read.
  const fs::path data = spool_.root() / "data";
  std::map<USHORT, std::vector<DataFile>> received_files;
  for (DataFile& file : look_in_data ? spool_.ListData() : std::vector<DataFile>{}) {
    const Entry* entry = index_.Find(file.handle);
    if (entry == nullptr) {
      spool_.Remove(data / file.name);
    } else if (entry->queue == kReceiveQueue && file.number != 0) {
      received_files[file.handle].push_back(std::move(file));
    }
  }
  for (const auto& [handle, files] : received_files) {
    std::set<unsigned> numbers;
    for (const DataFile& file : files) numbers.insert(file.number);
    if (numbers.size() <= index_.Find(handle)->files) continue;
    const auto received = Load(kReceiveQueue, handle);
    if (!received) continue;
    for (const DataFile& file : files) {
      if (file.number > received->files.size()) continue;
      const BYTE status = received->files[file.number - 1].FileStatus;
      if (status == kFileDeleted || status == kFileMoved) spool_.Remove(data / file.name);
    }
  }
  line_->ReleaseAllBut(state_.running);
  if (state_.running != 0 && index_.Find(state_.running, kTaskQueue) == nullptr) {
    state_.running = 0;
    state_.delivering_task = 0;
    state_.delivery_handle = 0;
    state_.line_free_at = std::max(state_.line_free_at, state_.running_start);
    dirty_ = true;
  }
  Finish();
}

// One request under the spool lock: brought up to date, worked, saved. A failure inside answers
// with an error code, never an exception, and makes the next request read the folders again, as
// the files may not match the index any more.
template <typename Work>
SHORT Engine::Serve(Work work, bool reads_only) {
  SHORT reply;
  try {
    if (reads_only && Quiet()) return work();
    spool_.Lock();
    Begin();
    reply = work();
    Finish();
  } catch (const SpoolError& error) {
    reply = DosFailure(error.dos);
    known_generation_ = ~std::uint64_t{0};
    running_cached_ = 0;
    spool_.KeepLiveMark();
  } catch (...) {
    reply = Code(CasError::MultiplexFailed);
    known_generation_ = ~std::uint64_t{0};
    running_cached_ = 0;
    spool_.KeepLiveMark();
  }
  spool_.Unlock();
  return reply;
}

bool Engine::Quiet() {
  // A line that answers calls by itself may have one to file; the simulated line takes none.
  if (simulated_ == nullptr) return false;
  if (known_generation_ != state_.generation || unloaded_ || state_.running != 0 ||
      state_.moving_event != 0 || state_.delivery_handle != 0 || !spool_.Unchanged()) {
    return false;
  }
  const LocalSeconds now = Now();
  if (state_.line_free_at > now || state_.running_start > now || state_.diagnostics_start > now) {
    return false;  // the clock went back: KeepBehind has work
  }
  const auto& tasks = index_.Order(kTaskQueue);
  const Stamp stamp = PackLocal(now);
  if (!tasks.empty() && tasks.begin()->first <= SortKey(stamp.date, stamp.time)) return false;
  return !LogExpires(now);
}

namespace {

// Requests that change nothing in the spool: walks, schedules, counters, and opening a control
// file (opening a received file marks it opened).
bool ReadsOnly(const Registers& r) {
  switch (gateway::LowByte(r.AX)) {
    case gateway::kFindFirst:
    case gateway::kFindNext:
    case gateway::kGetEventDate:
    case gateway::kGetEventTime:
    case gateway::kQueueStatus:
      return true;
    case gateway::kOpenFile:
      return gateway::LowByte(r.DX) != kReceiveQueue || r.CX == 0;
    default:
      return false;
  }
}

}  // namespace

USHORT Engine::Interrupt(Registers& r) {
  if (gateway::HighByte(r.AX) != options_.multiplex || unloaded_) {
    return previous ? previous(r) : USHORT{0};
  }
  const BYTE function = gateway::LowByte(r.AX);
  if (function == gateway::kSubmitTask || function == gateway::kSubmitSingle) {
    // A submission renders its documents before it takes the lock: other processes' requests
    // never wait on it, and it waits only for its own pages.
    std::optional<Prepared> prepared;
    try {
      prepared.emplace(Prepare(SubmittedTask(r, function)));
    } catch (const SpoolError& error) {
      r.AX = static_cast<USHORT>(DosFailure(error.dos));
      return 0;
    } catch (...) {
      r.AX = static_cast<USHORT>(Code(CasError::MultiplexFailed));
      return 0;
    }
    r.AX = static_cast<USHORT>(Serve([&] { return Submit(std::move(*prepared)); }));
    return 0;
  }
  r.AX = static_cast<USHORT>(Serve(
      [&] {
        Dispatch(r);
        return static_cast<SHORT>(r.AX);
      },
      ReadsOnly(r)));
  return 0;
}

SHORT Engine::Receive(std::string_view csid, std::span<const fs::path> files) {
  std::optional<Result<ReceivedFax>> fax;
  try {
    fax.emplace(PrepareReceived(files));
  } catch (const SpoolError& error) {
    return DosFailure(error.dos);
  } catch (...) {
    return Code(CasError::MultiplexFailed);
  }
  return Serve([&] {
    if (simulated_ == nullptr) return Code(CasError::InvalidFunction);
    if (state_.running != 0) return Code(CasError::BoardBusy);
    if (state_.rings == 0) return Code(CasError::CannotGetThrough);
    if (!fax->ok()) return fax->error;
    ReceivedFax& received = fax->value;
    simulated_->Ring({std::string(csid), std::string(), received.pages.path(), received.dcx.path(),
                      received.page_count});
    const SHORT result = FileIncoming(*line_->TakeIncoming());
    if (result > 0) {  // adopted by the new event
      received.pages.Release();
      received.dcx.Release();
    }
    return result;
  });
}

SHORT Engine::FileIncoming(const line::Incoming& fax) {
  const std::uint16_t next_handle = state_.next_handle;
  const USHORT handle = AllocateHandle();
  if (handle == 0) return kNoFreeEventHandles;
  const SHORT result = ReceiveNow(fax.far_ident, {fax.pages, fax.dcx, fax.page_count}, handle);
  if (result <= 0 && !index_.Find(handle)) {
    state_.next_handle = next_handle;  // refused: the handle was not used up
    dirty_ = true;
  }
  return result;
}

// The reception is saved as under way before its event is published and counted after, in one
// save with forgetting it, so a process that takes over after a stop counts it once
// (FinishReception).
SHORT Engine::ReceiveNow(std::string_view csid, const ReceivedPages& pages, USHORT handle) {
  state_.delivering_task = 0;
  state_.delivery_handle = handle;
  spool_.SaveState(state_);
  dirty_ = false;
  const SHORT error = CreateReceived(csid, nullptr, pages, Now(), handle);
  FinishReception();
  return error != 0 ? error : static_cast<SHORT>(handle);
}

// A reception from the far end that a process may have stopped in: counted when its event is
// there, forgotten either way.
void Engine::FinishReception() {
  const USHORT handle = state_.delivery_handle;
  state_.delivery_handle = 0;
  dirty_ = true;
  if (const auto received = Load(kReceiveQueue, handle))
    CountReceived(received->header.TransferType);
}

void Engine::Begin() {
  state_ = spool_.LoadState();
  bumped_ = false;
  dirty_ = false;
  if (state_.generation != known_generation_) Refresh();
  if (state_.moving_event != 0) FinishMove();
  if (state_.delivery_handle != 0 && state_.delivering_task == 0) FinishReception();
  const LocalSeconds now = Now();
  KeepBehind(now);
  line_->SetAnswer(state_.rings);
  Advance(now);
  // A fax the line took by itself since the last request (the simulated line takes none).
  while (const auto fax = line_->TakeIncoming()) FileIncoming(*fax);
  ExpireLog(now);
}

// The clock went back (set back by hand, or a manual clock of another process ran ahead): what
// the state dates after now is brought back to now, so no call waits for a moment that has
// already been and no event is dated in the future. A call on the line starts again from its
// dialling: how far it had got is not known.
void Engine::KeepBehind(LocalSeconds now) {
  for (std::int64_t* moment :
       {&state_.line_free_at, &state_.running_start, &state_.diagnostics_start}) {
    if (*moment > now) {
      *moment = now;
      dirty_ = true;
    }
  }
}

// A process stopped while moving a received file. The move happened when the spool's file is gone
// and the target is there, or when a copy across file systems was already linked in at the target
// (its partial name and the target are one file; the spool's file then goes first). Otherwise it
// did not happen. Either way a partial copy beside the target goes.
void Engine::FinishMove() {
  const USHORT handle = state_.moving_event;
  const unsigned number = state_.moving_file;
  const std::string target(state_.moving_to, strnlen(state_.moving_to, sizeof state_.moving_to));
  state_.moving_event = 0;
  state_.moving_file = 0;
  std::memset(state_.moving_to, 0, sizeof state_.moving_to);
  dirty_ = true;
  auto task = Load(kReceiveQueue, handle);
  if (target.empty() || !task || number == 0 || number > task->files.size()) return;
  FileTransferRecord& file = task->files[number - 1];
  if (file.FileStatus == kFileMoved || file.FileStatus == kFileDeleted) return;
  const fs::path data = spool_.DataPath(handle, number, file.FileType);
  const fs::path partial = Spool::MovePartial(target, handle, number);
  std::error_code error;
  bool moved = false;
  if (spool_.Exists(data)) {
    if (fs::equivalent(partial, target, error)) {
      spool_.Remove(data);
      moved = true;
    }
  } else {
    moved = fs::exists(fs::symlink_status(target, error));
  }
  if (fs::exists(fs::symlink_status(partial, error))) spool_.RemovePartial(partial);
  if (!moved) return;
  file.FileStatus = kFileMoved;
  StoreVerbatim(file.QFileName, target);
  Touch(kReceiveQueue);
  Store(kReceiveQueue, handle, *task);
}

void Engine::Finish() {
  if (dirty_) spool_.SaveState(state_);
  dirty_ = false;
  spool_.SyncFolders();
  // The journal grows only with a change to the queues, and each bumps the generation first.
  if (state_.generation != marked_generation_) {
    journal_mark_ = spool_.JournalEnd();
    marked_generation_ = state_.generation;
  }
  SaveCatalogue(true);
}

bool Engine::LoadCatalogue() {
  index_.Clear();
  const auto bytes = spool_.ReadCatalogue();
  const auto mark = bytes ? DecodeCatalogue(*bytes, index_) : std::nullopt;
  // Of the state's own generation, with the queue folders as it saw them, it is exact; otherwise
  // the journal must reach back to it, and a journal of an earlier boot may have lost what was
  // not yet on disk.
  const bool unchanged = mark && mark->generation == state_.generation && mark->generation != 0;
  const auto boot = BootId();
  if (!mark || (unchanged && mark->folders != spool_.QueueFolderStamps()) ||
      (!unchanged && (mark->boot != boot || boot == std::array<char, 36>{}))) {
    index_.Clear();
    return false;
  }
  known_generation_ = mark->generation;
  journal_mark_ = mark->journal;
  marked_generation_ = mark->generation;
  catalogue_generation_ = mark->generation;
  catalogue_mark_ = mark->journal;
  running_cached_ = 0;
  return true;
}

void Engine::SaveCatalogue(bool far) {
  // A replay of this many changes costs a process about what writing the catalogue costs.
  constexpr off_t kReplayBytes = 2 * 1024;
  if (known_generation_ != state_.generation) return;  // the index may not be current
  const bool same_epoch = journal_mark_.epoch == catalogue_mark_.epoch;
  if (catalogue_generation_ == state_.generation && same_epoch) return;
  if (far && catalogue_generation_ != ~std::uint64_t{0} && same_epoch &&
      journal_mark_.end - catalogue_mark_.end < kReplayBytes) {
    return;
  }
  // Counted as written even when it could not be (the next process then replays more, or reads
  // the folders): a spool where it cannot be written is not tried at every request.
  catalogue_generation_ = state_.generation;
  catalogue_mark_ = journal_mark_;
  try {
    const CatalogueMark mark{state_.generation, journal_mark_, BootId(),
                             spool_.QueueFolderStamps()};
    spool_.WriteCatalogue(EncodeCatalogue(index_, mark));
  } catch (const SpoolError&) {
  }
}

// Another process changed the queues: the events the journal names are read again, or, when it
// does not reach back to where this process left off, the folders whole.
void Engine::Refresh() {
  const auto changed =
      known_generation_ == ~std::uint64_t{0} ? std::nullopt : spool_.ChangedSince(journal_mark_);
  if (!changed) return Rebuild();
  for (const USHORT handle : std::set<USHORT>(changed->begin(), changed->end())) {
    index_.Erase(handle);
    for (const Queue queue : {kTaskQueue, kReceiveQueue, kLogQueue}) {
      if (const auto task = Load(queue, handle)) index_.Put(handle, EntryOf(queue, *task));
    }
  }
  known_generation_ = state_.generation;
  running_cached_ = 0;
}

void Engine::Rebuild() {
  index_.Clear();
  for (const Queue queue : {kTaskQueue, kReceiveQueue, kLogQueue}) {
    for (const USHORT handle : spool_.ListQueue(queue)) {
      if (const auto task = Load(queue, handle)) index_.Put(handle, EntryOf(queue, *task));
    }
  }
  known_generation_ = state_.generation;
  running_cached_ = 0;
}

void Engine::Touch(Queue queue) {
  std::uint16_t& changes = state_.changes[queue];
  changes = changes >= kMaxHandle ? 0 : static_cast<std::uint16_t>(changes + 1);
  dirty_ = true;
  if (!bumped_) {
    bumped_ = true;
    ++state_.generation;
    spool_.SaveState(state_);
    dirty_ = false;
    known_generation_ = state_.generation;
  }
  running_cached_ = 0;
}

USHORT Engine::AllocateHandle() {
  for (unsigned tries = 0; tries < kMaxHandle; ++tries) {
    const USHORT handle =
        state_.next_handle == 0 || state_.next_handle > kMaxHandle ? USHORT{1} : state_.next_handle;
    state_.next_handle = handle == kMaxHandle ? 1 : static_cast<std::uint16_t>(handle + 1);
    dirty_ = true;
    if (index_.Find(handle) == nullptr) return handle;
  }
  return 0;
}

std::optional<TaskImage> Engine::Load(Queue queue, USHORT handle) const {
  const auto bytes = spool_.ReadControl(queue, handle);
  if (!bytes) return std::nullopt;
  Result<TaskImage> parsed = ParseStored(*bytes);
  if (!parsed.ok()) {
    const fs::path path = spool_.ControlPath(queue, handle);
    spool_.Report(path.lexically_relative(spool_.root()).string(),
                  "is not a control file the manager wrote; skipped");
    return std::nullopt;
  }
  return std::move(parsed.value);
}

void Engine::Store(Queue queue, USHORT handle, const TaskImage& task) {
  spool_.WriteAtomic(spool_.ControlPath(queue, handle), Serialize(task));
  index_.Put(handle, EntryOf(queue, task));
}

Entry Engine::EntryOf(Queue queue, const TaskImage& task) const {
  Entry entry;
  entry.queue = queue;
  entry.key = SortKey(task.header.SendDate, task.header.SendTime);
  entry.status = task.header.EventStatus;
  if (queue == kReceiveQueue) {
    for (const FileTransferRecord& file : task.files) {
      if (file.FileStatus != kFileMoved && file.FileStatus != kFileDeleted) ++entry.files;
    }
  }
  return entry;
}

void Engine::RemoveDataFiles(USHORT handle, const TaskImage& task, bool whole) {
  for (std::size_t i = 0; i < task.files.size(); ++i) {
    const FileTransferRecord& file = task.files[i];
    const auto number = static_cast<unsigned>(i + 1);
    spool_.Remove(spool_.PagesPath(handle, number));
    if (file.FileStatus == kFileMoved) continue;  // it left the spool
    spool_.Remove(spool_.DataPath(handle, number, file.FileType));
  }
  spool_.Remove(spool_.DataPath(handle, 0, kTypePcx));  // the logo, when there was one
  spool_.Remove(spool_.PagesPath(handle, 0));           // the cover page
  if (!whole) return;
  spool_.Remove(spool_.SentPagesPath(handle));
  spool_.Remove(spool_.KeptPagesPath(handle));
  spool_.Remove(spool_.SessionPath(handle));
  spool_.Remove(spool_.DialsPath(handle));
}

void Engine::RemoveEvent(Queue queue, USHORT handle, const TaskImage& task) {
  spool_.Remove(spool_.ControlPath(queue, handle));
  index_.Erase(handle);
  RemoveDataFiles(handle, task, true);
}

SHORT Engine::StatusSeen(USHORT handle, const Entry& entry) const {
  return handle == state_.running && entry.queue == kTaskQueue ? running_status_ : entry.status;
}

// ---------------------------------------------------------------------------------------------
// The line.

// The control file of the call on the line, read once per call.
const std::optional<TaskImage>& Engine::RunningTask() {
  if (running_cached_ != state_.running || !running_task_) {
    running_task_ = Load(kTaskQueue, state_.running);
    running_cached_ = state_.running;
  }
  return running_task_;
}

line::Call Engine::CallOf(const TaskImage& task) const {
  line::Call call;
  call.id = {state_.running, state_.running_start};
  call.number = DialledDigits(FieldText(task.header.Phone).value_or("")).value_or("");
  if (task.header.CoverFlag == 1) call.pages.push_back(spool_.PagesPath(state_.running, 0));
  for (std::size_t i = 0; i < task.files.size(); ++i) {
    call.pages.push_back(spool_.PagesPath(state_.running, static_cast<unsigned>(i + 1)));
  }
  call.total_pages = task.header.TotalPages;
  // A fax an earlier call broke off goes on after the pages the far end confirmed then.
  if (const auto dials = Dials(state_.running); dials && call.total_pages > 0) {
    call.first_page = std::min(ResumeAfter(*dials, state_.running_start), call.total_pages - 1);
    if (call.first_page > 0) call.far_pages = spool_.KeptPagesPath(state_.running);
  }
  const Station& station = options_.station;
  call.header = fax::HeaderText(options_.pages.header,
                                {state_.running_start, station.csid.substr(0, 20),
                                 options_.pages.station_name, station.number, call.number});
  call.caller_ident = options_.station.csid.substr(0, 20);
  call.file_transfer = task.header.TransferType == kTransferFile;
  return call;
}

std::optional<line::CallStatus> Engine::CallAt(LocalSeconds at) {
  if (state_.running == 0 || !RunningTask()) return std::nullopt;
  const line::CallId id{state_.running, state_.running_start};
  if (auto status = line_->Status(id, at)) return status;
  line_->Dial(CallOf(*running_task_));
  return line_->Status(id, at);
}

void Engine::ClearCall(USHORT handle) { line_->Release(handle); }

std::optional<Progress> Engine::RunningProgress(TaskImage* task, line::CallStatus* call) {
  const auto status = CallAt(Now());
  if (!status) return std::nullopt;
  if (task != nullptr) *task = *running_task_;
  if (call != nullptr) *call = *status;
  return ProgressOf(*running_task_, *status);
}

void Engine::Advance(LocalSeconds now) {
  for (;;) {
    if (state_.running != 0) {
      if (!RunningTask()) {  // withdrawn behind the line's back: the line is free again
        ClearCall(state_.running);
        state_.running = 0;
        state_.delivering_task = 0;
        state_.delivery_handle = 0;
        dirty_ = true;
        continue;
      }
      const line::CallStatus call = *CallAt(now);
      const LocalSeconds end = state_.running_start + (call.end ? call.end->length : call.elapsed);
      if (running_task_->header.EventStatus != kStatusWaiting) {
        // Completed up to its last step by a process that stopped there.
        Complete(*running_task_, running_task_->header.EventStatus, end);
        continue;
      }
      if (!call.end) {  // still on the line
        running_status_ = ProgressOf(*running_task_, call).status;
        return;
      }
      const SHORT status = StatusOf(call.end->ending);
      if (status != kStatusDone && state_.delivering_task != state_.running &&
          Redial(*running_task_, status, end)) {
        continue;
      }
      Complete(*running_task_, status, end);
      continue;
    }
    const auto& order = index_.Order(kTaskQueue);
    const Stamp stamp = PackLocal(now);
    if (order.empty() || order.begin()->first > SortKey(stamp.date, stamp.time)) break;
    const USHORT handle = order.begin()->second;
    const auto task = Load(kTaskQueue, handle);
    if (!task) {
      index_.Erase(handle);  // unreadable: leave it on disk, out of the line's way
      continue;
    }
    if (task->header.EventStatus != kStatusWaiting) {
      // Finished by a process that stopped before moving it on: it is not called again.
      Touch(kLogQueue);
      MoveToLog(handle, *task);
      continue;
    }
    const auto due = UnpackLocal(task->header.SendDate, task->header.SendTime);
    state_.running = handle;
    state_.running_start = std::max(due.value_or(state_.line_free_at), state_.line_free_at);
    dirty_ = true;
    running_task_ = task;
    running_cached_ = handle;
  }
  state_.line_free_at = std::max(state_.line_free_at, now);
}

void Engine::Complete(TaskImage task, SHORT status, LocalSeconds end) {
  const USHORT handle = state_.running;
  const bool finished_before = task.header.EventStatus != kStatusWaiting;
  line::CallStatus call = *CallAt(end);
  if (!finished_before && state_.delivering_task == handle) {
    // The call already went through to its end and its fax is being delivered: finish that.
    status = kStatusDone;
    if (call.end && state_.running_start + call.end->length > end) {
      end = state_.running_start + call.end->length;
      call = *CallAt(end);
    }
  }
  line_->Abort({handle, state_.running_start});  // an aborted call's session is not wanted
  Touch(kTaskQueue);
  Touch(kLogQueue);
  // The call is on disk as the one on the line before its task changes, so a process taking
  // over after a stop finishes it (counts it, drops its files) rather than merely filing it.
  spool_.SaveState(state_);
  dirty_ = false;
  if (!finished_before) {
    ApplyProgress(task, ProgressOf(task, call));
    std::memset(task.header.RemoteCsid, 0, sizeof task.header.RemoteCsid);
    if (call.answered || state_.delivering_task == handle) {
      StoreVerbatim(task.header.RemoteCsid, call.far_ident.empty()
                                                ? RemoteId(task, state_.delivering_task == handle)
                                                : call.far_ident);
    }
    const Stamp dialled = PackLocal(state_.running_start);
    task.header.SendDate = dialled.date;
    task.header.SendTime = dialled.time;
    try {
      if (status == kStatusDone) status = Deliver(handle, task, call, end);
      KeepSession(handle, call.files);
    } catch (const SpoolError& error) {
      status = DosFailure(error.dos);  // the far end's copy could not be made: the send failed
    }
    task.header.EventStatus = status;
    if (DropsFilesWhenDone(task)) {
      for (FileTransferRecord& file : task.files) file.FileStatus = kFileDeleted;
    }
    Store(kTaskQueue, handle, task);
  }
  // The files go after the final status is stored, so a process taking over never calls with
  // files that are gone; removing what is already gone is no error.
  if (DropsFilesWhenDone(task)) RemoveDataFiles(handle, task, false);
  spool_.Remove(spool_.KeptPagesPath(handle));  // joined into the far end's pages of this call
  if (status == kStatusDone || status == kStatusAborted) {
    ++state_.sends_done;
  } else {
    ++state_.sends_failed;
  }
  if (state_.delivering_task == handle && status == kStatusDone) {
    CountReceived(task.header.TransferType);
  }
  FreeLine(end);
  MoveToLog(handle, task);
  ClearCall(handle);
}

// The line falls free at `end`: the state forgets the call (and a delivery it was making) and
// takes up a receive setting asked for meanwhile, in one save.
void Engine::FreeLine(LocalSeconds end) {
  state_.delivering_task = 0;
  state_.delivery_handle = 0;
  state_.running = 0;
  state_.line_free_at = std::max(state_.line_free_at, end);
  if (state_.has_pending) {
    state_.rings = state_.pending_rings;
    state_.has_pending = 0;
  }
  spool_.SaveState(state_);
  dirty_ = false;
  running_cached_ = 0;
}

// A finished call's session result and the pages the far end kept stay with its log event.
void Engine::KeepSession(USHORT handle, const line::CallFiles& files) {
  if (files.record.empty() || !spool_.Exists(files.record)) return;  // never connected, or cut
  if (!files.pages.empty() && spool_.Exists(files.pages)) {
    spool_.Adopt(files.pages, spool_.SentPagesPath(handle), true);
  }
  spool_.Adopt(files.record, spool_.SessionPath(handle), true);
}

bool Engine::SessionPending() {
  return Serve([&] {
           if (!CallAt(Now())) return SHORT{0};
           return static_cast<SHORT>(line_->NextChange(Now()).pending ? 1 : 0);
         }) == 1;
}

std::optional<LocalSeconds> Engine::NextChange() {
  std::optional<LocalSeconds> next;
  const auto consider = [&](LocalSeconds moment) {
    if (moment > Now() && (!next || moment < *next)) next = moment;
  };
  Serve([&] {
    if (DiagnosticsRunning()) {
      consider(state_.diagnostics_start + options_.line.diagnostics_seconds);
    }
    if (state_.running != 0) {
      if (!CallAt(Now())) return SHORT{0};
      const line::Wake wake = line_->NextChange(Now());
      if (wake.at) consider(*wake.at);
      return SHORT{0};
    }
    const auto& order = index_.Order(kTaskQueue);
    if (!order.empty()) {
      const std::uint32_t key = order.begin()->first;
      const auto due = UnpackLocal(static_cast<USHORT>(key >> 16), static_cast<USHORT>(key));
      consider(std::max(due.value_or(Now()), Now() + 1));
    }
    return SHORT{0};
  });
  return next;
}

std::optional<fax::SessionResult> Engine::Session(USHORT handle) const {
  const auto bytes = spool_.ReadAll(spool_.SessionPath(handle));
  if (!bytes) return std::nullopt;
  return DecodeSession(*bytes);
}

// The pages are handed out by name, so only a regular file the manager could have written there
// is: a link or a FIFO planted in the spool is not (and is reported).
std::optional<fs::path> Engine::FaxPages(USHORT handle) const {
  const auto readable = [&](const fs::path& path) {
    const int fd = spool_.OpenForReading(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  };
  if (spool_.Exists(spool_.SentPagesPath(handle))) {
    return readable(spool_.SentPagesPath(handle)) ? std::optional(spool_.SentPagesPath(handle))
                                                  : std::nullopt;
  }
  if (spool_.Exists(spool_.ControlPath(kReceiveQueue, handle)) &&
      readable(spool_.PagesPath(handle, 1))) {
    return spool_.PagesPath(handle, 1);
  }
  return std::nullopt;
}

std::string Engine::RemoteId(const TaskImage& task, bool own) const {
  if (own) return options_.station.csid;
  return DialledDigits(FieldText(task.header.Phone).value_or("")).value_or("");
}

bool Engine::DropsFilesWhenDone(const TaskImage& task) {
  const SHORT status = task.header.EventStatus;
  return (task.header.DeleteFilesFlag == 1 && status == kStatusDone) ||
         (task.header.DeleteFilesFlag == 2 && status != kStatusWaiting);
}

void Engine::CountReceived(BYTE transfer_type) {
  ++(transfer_type == kTransferFile ? state_.received_files : state_.received_faxes);
  dirty_ = true;
}

void Engine::MoveToLog(USHORT handle, const TaskImage& task) {
  spool_.Rename(spool_.ControlPath(kTaskQueue, handle), spool_.ControlPath(kLogQueue, handle));
  index_.Put(handle, EntryOf(kLogQueue, task));
}

// Hands the fax to the far end: what its session decoded. Running it again for the same call
// (after a process stopped half-way) makes the same copies once: the received event's handle is
// saved with the call before the event is published, and the sent/ copy is replaced whole.
SHORT Engine::Deliver(USHORT handle, const TaskImage& task, const line::CallStatus& call,
                      LocalSeconds end) {
  const bool own = (call.end && call.end->destination == line::Destination::kThisStation) ||
                   state_.delivering_task == handle;
  if (own && state_.delivering_task == handle &&
      spool_.ReadAll(spool_.ControlPath(kReceiveQueue, state_.delivery_handle))) {
    return kStatusDone;  // published before the process stopped
  }
  if (own) {
    if (state_.delivering_task != handle) {
      const USHORT received = AllocateHandle();
      if (received == 0) return kNoFreeEventHandles;
      state_.delivering_task = handle;
      state_.delivery_handle = received;
      spool_.SaveState(state_);
      dirty_ = false;
    }
    const fs::path published = spool_.ControlPath(kReceiveQueue, state_.delivery_handle);
    try {
      const std::uint32_t kept = call.end ? call.end->pages_kept : call.pages_through;
      const ReceivedPages pages{call.files.pages, call.files.dcx, kept, true};
      return CreateReceived(options_.station.csid, &task, pages, end, state_.delivery_handle);
    } catch (const SpoolError&) {
      known_generation_ = ~std::uint64_t{0};  // the index may miss what the failed step did
      spool_.KeepLiveMark();
      if (!spool_.ReadAll(published)) throw;
      return kStatusDone;  // published; only making it durable failed
    }
  }
  const auto digits = DialledDigits(FieldText(task.header.Phone).value_or(""));
  if (!digits) return kStatusDone;
  const fs::path folder = spool_.SentFolder(FolderName(*digits));
  spool_.MakeFolder(folder);
  spool_.Adopt(call.files.pages, folder / spool_.SentPagesPath(handle).filename(), true);
  return kStatusDone;
}

}  // namespace casfax::manager::detail
