// The spool folder on disk: its layout, the lock that serialises requests between processes, the
// manager's persistent state, and the crash-safe ways a file changes there.
//
// Layout (doc/spool.md): task/, receive/ and log/ hold one control file per event, named by its
// handle (0001.ctl); data/ holds the files of every event (0001-01.txt) and their fax pages
// (0001-01.tif); sent/<number>/ what went out to each far end; calls/ the work of the call on the
// line; tmp/ files being written; state, lock, journal, catalogue and the marker that makes the
// folder a spool (casfax-spool) beside them.
//
// Everything inside the spool is reached from descriptors of its own folders and opened without
// following symbolic links, non-blocking, and only when it is a regular file (or a folder where a
// folder belongs), so nothing a link or a FIFO placed there can make the manager read, write or
// wait for anything outside. What is read back is bounded by what the manager can have written.
#ifndef CASFAX_MANAGERS_EMBEDDED_SPOOL_H_
#define CASFAX_MANAGERS_EMBEDDED_SPOOL_H_

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "managers/embedded/codec.h"
#include "os/atomic_write.h"

namespace casfax::manager::detail {

// A failure of the file system inside a request, as a DOS error code; the request answers with
// it as a fatal DOS error.
struct SpoolError {
  USHORT dos;
};

// What the manager keeps between requests and processes, besides the queues themselves.
struct State {
  std::uint64_t generation = 0;             // bumped before every change to the queues
  std::uint16_t next_handle = 1;            // where handle allocation goes on
  std::uint16_t changes[kQueueCount] = {};  // per-queue change counters, 0..7FFFh
  std::uint32_t sends_done = 0;             // successful or cancelled sends
  std::uint32_t sends_failed = 0;
  std::uint32_t received_files = 0;  // file-transfer receptions
  std::uint32_t received_faxes = 0;
  std::uint8_t rings = 1;          // automatic answering; 0 = off
  std::uint8_t pending_rings = 0;  // a change asked for while a call was on the line
  std::uint8_t has_pending = 0;
  std::uint16_t running = 0;       // handle of the task on the line, 0 = none
  std::int64_t running_start = 0;  // when it was dialled
  std::int64_t line_free_at = 0;   // when the line last fell free
  std::int64_t diagnostics_start = 0;
  std::uint8_t diagnostics_started = 0;
  // A call to the own number whose received event is being published: the task on the line and
  // the receive handle set aside for it, saved before the event appears, so a process that takes
  // over the call completes that one delivery instead of making a second. A receive handle with
  // no task is a fax played in from the far end (Receive) being published: a process that takes
  // over counts it when its event is there.
  std::uint16_t delivering_task = 0;
  std::uint16_t delivery_handle = 0;
  // A received file being moved (function 14h): event, file number and target, saved before the
  // file is renamed, so a process that takes over records a move that happened.
  std::uint16_t moving_event = 0;
  std::uint16_t moving_file = 0;
  char moving_to[80] = {};
};

// A data file found in data/: the event handle and file number its name gives.
struct DataFile {
  USHORT handle = 0;
  unsigned number = 0;
  std::string name;  // in data/
};

// Who may use a spool besides its owner.
enum class SpoolAccess {
  kPrivate,      // folders 0700, files 0600
  kSharedGroup,  // folders 02770 (new files keep the folder's group), files 0660
};

// Hears, in one line, what in the spool was skipped or left alone and why.
using ProblemSink = std::function<void(const std::string&)>;

class Spool {
 public:
  // Opens the spool at `root`, creating it when missing. An existing folder is used only when it
  // is empty (it becomes a spool) or is a spool already (it carries the marker, or it is one made
  // before there was a marker: then it gets the marker, and its own folder the access `access`
  // asks for); anything else is refused and left untouched. Then creates the spool's folders when
  // missing and opens the lock and state files. A spool whose folder is shared as a
  // shared spool is made (group rwx and set-group-id) stays shared whatever `access` says. A spool
  // without a state file starts with `fresh`. Throws std::system_error, naming the folder and why,
  // when it cannot be used.
  Spool(std::filesystem::path root, bool flush, const State& fresh,
        SpoolAccess access = SpoolAccess::kPrivate, ProblemSink problems = {});
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Takes the spool lock, and makes sure the folders in use are still the spool's.
  void Lock();
  void Unlock();
  // Without the lock: whether nothing changed since this process last held it, as far as one
  // look tells -- the state slot the next save goes to holds a whole save no newer than the last
  // this process loaded or saved, and the spool's names are as it last saw them. A save under
  // way, or any doubt, says changed. What a request reads from memory then is what it would have
  // read under the lock just before another process's next change.
  bool Unchanged() const;

