// Every manager function: reads its registers, checks them, and answers in AX (and BX, CX, DX
// where the function replies there). Errors are negated CAS codes in AX.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cas/gateway/gateway.h"
#include "managers/embedded/engine.h"

namespace casfax::manager::detail {
namespace fs = std::filesystem;
using gateway::HighByte;
using gateway::LowByte;
using gateway::Word;

namespace {

// Diagnostics answers this bit in AX while a run lasts, and 0 once its time is up.
constexpr USHORT kDiagnosticsRunning = 0x0040;
// CurrentEvent puts this in BX and leaves AX at 0, so a caller tells an idle line by BX and not by
// AX.
constexpr USHORT kNoCurrentEvent = static_cast<USHORT>(Code(CasError::BadEventHandle));

// The cast keeps the two's complement bits: a code of -5 reaches the caller as FFFBh in AX.
void Fail(Registers& r, CasError error) { r.AX = static_cast<USHORT>(Code(error)); }
void Fail(Registers& r, SHORT code) { r.AX = static_cast<USHORT>(code); }

// A selector past the last queue gives nullopt, which the callers answer as InvalidQueue. Open and
// QueueStatus give selectors 3 and 4 a meaning of their own and handle them outside this check.
std::optional<Queue> QueueOf(BYTE selector) {
  if (selector > kLogQueue) return std::nullopt;
  return static_cast<Queue>(selector);
}

bool ValidDate(unsigned year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // The packed date keeps the year as seven bits counted from 1980, so 2107 (1980 + 127) is the
  // last one it can hold. SetSchedule relies on this bound when it shifts the year into place.
  if (year < 1980 || year > 2107) return false;
  // ok() knows the month lengths and leap years, so 30 February is refused as well as month 13.
  return year_month_day{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                        std::chrono::day{day}}
      .ok();
}

}  // namespace

// The function number is in AL. Each handler gets the whole register set, reads its arguments from
// it and writes its answer over it, so a handler must read a register before it replies there.
void Engine::Dispatch(Registers& r) {
  switch (LowByte(r.AX)) {
    case gateway::kInstalled:
      // AH is kept and only AL changes: 1200h comes back as 12FFh.
      r.AX = Word(HighByte(r.AX), 0xFF);
      break;
    case gateway::kAbortCurrent:
      Abort(r);
      break;
    case gateway::kFindFirst:
      FindFirst(r);
      break;
    case gateway::kFindNext:
      FindNext(r);
      break;
    case gateway::kOpenFile:
      Open(r);
      break;
    case gateway::kDeleteFile:
      Delete(r);
      break;
    case gateway::kDeleteAll:
      DeleteAll(r);
      break;
    case gateway::kGetEventDate:
      GetDate(r);
      break;
    case gateway::kSetEventDate:
      SetSchedule(r, true);
      break;
    case gateway::kGetEventTime:
      GetTime(r);
      break;
    case gateway::kSetEventTime:
      SetSchedule(r, false);
      break;
    case gateway::kGetExternalData:
      ExternalData(r);
      break;
    case gateway::kReceiveState:
      ReceiveState(r);
      break;
    case gateway::kCurrentEvent:
      CurrentEvent(r);
      break;
    case gateway::kQueueStatus:
      QueueStatus(r);
      break;
    case gateway::kHardwareStatus:
      HardwareStatus(r);
      break;
    case gateway::kDiagnostics:
      Diagnostics(r);
      break;
    case gateway::kMoveFile:
      Move(r);
      break;
    case gateway::kUnload:
      Unload(r);
      break;
    case gateway::kSetCoverStatus:
      CoverStatus(r);
      break;
    default:
      Fail(r, CasError::UnknownCommand);
      break;
  }
}

// A single send is parsed straight from the record at DS:DX. For any other function the caller
// names a control file, which is read and then parsed; a failed read passes its own error on, so
// the caller can tell it from a malformed file.
Result<TaskImage> SubmittedTask(const Registers& r, BYTE function) {
  if (function == gateway::kSubmitSingle) return ParseSendOne(host::ResolveFar(r.DS, r.DX));
  const auto name = TextAt(r);
  if (!name) return CasError::InvalidParameter;
  const auto bytes = ReadCallerFile(*name);
  if (!bytes.ok()) return Result<TaskImage>::Failure(bytes.error);
  return ParseControlFile(bytes.value);
}

// Ends the call on the line as aborted and answers its handle in AX. RunningProgress both tells
// whether a call is running and fills in the task that Complete takes over.
void Engine::Abort(Registers& r) {
  TaskImage task;
  if (!RunningProgress(&task)) return Fail(r, CasError::BadEventHandle);
  // Copied before Complete, which ends the running event, because the answer below still needs the
  // handle.
  const USHORT handle = state_.running;
  // A clock set back during the call must not give an end before its start, so the start is the
  // earliest end allowed.
  const LocalSeconds now = std::max(Now(), state_.running_start);
  Complete(std::move(task), kStatusAborted, now);
  r.AX = handle;
}

// DL is the queue, DH the direction flag (0 or 1) and CX the status to look for. The status of an
// entry comes from StatusSeen through the lambda. BX is written only when an event was found.
void Engine::FindFirst(Registers& r) {
  const auto queue = QueueOf(LowByte(r.DX));
  if (!queue) return Fail(r, CasError::InvalidQueue);
  if (HighByte(r.DX) > 1) return Fail(r, CasError::InvalidParameter);
  const auto found =
      index_.FindFirst(*queue, r.CX, HighByte(r.DX) == 1,
                       [this](USHORT h, const Entry& e) { return StatusSeen(h, e); });
  if (!found) return Fail(r, CasError::NoMoreEvents);
  r.AX = 0;
  r.BX = *found;
}

// Only the queue comes with this call; the status and direction given to FindFirst are not passed
// again. The index's own error is answered as it is.
void Engine::FindNext(Registers& r) {
  const auto queue = QueueOf(LowByte(r.DX));
  if (!queue) return Fail(r, CasError::InvalidQueue);
  const Result<USHORT> found =
      index_.FindNext(*queue, [this](USHORT h, const Entry& e) { return StatusSeen(h, e); });
  if (!found.ok()) return Fail(r, found.error);
  r.AX = 0;
  r.BX = found.value;
}

// Opens a file of an event and answers a handle in BX. In the receive queue CX picks a received
// file, with 0 for the control file; in the other two queues CX is not looked at and the control
// file is opened.
void Engine::Open(Registers& r) {
  const BYTE selector = LowByte(r.DX);
  if (selector == 3 || selector == 4) {  // group files: this manager runs no group events
    const Queue owner = selector == 3 ? kTaskQueue : kLogQueue;
    return Fail(r, index_.Find(r.BX, owner) ? CasError::FileNotFound : CasError::BadEventHandle);
  }
  const auto queue = QueueOf(selector);
  if (!queue) return Fail(r, CasError::InvalidQueue);
  if (!index_.Find(r.BX, *queue)) return Fail(r, CasError::BadEventHandle);
  fs::path path;  // empty: the control file
  if (*queue == kReceiveQueue && r.CX != 0) {
    auto task = Load(*queue, r.BX);
    if (!task) return Fail(r, CasError::BadEventHandle);
    // File numbers start at 1, so with two files CX = 2 is files[1] and CX = 3 is refused. CX = 0
    // never gets here, which keeps the subtraction below from wrapping.
    if (r.CX > task->files.size()) return Fail(r, CasError::FileNotFound);
    FileTransferRecord& file = task->files[r.CX - 1u];
    if (file.FileStatus == kFileMoved || file.FileStatus == kFileDeleted) {
      return Fail(r, CasError::FileNotFound);
    }
    path = spool_.DataPath(r.BX, r.CX, file.FileType);
    // Only the first opening changes the record; opening the file again stores nothing.
    if (file.FileStatus == kFileUntouched) {
      file.FileStatus = kFileOpened;
      Touch(kReceiveQueue);
      Store(kReceiveQueue, r.BX, *task);
    }
  }
  // Through the spool, which follows no link and opens only what the manager wrote.
  const int fd = path.empty() ? spool_.OpenControl(*queue, r.BX) : spool_.OpenForReading(path);
  if (fd < 0) {
    // errno must be read before another call can change it. A missing file has a CAS code of its
    // own, and other failures are answered as DOS errors.
    return Fail(r, errno == ENOENT ? Code(CasError::FileNotFound)
                                   : DosFailure(host::DosErrorFromErrno(errno)));
  }
  USHORT handle = 0;
  if (const USHORT dos = host::AdoptFile(fd, handle); dos != 0) return Fail(r, DosFailure(dos));
  r.AX = 0;
  r.BX = handle;
}

// Deletes for both Delete and DeleteAll, and returns 0 or a negated code. A nonzero number deletes
// one file of a received event; in the other queues the number is ignored and the whole event
// goes.
SHORT Engine::DeleteOne(Queue queue, USHORT handle, USHORT number) {
  if (!index_.Find(handle, queue)) return Code(CasError::BadEventHandle);
  // The call on the line is still working from this task, so it has to end or be aborted first.
  if (queue == kTaskQueue && handle == state_.running) return Code(CasError::BoardBusy);
  auto task = Load(queue, handle);
  if (!task) return Code(CasError::BadEventHandle);
  Touch(queue);
  if (queue != kReceiveQueue || number == 0) {
    RemoveEvent(queue, handle, *task);
    return 0;
  }
  if (number > task->files.size()) return Code(CasError::FileNotFound);
  FileTransferRecord& file = task->files[number - 1u];
  if (file.FileStatus == kFileMoved || file.FileStatus == kFileDeleted) {
    return Code(CasError::FileNotFound);
  }
  // The record keeps its place, marked as deleted, so later files keep their numbers: after file 1
  // goes, file 2 is still number 2. The event stays in the queue even when its last file is
  // deleted.
  file.FileStatus = kFileDeleted;
  Store(queue, handle, *task);  // the record first: a crash then leaves only a stray data file
  spool_.Remove(spool_.DataPath(handle, number, file.FileType));
  spool_.Remove(spool_.PagesPath(handle, number));
  return 0;
}

void Engine::Delete(Registers& r) {
  const auto queue = QueueOf(LowByte(r.DX));
  if (!queue) return Fail(r, CasError::InvalidQueue);
  r.AX = static_cast<USHORT>(DeleteOne(*queue, r.BX, r.CX));
}

void Engine::DeleteAll(Registers& r) {
  const auto queue = QueueOf(LowByte(r.DX));
  if (!queue) return Fail(r, CasError::InvalidQueue);
  SHORT result = 0;
  // The loop runs over a copy of the order, because deleting an event changes the index and would
  // invalidate an iterator into the live set. An error does not stop the loop: a running task is
  // left with BoardBusy while the others go, and the last error is the answer.
  for (const auto& [key, handle] : std::set<Index::Key>(index_.Order(*queue))) {
    if (const SHORT error = DeleteOne(*queue, handle, 0); error != 0) result = error;
  }
  r.AX = static_cast<USHORT>(result);
}

void Engine::GetDate(Registers& r) {
  const auto queue = QueueOf(LowByte(r.DX));
  if (!queue) return Fail(r, CasError::InvalidQueue);
  const Entry* entry = index_.Find(r.BX, *queue);
  if (!entry) return Fail(r, CasError::BadEventHandle);
  // The sort key has the packed date in its upper 16 bits and the packed time in the lower 16. A
  // date of 2A4Fh gives year 21, month 2 and day 15, so CX = 2001 and DX = 020Fh.
  const USHORT date = static_cast<USHORT>(entry->key >> 16);
  r.AX = 0;
  r.CX = static_cast<USHORT>(1980 + (date >> 9));
  r.DX = Word(static_cast<BYTE>(date >> 5 & 0x0F), static_cast<BYTE>(date & 0x1F));
}

void Engine::GetTime(Registers& r) {
  const auto queue = QueueOf(LowByte(r.DX));
  if (!queue) return Fail(r, CasError::InvalidQueue);
  const Entry* entry = index_.Find(r.BX, *queue);
  if (!entry) return Fail(r, CasError::BadEventHandle);
  // Five bits of hour, six of minute and five of two-second units: 6DAFh is 13:45:30, answered as
  // CX = 0D2Dh and DX = 1E00h.
  const USHORT time = static_cast<USHORT>(entry->key & 0xFFFF);
  r.AX = 0;
  r.CX = Word(static_cast<BYTE>(time >> 11), static_cast<BYTE>(time >> 5 & 0x3F));
  r.DX = Word(static_cast<BYTE>((time & 0x1F) * 2), 0);
}

// Sets either the date or the time of a waiting task and leaves the other half as it was. The
// arguments are checked before the task is loaded, so a refused call changes nothing.
void Engine::SetSchedule(Registers& r, bool date) {
  if (!index_.Find(r.BX, kTaskQueue)) return Fail(r, CasError::BadEventHandle);
  if (r.BX == state_.running) return Fail(r, CasError::BoardBusy);
  USHORT packed = 0;
  if (date) {
    const unsigned month = HighByte(r.DX);
    const unsigned day = LowByte(r.DX);
    const bool zero = r.CX == 0 && month == 0 && day == 0;  // "at once"
    if (!zero && !ValidDate(r.CX, month, day)) return Fail(r, CasError::InvalidParameter);
    // ValidDate has bounded the year, so the offset is at most 127 and the shift by 9 stays within
    // 16 bits. An all-zero date leaves packed at 0.
    if (!zero) packed = static_cast<USHORT>((r.CX - 1980) << 9 | month << 5 | day);
  } else {
    const unsigned hour = HighByte(r.CX);
    const unsigned minute = LowByte(r.CX);
    const unsigned second = HighByte(r.DX);
    if (hour > 23 || minute > 59 || second > 59) return Fail(r, CasError::InvalidParameter);
    // Seconds are stored in steps of two, so an odd one is rounded down: 31 is kept as 15 and
    // GetTime answers 30.
    packed = static_cast<USHORT>(hour << 11 | minute << 5 | second / 2);
  }
  auto task = Load(kTaskQueue, r.BX);
  if (!task) return Fail(r, CasError::BadEventHandle);
  (date ? task->header.SendDate : task->header.SendTime) = packed;
  Touch(kTaskQueue);
  Store(kTaskQueue, r.BX, *task);
  r.AX = 0;
}

void Engine::ExternalData(Registers& r) {
  // The block starts as zeros, so a text shorter than its field is already padded and ended by a
  // NUL.
  std::array<std::byte, kExternalDataSize> block{};
  block[0] = std::byte{1};
  block[1] = std::byte{2};
  // The configuration directory is the spool, when its name fits the 68-byte field.
  std::string folder = spool_.root().string();
  if (!folder.ends_with('/')) folder.push_back('/');
  // At most 67 characters are copied, which leaves the closing NUL. A longer name is left out
  // whole, since a cut path would name another directory.
  if (folder.size() < 68) std::memcpy(block.data() + 2, folder.data(), folder.size());
  // The default sender name is the station's, in its 32-byte field with room for a NUL.
  const std::string sender = options_.pages.station_name.substr(0, 31);
  std::memcpy(block.data() + 0x60, sender.data(), sender.size());
  const std::string csid = options_.station.csid.substr(0, 20);
  std::memcpy(block.data() + 0x80, csid.data(), csid.size());
  if (!WriteArea(r, block)) return Fail(r, CasError::InvalidParameter);
  r.AX = 0;
}

// DH = 0 asks for the ring setting and DH = 1 sets it from DL; both answer it in AX.
void Engine::ReceiveState(Registers& r) {
  const BYTE mode = HighByte(r.DX);
  if (mode == 0) {
    // A setting still waiting for the call to end is the one reported, so a caller reads back what
    // it last set.
    r.AX = state_.has_pending ? state_.pending_rings : state_.rings;
    return;
  }
  if (mode != 1) return Fail(r, CasError::InvalidParameter);
  const BYTE rings = LowByte(r.DX);
  if (state_.running != 0) {  // the call on the line finishes under the old setting
    state_.pending_rings = rings;
    state_.has_pending = 1;
  } else {
    state_.rings = rings;
    // A setting made on an idle line takes effect now, and an older waiting one must not replace
    // it later.
    state_.has_pending = 0;
  }
  dirty_ = true;
  r.AX = rings;
}

void Engine::CurrentEvent(Registers& r) {
  TaskImage task;
  line::CallStatus call;
  const auto progress = RunningProgress(&task, &call);
  r.AX = 0;
  if (!progress) {
    r.BX = kNoCurrentEvent;
    return;
  }
  // The progress is written into this local copy only. Nothing is stored, so asking does not
  // change the task in its queue.
  ApplyProgress(task, *progress);
  task.header.EventStatus = progress->status;
  if (call.answered && progress->status == kStatusSending) {
    StoreVerbatim(task.header.RemoteCsid, call.far_ident);
  }
  // The header comes first and the record of the file being sent or received follows it. Without
  // files the record part stays zero.
  std::array<std::byte, kStatusAreaSize> area{};
  std::memcpy(area.data(), &task.header, kControlHeaderSize);
  if (!task.files.empty()) {
    std::memcpy(area.data() + kControlHeaderSize, &task.files[progress->current_file],
                kFileRecordSize);
  }
  if (!WriteArea(r, area)) return Fail(r, CasError::InvalidParameter);
  r.BX = state_.running;
}

void Engine::QueueStatus(Registers& r) {
  const BYTE selector = LowByte(r.DX);
  // Keeps a count within 0 to 7FFFh, so it can't look like a negative error code in AX: 32768 is
  // answered as 0 and 32769 as 1.
  auto counter = [](std::uint32_t value) { return static_cast<USHORT>(value % 0x8000); };
  r.CX = 0;
  if (selector <= kLogQueue) {
    const Queue queue = static_cast<Queue>(selector);
    r.AX = state_.changes[queue];
    r.BX = counter(static_cast<std::uint32_t>(index_.Count(queue)));
    if (queue == kReceiveQueue) r.CX = counter(index_.Files(queue));
  } else if (selector == 3) {
    r.AX = counter(state_.sends_done);
    r.BX = counter(state_.sends_failed);
  } else if (selector == 4) {
    r.AX = counter(state_.received_files);
    r.BX = counter(state_.received_faxes);
  } else {
    Fail(r, CasError::InvalidQueue);
  }
}

// Builds the status block from the running call, the saved state and the options. Everything read
// from task or call sits behind a test of progress, because RunningProgress fills them only for a
// call on the line.
void Engine::HardwareStatus(Registers& r) {
  std::array<std::byte, kHardwareStatusSize> block{};
  TaskImage task;
  line::CallStatus call;
  const auto progress = RunningProgress(&task, &call);
  const bool diagnosing = DiagnosticsRunning();
  BYTE flags = 0;
  if (progress) flags |= 0x80;
  if (progress && progress->status == kStatusSending) flags |= 0x40;
  if (state_.rings != 0) flags |= 0x20;
  if (diagnosing) flags |= 0x10;
  if (progress && task.header.TransferType != 0) flags |= 0x02;
  block[0x00] = std::byte{flags};
  block[0x01] = std::byte{static_cast<BYTE>(!progress                            ? 0
                                            : progress->status == kStatusSending ? 3
                                                                                 : 1)};
  block[0x02] = std::byte{state_.rings};
  // Values go in low byte first whatever the host's byte order; put32 writes 12345678h as 78 56 34
  // 12.
  auto put16 = [&](std::size_t at, std::uint32_t value) {
    block[at] = std::byte{static_cast<BYTE>(value)};
    block[at + 1] = std::byte{static_cast<BYTE>(value >> 8)};
  };
  auto put32 = [&](std::size_t at, std::uint32_t value) {
    put16(at, value);
    put16(at + 2, value >> 16);
  };
  if (progress) {
    const std::uint32_t total = task.header.TotalPages;  // a packed field: read once, aligned
    put16(0x04, state_.running);
    // The page under way is one past those sent, held at the total: with 3 of 3 sent it shows 3,
    // not 4. A call that isn't sending shows 0.
    put16(0x06, progress->status == kStatusSending ? std::min(progress->pages_sent + 1, total) : 0);
    put16(0x08, total);
    put32(0x0C, progress->bytes_in_current);
  }
  put16(0x0A, 0);  // transmission errors: the simulated line has none
  put16(0x10, static_cast<std::uint32_t>(index_.Count(kTaskQueue)));
  // The running session's rate once it is known, else the board's top speed, in hundreds.
  put16(0x12, progress && call.bit_rate > 0 ? call.bit_rate / 100 : 144);
  block[0x14] = std::byte{'S'};
  block[0x15] = std::byte{1};
  auto put_text = [&](std::size_t at, std::string_view text) {
    // The three text fields start 21 bytes apart (16h, 2Bh, 40h), so 20 characters leave a zero
    // byte before the next one.
    text = text.substr(0, 20);
    std::memcpy(block.data() + at, text.data(), text.size());
  };
  put_text(0x16, options_.station.csid);
  if (progress && progress->status == kStatusSending) {
    put_text(0x2B, call.far_ident);
  }
  put_text(0x40, options_.station.number);
  if (!WriteArea(r, block)) return Fail(r, CasError::InvalidParameter);
  r.AX = 0;
}

void Engine::Diagnostics(Registers& r) {
  const BYTE mode = LowByte(r.DX);
  if (mode == 1) {
    // Starting only notes the time, and DiagnosticsRunning works out the rest from the clock.
    // Starting again during a run begins the full time anew.
    state_.diagnostics_start = Now();
    state_.diagnostics_started = 1;
    dirty_ = true;
    r.AX = 0;
  } else if (mode == 0) {
    r.AX =
        DiagnosticsRunning() ? kDiagnosticsRunning : 0;  // a healthy board passes: no failure bits
  } else {
    Fail(r, CasError::InvalidParameter);
  }
}

// The end is exclusive: started at 100 for 10 seconds, it runs at 109 and is over at 110. The
// separate flag keeps a start time that was never set from counting as a run.
bool Engine::DiagnosticsRunning() const {
  return state_.diagnostics_started &&
         Now() < state_.diagnostics_start + options_.line.diagnostics_seconds;
}

void Engine::Move(Registers& r) {
  if (!index_.Find(r.BX, kReceiveQueue)) return Fail(r, CasError::BadEventHandle);
  if (r.CX == 0) return Fail(r, CasError::InvalidParameter);
  const auto target = TextAt(r);
  // The name must be shorter than the record's field, so that it is stored whole with a NUL after
  // it.
  if (!target || target->empty() || target->size() >= sizeof FileTransferRecord::QFileName) {
    return Fail(r, CasError::InvalidParameter);
  }
  auto task = Load(kReceiveQueue, r.BX);
  if (!task) return Fail(r, CasError::BadEventHandle);
  if (r.CX > task->files.size()) return Fail(r, CasError::FileNotFound);
  FileTransferRecord& file = task->files[r.CX - 1u];
  if (file.FileStatus == kFileMoved || file.FileStatus == kFileDeleted) {
    return Fail(r, CasError::FileNotFound);
  }
  // The move is saved as under way before the file goes, so a process that takes over after a
  // stop in between records it (FinishMove).
  state_.moving_event = r.BX;
  state_.moving_file = r.CX;
  StoreVerbatim(state_.moving_to, *target);
  // Written at once and not left to dirty_, since the note must be on disk before MoveOut touches
  // the file.
  spool_.SaveState(state_);
  const SHORT error = spool_.MoveOut(spool_.DataPath(r.BX, r.CX, file.FileType), *target,
                                     Spool::MovePartial(*target, r.BX, r.CX));
  // The record changes only when the move succeeded; after a failure the file keeps its status and
  // can be moved again.
  if (error == 0) {
    file.FileStatus = kFileMoved;
    StoreVerbatim(file.QFileName, *target);
    Touch(kReceiveQueue);
    Store(kReceiveQueue, r.BX, *task);
    spool_.Remove(spool_.PagesPath(r.BX, r.CX));  // the fax left the spool with its file
  }
  // The note is cleared after a failure too, and before the error is answered, so a finished
  // attempt isn't taken for one still under way.
  state_.moving_event = 0;
  state_.moving_file = 0;
  std::memset(state_.moving_to, 0, sizeof state_.moving_to);
  dirty_ = true;
  if (error != 0) return Fail(r, error);
  r.AX = 0;
}

void Engine::Unload(Registers& r) {
  if (!gateway::IsUnloadKey(r)) {
    return Fail(r, CasError::InvalidParameter);
  }
  // A call on the line has to end before the manager can be unloaded; a wrong key is refused
  // before this is looked at.
  if (state_.running != 0) return Fail(r, CasError::BoardBusy);
  unloaded_ = true;
  r.AX = 0;
}

void Engine::CoverStatus(Registers& r) {
  // Looked up without a queue, since the event may be in the receive queue or the log. A handle in
  // the task queue is answered like an unknown one.
  const Entry* entry = index_.Find(r.BX);
  if (!entry || entry->queue == kTaskQueue) return Fail(r, CasError::BadEventHandle);
  // Only CL counts, as 0 or 1; CH is ignored.
  if (LowByte(r.CX) > 1) return Fail(r, CasError::InvalidParameter);
  const Queue queue = entry->queue;
  auto task = Load(queue, r.BX);
  if (!task) return Fail(r, CasError::BadEventHandle);
  task->header.CoverReadFlag = LowByte(r.CX);
  Touch(queue);
  Store(queue, r.BX, *task);
  r.AX = 0;
}

}  // namespace casfax::manager::detail