  // The newest intact copy of the state (it is written to two slots in turn). When the slot the
  // next save goes to holds nothing newer than what this process last loaded or saved, that is
  // still the newest: one read of that slot tells.
  State LoadState();
  void SaveState(const State& state);

  const std::filesystem::path& root() const { return root_; }
  // The mode of the spool's files (0600, or 0660 when shared with a group).
  mode_t file_mode() const;
  std::filesystem::path ControlPath(Queue queue, USHORT handle) const;
  std::filesystem::path DataPath(USHORT handle, unsigned number, BYTE file_type) const;
  // A data file's name as a received event's control file records it (relative to the spool).
  static std::string DataName(USHORT handle, unsigned number, BYTE file_type);
  std::filesystem::path SentFolder(std::string_view folder_name) const;
  // The fax pages (TIFF Class F) of data file `number` of an event (0: its cover page), and of a
  // finished send: what the far end received, and how its session went.
  std::filesystem::path PagesPath(USHORT handle, unsigned number) const;
  std::filesystem::path SentPagesPath(USHORT handle) const;
  std::filesystem::path SessionPath(USHORT handle) const;
  // What the far end kept of a fax whose calls broke off, for the call that resumes it.
  std::filesystem::path KeptPagesPath(USHORT handle) const;
  // The calls made for an event so far and its redial limits (redial.h).
  std::filesystem::path DialsPath(USHORT handle) const;
  // Where the line keeps its calls' work (lines/simulated/worker.h); and a descriptor of that
  // folder of the caller's own (to close), through which a worker writing there cannot be led
  // outside by a link, whatever becomes of the spool's descriptors meanwhile. -1 when it cannot be
  // had.
  std::filesystem::path CallsFolder() const { return root_ / "calls"; }
  int DupCallsFolder() const;

  // Writes a file that nothing names yet (the control file that would name it comes later).
  // When flushing, it and its folder are synced before the next WriteAtomic publishes anything.
  void WriteNew(const std::filesystem::path& path, std::span<const std::byte> bytes);
  // A fresh name in tmp/ for a file this process writes outside the lock (pages being rendered):
  // "<pid>.<n>.<extension>" (tif, dcx pages; dat a copy of a file). Cleanup leaves it alone
  // while this process lives.
  std::filesystem::path StagingPath(std::string_view extension);
  // Writes a staged file (StagingPath), unsynced: adopting it makes it durable.
  void WriteStaged(const std::filesystem::path& path, std::span<const std::byte> bytes);
  // When flushing, brings what was staged to the disk now, before the lock is taken, so that
  // making it durable under the lock costs little.
  void SyncStaged();
  // Moves a staged file (or any file of the spool) to `path`, a name nothing names yet, as
  // WriteNew would have written it; with `copy` the file stays where it was and a copy (a hard
  // link) appears at `path`.
  void Adopt(const std::filesystem::path& from, const std::filesystem::path& path,
             bool copy = false);
  // Replaces or creates a file so that a reader sees the old or the new content, never a mix.
  void WriteAtomic(const std::filesystem::path& path, std::span<const std::byte> bytes);
  // Creates a folder (and its parents) when missing.
  void MakeFolder(const std::filesystem::path& folder);
  // Renames within the spool (an event moving from queue to queue).
  void Rename(const std::filesystem::path& from, const std::filesystem::path& to);
  void Remove(const std::filesystem::path& path);
  // Moves a file out of the spool to `target`, which must not exist yet (FileExists); 0 or the
  // CAS error. Across file systems the file is copied to `partial`, a name beside the target, and
  // linked in at the target only once it is whole; then the spool's file goes, then `partial`.
  SHORT MoveOut(const std::filesystem::path& from, const std::filesystem::path& target,
                const std::filesystem::path& partial);
  // The name beside `target` that a move of received file `number` of event `handle` copies to:
  // hidden, and named for the move, so the manager that finishes a stopped move knows it.
  static std::filesystem::path MovePartial(const std::filesystem::path& target, USHORT handle,
                                           unsigned number);
  // Removes a partial copy a move left beside its target (outside the spool), when it is there.
  void RemovePartial(const std::filesystem::path& partial);
  // Makes what was written durable: the data folder and the queue folders.
  void SyncFolders();

  // The whole of a spool file; nullopt when it does not exist or is not what the manager could
  // have written there (not a regular file, or larger than any it writes: reported).
  std::optional<std::vector<std::byte>> ReadAll(const std::filesystem::path& path) const;
  // A spool file opened for reading, on the same terms as ReadAll: its descriptor, or -1 with
  // errno set (ENOENT missing, EACCES not a file the manager wrote).
  int OpenForReading(const std::filesystem::path& path) const;
  // The control file of an event, opened or read on the same terms, without building its path.
  int OpenControl(Queue queue, USHORT handle) const;
  // The handles whose dial records (data/0001.dials) are there, from one read of data/.
  std::vector<USHORT> ListDials() const;
  // A small file of data/ ("0001.dials"), read through the folder's descriptor with no path built:
  // as ReadAll, for lookups made once per event of a long queue.
  std::optional<std::vector<std::byte>> ReadData(const std::string& leaf) const;
  std::optional<std::vector<std::byte>> ReadControl(Queue queue, USHORT handle) const;
  // Whether a name is present in the spool (whatever it is), without following it.
  bool Exists(const std::filesystem::path& path) const;

  // The journal of changed control files, by which a process that sees another's change reads
  // again only what changed. Every change to a control file appends its handle first; the
  // journal starts over (a new epoch) when it grows long, and a reader whose place it no longer
  // reaches reads the folders whole.
  struct JournalMark {
    std::uint64_t epoch = 0;
    off_t end = 0;
  };
  // Where the journal ends now.
  JournalMark JournalEnd() const;
  // The handles whose control files changed since `mark`, or nullopt when the journal no longer
  // reaches back there.
  std::optional<std::vector<USHORT>> ChangedSince(const JournalMark& mark) const;

  // The catalogue (catalogue.h), whole; nullopt when it is missing or not a file the manager could
  // have written (not a regular file, or larger than any catalogue: reported).
  std::optional<std::vector<std::byte>> ReadCatalogue() const;
  // Replaces the catalogue whole, through tmp/; never synced, as it is only a hint.
  void WriteCatalogue(std::span<const std::byte> bytes);
  // What tells the queue folders apart from how they were: the inode, the modification time and
  // the change time (nanoseconds) of task/, receive/ and log/, in turn.
  using FolderStamps = std::array<std::uint64_t, 9>;
  FolderStamps QueueFolderStamps() const;

  // Handles of the control files in a queue folder.
  std::vector<USHORT> ListQueue(Queue queue) const;
  // Every data file the spool names ("002A-01.txt", "002A-123.pcx", and the pages and call
  // results beside them: "002A-01.tif", "002A-fax.tif", "002A-kept.tif", "002A.call"), with the
  // handle and file number its name gives (0 for a call's). Anything else in data/ is not the
  // spool's: left alone, and reported.
  std::vector<DataFile> ListData() const;
  // Removes what an interrupted write left in tmp/: names of the spool's own temporary files
  // only, regular files only, and none that a live process is staging (its tmp/<pid>.live is
  // locked). True when it found any of a process that is gone: a process that stopped, or one
  // that kept its mark (KeepLiveMark), may have left other files behind.
  bool ClearTemporary();
  // This process may leave behind what a stopped one does (a change failed half-way): its mark
  // in tmp/ stays when it ends, so the next manager to start looks for what it left.
  void KeepLiveMark();
  // Reports a problem with a name in the spool, once per name and problem in this process.
  void Report(const std::string& name, const std::string& problem) const;

 private:
  struct Place;
  enum Folder : int { kTask, kReceive, kLog, kData, kSent, kTmp, kCalls, kFolderCount };

  void Identify();
  bool MakeRoot();
  void OpenRoot(bool created);
  void WriteMarker();
  void CheckMarker();
  void AdoptUnmarked(const std::vector<std::pair<std::string, unsigned char>>& names);
  void OpenFolders();
  void CheckFolders();
  int OpenFile(int dir, const char* name, int flags, const char* what);
  Place Resolve(const std::filesystem::path& path) const;
  // Opens `leaf` in folder `dir` for reading as OpenForReading does; `shown` names it in reports.
  int OpenIn(int dir, const char* leaf, const std::function<std::string()>& shown) const;
  int FolderFd(const std::filesystem::path& folder, int& owned) const;
  void SyncFolder(const std::filesystem::path& folder) const;
  void OpenLock();
  void MarkLive();
  void OpenJournal();
  void Journal(const Place& place);
  void CloseFiles();
  void WriteFile(const std::filesystem::path& path, std::span<const std::byte> bytes, bool sync);
  // How the spool writes a new file: its mode, and synced when `sync` and flushing.
  os::WriteOptions NewFileOptions(bool sync) const;

  std::filesystem::path root_;
  bool flush_;
  SpoolAccess access_;
  ProblemSink problems_;
  mutable std::set<std::string> reported_;
  int root_fd_ = -1;
  int folders_[kFolderCount] = {-1, -1, -1, -1, -1, -1, -1};
  int lock_fd_ = -1;
  pid_t lock_pid_ = 0;  // the process lock_fd_ was opened in
  int state_fd_ = -1;
  int journal_fd_ = -1;
  int live_fd_ = -1;  // tmp/<pid>.live, locked while this process uses the spool
  pid_t live_pid_ = 0;
  bool keep_live_mark_ = false;
  std::int64_t names_changed_ = 0;  // the spool folder's stamp when its names were last checked
  bool names_settled_ = false;      // and that stamp was older than the clock's blur then
  std::uint64_t state_sequence_ = 0;
  std::optional<State> state_known_;  // the state of slot state_sequence_, as loaded or saved
  unsigned temp_counter_ = 0;
  bool folders_dirty_ = false;
  std::filesystem::path unsynced_folder_;  // where WriteNew wrote since the last publishing
  unsigned unsynced_files_ = 0;            // how many files it wrote there
};

// Test seam for crash tests: the process kills itself with SIGKILL just before the `step`-th
// change it makes to the spool's files from now on (1 = the next one); 0 turns it off. Each file
// written, renamed or removed and each state save is one step.
void KillBeforeSpoolStep(unsigned step);
// Counts one step; called by everything that changes the spool's files, with what it does to
// which name ("write data/0001-01.txt", "rename task/0001.ctl", "save state").
void SpoolStep(std::string_view action, const std::filesystem::path& path);
// Test seam: `watch` hears each step, and each folder synced ("sync data", "sync all" for the
// whole file system), in the order they happen; empty turns it off.
void WatchSpool(std::function<void(const std::string&)> watch);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_SPOOL_H_
