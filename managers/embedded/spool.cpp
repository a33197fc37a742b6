// The spool on disk. Every change becomes visible by one rename (or one unlink), so a process
// killed at any instant leaves each event whole in one queue; files that were being written when
// it died sit in tmp/ or, for data files, name an event that never appeared, and both are cleared
// when a manager next starts. With flushing on, a file is synced before the rename that publishes
// it and the folder after, so what a reply acknowledged survives a power loss too.
//
// The state file holds two slots, each with a sequence number and a checksum; a write goes to the
// older slot, so a torn write leaves the other one intact.
//
// Every name inside the spool is reached through a descriptor of its folder (openat and the like)
// with O_NOFOLLOW, so a symbolic link planted there is never followed; files are opened
// non-blocking and used only when fstat says they are regular files.
#include "managers/embedded/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <type_traits>

#include "casfax_host.h"
#include "managers/embedded/pages.h"

namespace casfax::manager::detail {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kStateMagic = 0x3130'4C4F'4F50'5343;  // "CSPOOL01"
constexpr off_t kSlotStride = 512;

// The marker that makes a folder a spool, and the format of the spool it marks.
constexpr const char* kMarkerName = "casfax-spool";
constexpr std::string_view kMarkerText = "casfax spool\nformat 1\n";
constexpr std::string_view kMarkerFormat = "casfax spool\nformat ";

constexpr std::array<const char*, 7> kFolderNames = {"task", "receive", "log",  "data",
                                                     "sent", "tmp",     "calls"};
// Every name the spool makes in its own folder.
constexpr std::array<std::string_view, 13> kRootNames = {
    "task",  "receive", "log",          "data",    "sent",       "tmp",      "calls",
    "state", "lock",    "casfax-spool", "journal", "serve.lock", "catalogue"};
constexpr const char* kCatalogueName = "catalogue";
// A catalogue is at most its header (144 bytes), 7FFFh records of 11 and its checksum.
constexpr std::uintmax_t kMaxCatalogueSize = 256 + 0x7FFF * 11;

// A control file is at most its header, the longest cover text with its NUL and 7FFFh records.
constexpr std::uintmax_t kMaxControlFileSize =
    kControlHeaderSize + sizeof(ControlRecord::CoverText) + 1 + kMaxFiles * kFileRecordSize;
constexpr std::uintmax_t kMaxRootFileSize = 4096;  // the marker
constexpr std::array<BYTE, 3> kFileTypes = {kTypeText, kTypePcx, kTypeDcx};

// The journal: a header (magic, epoch), then one 16-bit handle per change to a control file.
constexpr std::uint64_t kJournalMagic = 0x314C'4E52'554F'4A43;  // "CJOURNL1"
constexpr off_t kJournalHeader = 16;
constexpr off_t kJournalLimit = kJournalHeader + 2 * 65536;

// Files WriteNew syncs one by one before it leaves the rest to one sync of the file system.
constexpr unsigned kSyncEachUpTo = 16;

constexpr int kNoFollow = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

#pragma pack(push, 1)
struct StateSlot {
  std::uint64_t magic;
  std::uint64_t sequence;
  State state;
  std::uint64_t checksum;
};
#pragma pack(pop)
static_assert(std::is_trivially_copyable_v<StateSlot> && sizeof(StateSlot) < kSlotStride);

std::uint64_t Checksum(const StateSlot& slot) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a over everything before the checksum
  const auto* bytes = reinterpret_cast<const unsigned char*>(&slot);
  for (std::size_t i = 0; i < offsetof(StateSlot, checksum); ++i) {
    hash = (hash ^ bytes[i]) * 0x100000001b3ULL;
  }
  return hash;
}

[[noreturn]] void Fail(int error = errno) { throw SpoolError{host::DosErrorFromErrno(error)}; }

// A file time stamp in nanoseconds.
std::int64_t StampNanoseconds(const timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

// The process's id, asked of the kernel once and again in each forked child: every request
// checks whether it runs in the process that opened the spool.
pid_t ProcessId() {
  static pid_t pid = [] {
    ::pthread_atfork(nullptr, nullptr, [] { pid = ::getpid(); });
    return ::getpid();
  }();
  return pid;
}

mode_t FolderMode(SpoolAccess access) { return access == SpoolAccess::kSharedGroup ? 02770 : 0700; }
mode_t FileMode(SpoolAccess access) { return access == SpoolAccess::kSharedGroup ? 0660 : 0600; }

const char* QueueFolder(Queue queue) {
  switch (queue) {
    case kTaskQueue:
      return "task";
    case kReceiveQueue:
      return "receive";
    default:
      return "log";
  }
}

// The handle a file name starts with ("002A.ctl", "002A-01.txt"), or 0.
USHORT HandleOf(std::string_view name) {
  if (name.size() < 5) return 0;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + 4, value, 16);
  if (error != std::errc{} || end != name.data() + 4 || value == 0 || value > kMaxHandle) return 0;
  return static_cast<USHORT>(value);
}

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void WriteAllTo(int fd, std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail();
    done += static_cast<std::size_t>(n);
  }
}

// Up to `limit` bytes of the open file (one more tells that there were more); nullopt on a
// failure to read.
std::optional<std::vector<std::byte>> ReadUpTo(int fd, std::uintmax_t limit) {
  std::vector<std::byte> bytes;
  std::byte chunk[16384];
  while (bytes.size() <= limit) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

// The names in a folder, read through a descriptor of its own (a listing shares no offset with
// another process that holds the folder open), with their types as the folder gives them.
std::vector<std::pair<std::string, unsigned char>> Names(int folder) {
  std::vector<std::pair<std::string, unsigned char>> names;
  const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail();
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    Fail(error);
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_LNK;
      }
    }
    names.emplace_back(std::string(name), type);
  }
  ::closedir(dir);
  return names;
}

const char* Kind(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return "is a folder";
    case DT_LNK:
      return "is a symbolic link";
    case DT_FIFO:
      return "is a FIFO";
    default:
      return "is not a regular file";
  }
}

unsigned& StepsBeforeKill() {
  static unsigned steps = 0;
  return steps;
}

std::function<void(const std::string&)>& Watcher() {
  static std::function<void(const std::string&)> watcher;
  return watcher;
}

void SpoolSynced(const fs::path& folder) {
  if (Watcher()) Watcher()("sync " + folder.string());
}

}  // namespace

// A name inside the spool: the descriptor of its folder and the name there. A folder that had to
// be opened for it (sent/<number>) is closed with it.
struct Spool::Place {
  int dir = -1;
  int owned = -1;
  std::string name;
  Place(int folder, int opened, std::string leaf)
      : dir(folder), owned(opened), name(std::move(leaf)) {}
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (owned >= 0) ::close(owned);
  }
};

void KillBeforeSpoolStep(unsigned step) { StepsBeforeKill() = step; }

void WatchSpool(std::function<void(const std::string&)> watch) { Watcher() = std::move(watch); }

void SpoolStep(std::string_view action, const fs::path& path) {
  if (Watcher()) Watcher()(std::string(action) + " " + path.string());
  unsigned& steps = StepsBeforeKill();
  if (steps != 0 && --steps == 0) ::raise(SIGKILL);
}

Spool::Spool(fs::path root, bool flush, const State& fresh, SpoolAccess access,
             ProblemSink problems)
    : root_(root.lexically_normal()),
      flush_(flush),
      access_(access),
      problems_(std::move(problems)) {
  if (!root_.has_filename() && root_.has_parent_path() && root_ != root_.root_path()) {
    root_ = root_.parent_path();  // "spool/" is "spool"
  }
  try {
    Identify();
    OpenFolders();
    OpenLock();
    Lock();
    state_fd_ = OpenFile(root_fd_, "state", O_RDWR | O_CREAT, "its state file");
    OpenJournal();
    struct stat info {};
    if (::fstat(state_fd_, &info) == 0 && info.st_size == 0) SaveState(fresh);
    Unlock();
  } catch (const SpoolError& error) {
    // A constructor that throws runs no destructor: the files it opened are closed here.
    CloseFiles();
    throw std::system_error(std::make_error_code(std::errc::io_error),
                            "spool folder " + root_.string() +
                                ": its state cannot be written (DOS error " +
                                std::to_string(error.dos) + ")");
  } catch (...) {
    CloseFiles();
    throw;
  }
}

Spool::~Spool() { CloseFiles(); }

void Spool::CloseFiles() {
  if (live_fd_ >= 0) {
    if (live_pid_ == ::getpid() && folders_[kTmp] >= 0 && !keep_live_mark_) {
      ::unlinkat(folders_[kTmp], (std::to_string(live_pid_) + ".live").c_str(), 0);
    }
    ::close(live_fd_);
  }
  live_fd_ = -1;
  if (state_fd_ >= 0) ::close(state_fd_);
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock with it
  for (int& fd : folders_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (root_fd_ >= 0) ::close(root_fd_);
  state_fd_ = journal_fd_ = lock_fd_ = root_fd_ = -1;
}

namespace {

[[noreturn]] void Refuse(const fs::path& root, const std::string& why,
                         std::errc code = std::errc::invalid_argument) {
  throw std::system_error(std::make_error_code(code), "spool folder " + root.string() + ": " + why);
}

}  // namespace

// Opens the spool's own folder, creating it when missing, and decides whether it is a spool: one
// with this manager's marker, an empty folder (made one), or a spool of before there was a marker.
void Spool::Identify() {
  OpenRoot(MakeRoot());
  const auto names = Names(root_fd_);
  const bool marked = std::any_of(names.begin(), names.end(),
                                  [](const auto& entry) { return entry.first == kMarkerName; });
  if (marked) return CheckMarker();
  if (names.empty()) return WriteMarker();
  AdoptUnmarked(names);
}

// Makes the spool's folder, and its parents, when it is missing: whether it made it.
bool Spool::MakeRoot() {
  bool created = false;
  if (::mkdir(root_.c_str(), FolderMode(access_)) == 0) {
    created = true;
  } else if (errno == ENOENT) {
    std::error_code error;
    fs::create_directories(root_.parent_path(), error);
    if (error) {
      Refuse(root_, "its parent folder cannot be made: " + error.message(), std::errc::io_error);
    }
    if (::mkdir(root_.c_str(), FolderMode(access_)) == 0) created = true;
  }
  if (!created && errno != EEXIST) {
    throw std::system_error(errno, std::generic_category(), "spool folder " + root_.string());
  }
  return created;
}

// Opens the folder and settles who may use it.
void Spool::OpenRoot(bool created) {
  // The folder itself may be a link the user made; what is inside it is never followed.
  root_fd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd_ < 0) {
    if (errno == ENOTDIR) Refuse(root_, "it is not a folder", std::errc::not_a_directory);
    throw std::system_error(errno, std::generic_category(), "spool folder " + root_.string());
  }
  // A spool its group may use stays one for every process, whether or not it asks: files a
  // process made private would shut the others out.
  struct stat root_info {};
  if (!created && ::fstat(root_fd_, &root_info) == 0 && (root_info.st_mode & 02070) == 02070) {
    access_ = SpoolAccess::kSharedGroup;
  }
  if (created || access_ == SpoolAccess::kSharedGroup) {
    ::fchmod(root_fd_, FolderMode(access_));  // past the umask; a spool of another owner stays
  }
}

void Spool::WriteMarker() {
  const int fd = OpenFile(root_fd_, kMarkerName, O_WRONLY | O_CREAT | O_TRUNC, "its marker");
  try {
    WriteAllTo(fd, std::as_bytes(std::span(kMarkerText.data(), kMarkerText.size())));
    if (flush_ && ::fsync(fd) != 0) Fail();
  } catch (const SpoolError&) {
    ::close(fd);
    Refuse(root_, "its marker cannot be written", std::errc::io_error);
  }
  ::close(fd);
  if (flush_) ::fsync(root_fd_);
}

// The marker is this manager's, or one cut short while the spool was being made (written again);
// anything else is refused, naming the other format when it is one.
void Spool::CheckMarker() {
  const int fd = ::openat(root_fd_, kMarkerName, O_RDONLY | kNoFollow);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    if (fd >= 0) ::close(fd);
    Refuse(root_, std::string("its marker ") + kMarkerName + " is not a regular file");
  }
  const auto bytes = ReadUpTo(fd, kMaxRootFileSize);
  ::close(fd);
  const std::string text =
      bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
            : std::string();
  if (text == kMarkerText) return;
  if (bytes && text.size() < kMarkerText.size() && kMarkerText.starts_with(text)) {
    return WriteMarker();
  }
  if (text.starts_with(kMarkerFormat) && text.size() < 64) {
    Refuse(root_, "it is a spool of another format (" +
                      text.substr(kMarkerFormat.size(),
                                  text.find('\n', kMarkerFormat.size()) - kMarkerFormat.size()) +
                      "), which this manager does not know");
  }
  Refuse(root_, std::string("its marker ") + kMarkerName + " is damaged");
}

// A spool made before there was a marker holds only names a spool makes, and a state file of
// one; it is given the marker. Anything else is refused untouched.
void Spool::AdoptUnmarked(const std::vector<std::pair<std::string, unsigned char>>& names) {
  for (const auto& [name, type] : names) {
    if (std::find(kRootNames.begin(), kRootNames.end(), name) == kRootNames.end()) {
      Refuse(root_, "it is not a casfax spool: it holds '" + name +
                        "', which a spool never does (nothing in it was touched)");
    }
  }
  bool old_spool = false;
  if (const int fd = ::openat(root_fd_, "state", O_RDONLY | kNoFollow); fd >= 0) {
    struct stat info {};
    for (off_t slot = 0; slot < 2 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode); ++slot) {
      std::uint64_t magic = 0;
      if (::pread(fd, &magic, sizeof magic, slot * kSlotStride) == sizeof magic &&
          magic == kStateMagic) {
        old_spool = true;
      }
    }
    ::close(fd);
  }
  if (!old_spool) {
    Refuse(root_,
           "it is not a casfax spool: it has neither the marker nor the state file of one "
           "(nothing in it was touched)");
  }
  ::fchmod(root_fd_, FolderMode(access_));  // made when spools were open to everyone
  WriteMarker();
}

void Spool::OpenFolders() {
  for (std::size_t i = 0; i < kFolderNames.size(); ++i) {
    const char* name = kFolderNames[i];
    if (::mkdirat(root_fd_, name, FolderMode(access_)) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(),
                              "spool folder " + root_.string() + ": " + name);
    }
    folders_[i] = ::openat(root_fd_, name, kFolderFlags);
    if (folders_[i] < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        Refuse(root_, std::string(name) + " is not a folder (a symbolic link or a file is there)",
               std::errc::not_a_directory);
      }
      throw std::system_error(errno, std::generic_category(),
                              "spool folder " + root_.string() + ": " + name);
    }
    if (access_ == SpoolAccess::kSharedGroup) ::fchmod(folders_[i], FolderMode(access_));
  }
}

// Opens a file of the spool's own folder (the lock, the state) without following a link; when
// `flags` create it, it gets the spool's file mode. Throws std::system_error naming it.
int Spool::OpenFile(int dir, const char* name, int flags, const char* what) {
  int fd = -1;
  bool created = false;
  if ((flags & O_CREAT) != 0) {
    fd = ::openat(dir, name, flags | O_EXCL | kNoFollow, FileMode(access_));
    created = fd >= 0;
  }
  if (fd < 0 && (errno == EEXIST || (flags & O_CREAT) == 0)) {
    fd = ::openat(dir, name, (flags & ~O_CREAT) | kNoFollow);
  }
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode)) {
    ::close(fd);
    fd = -1;
    errno = EISDIR;
  }
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == EISDIR || error == ENXIO) {
      Refuse(root_, std::string(what) + " (" + name + ") is not a regular file",
             std::errc::io_error);
    }
    throw std::system_error(error, std::generic_category(),
                            "spool folder " + root_.string() + ": " + what + " (" + name + ")");
  }
  if (created) ::fchmod(fd, FileMode(access_));
  return fd;
}

void Spool::Lock() {
  // A process forked from the one that opened the spool shares its open lock file, and a lock
  // held through a shared open file keeps neither process out: each process locks through an
  // open file of its own.
  const pid_t pid = ProcessId();
  if (pid != lock_pid_) OpenLock();
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) Fail();
  }
  CheckFolders();
  if (pid != live_pid_) MarkLive();
}

// Staged files are named <pid>.<n>.<extension>; tmp/<pid>.live, locked for as long as the
// process uses the spool, tells cleanup that their writer is alive. A forked process marks itself
// anew (the parent keeps its own lock through its own open file).
void Spool::MarkLive() {
  if (live_fd_ >= 0) ::close(live_fd_);
  live_fd_ = -1;
  live_pid_ = ::getpid();
  const std::string name = std::to_string(live_pid_) + ".live";
  const int fd = ::openat(folders_[kTmp], name.c_str(), O_RDWR | O_CREAT | kNoFollow, 0600);
  if (fd < 0) return;  // staging still works; only cleanup cannot tell this process is alive
  ::fchmod(fd, FileMode(access_));
  ::flock(fd, LOCK_EX | LOCK_NB);
  live_fd_ = fd;
}

// A folder of the spool that was replaced since it was opened (restored from a copy, or moved
// away) is opened again by its name, so the manager never goes on working in one that has left;
// one that was removed is made again.
//
// A name in the spool's folder changes only with its modification time, so while that stays what
// it was at the last look, and was already older than the file system's clock can blur then,
// the names are still the folders this process holds, and one stat of the folder tells.
void Spool::CheckFolders() {
  // Longer than any file system's timestamps lag the clock they are taken from.
  constexpr std::int64_t kStampBlur = 100'000'000;  // nanoseconds
  struct stat root {};
  if (::fstat(root_fd_, &root) != 0) Fail();
  const std::int64_t changed =
      std::max(StampNanoseconds(root.st_mtim), StampNanoseconds(root.st_ctim));
  if (journal_fd_ >= 0 && changed == names_changed_ && names_settled_) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  names_settled_ = false;
  for (std::size_t i = 0; i < kFolderNames.size(); ++i) {
    struct stat named {};
    struct stat open {};
    if (::fstatat(root_fd_, kFolderNames[i], &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstat(folders_[i], &open) == 0 && named.st_ino == open.st_ino &&
        named.st_dev == open.st_dev) {
      continue;
    }
    if (errno == ENOENT) ::mkdirat(root_fd_, kFolderNames[i], FolderMode(access_));  // removed
    const int fd = ::openat(root_fd_, kFolderNames[i], kFolderFlags);
    if (fd < 0) Fail(errno == ELOOP ? ENOTDIR : errno);
    ::close(folders_[i]);
    folders_[i] = fd;
  }
  if (journal_fd_ < 0) return;  // still opening the spool
  struct stat named {};
  struct stat open {};
  if (::fstatat(root_fd_, "journal", &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(journal_fd_, &open) != 0 || named.st_ino != open.st_ino ||
      named.st_dev != open.st_dev) {
    try {
      OpenJournal();
    } catch (const std::system_error&) {
      Fail(EACCES);
    }
  }
  names_changed_ = changed;
  names_settled_ = changed < StampNanoseconds(now) - kStampBlur;
}

// Opens the journal, starting it when it is missing or its header is not one: with an epoch no
// earlier journal had, so no reader takes it for the one it knew. (Writes to it append whatever
// offset they name, as O_APPEND does on Linux; the header is written only into an empty file.)
void Spool::OpenJournal() {
  const int fd = OpenFile(root_fd_, "journal", O_RDWR | O_CREAT | O_APPEND, "its journal");
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = fd;
  std::uint64_t header[2] = {};
  if (::pread(journal_fd_, header, sizeof header, 0) == sizeof header &&
      header[0] == kJournalMagic) {
    return;
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  header[0] = kJournalMagic;
  header[1] = static_cast<std::uint64_t>(now.tv_sec) << 32 ^
              static_cast<std::uint64_t>(now.tv_nsec) ^
              static_cast<std::uint64_t>(::getpid()) << 48;
  if (::ftruncate(journal_fd_, 0) != 0 ||
      ::pwrite(journal_fd_, header, sizeof header, 0) != sizeof header) {
    Refuse(root_, "its journal cannot be written", std::errc::io_error);
  }
}

// Notes a change to a control file before it is made.
void Spool::Journal(const Place& place) {
  if (place.dir != folders_[kTask] && place.dir != folders_[kReceive] &&
      place.dir != folders_[kLog]) {
    return;
  }
  const USHORT handle = HandleOf(place.name);
  if (handle == 0) return;
  struct stat info {};
  if (::fstat(journal_fd_, &info) != 0) Fail();
  if (info.st_size >= kJournalLimit || info.st_size < kJournalHeader || info.st_size % 2 != 0) {
    std::uint64_t header[2] = {};
    if (::pread(journal_fd_, header, sizeof header, 0) != sizeof header) Fail(EIO);
    header[0] = kJournalMagic;
    ++header[1];  // readers from before start over from the folders
    if (::ftruncate(journal_fd_, 0) != 0 ||
        ::pwrite(journal_fd_, header, sizeof header, 0) != sizeof header) {
      Fail();
    }
  }
  if (::write(journal_fd_, &handle, sizeof handle) != sizeof handle) Fail();
}

Spool::JournalMark Spool::JournalEnd() const {
  JournalMark mark;
  struct stat info {};
  std::uint64_t header[2] = {};
  if (::fstat(journal_fd_, &info) == 0 &&
      ::pread(journal_fd_, header, sizeof header, 0) == sizeof header &&
      header[0] == kJournalMagic) {
    mark.epoch = header[1];
    mark.end = info.st_size;
  }
  return mark;
}

std::optional<std::vector<USHORT>> Spool::ChangedSince(const JournalMark& mark) const {
  const JournalMark now = JournalEnd();
  // Longer than the journal ever grows (it starts over first), or out of step: not one to trust.
  if (mark.end < kJournalHeader || now.epoch != mark.epoch || now.end < mark.end ||
      now.end > kJournalLimit || (now.end - mark.end) % 2 != 0) {
    return std::nullopt;
  }
  std::vector<USHORT> handles(static_cast<std::size_t>((now.end - mark.end) / 2));
  const auto bytes = static_cast<ssize_t>(handles.size() * sizeof(USHORT));
  if (bytes > 0 &&
      ::pread(journal_fd_, handles.data(), static_cast<std::size_t>(bytes), mark.end) != bytes) {
    return std::nullopt;
  }
  // A handle no control file can have: not a journal this spool wrote.
  if (std::any_of(handles.begin(), handles.end(),
                  [](USHORT handle) { return handle == 0 || handle > kMaxHandle; })) {
    return std::nullopt;
  }
  return handles;
}

void Spool::OpenLock() {
  const int fd = OpenFile(root_fd_, "lock", O_RDWR | O_CREAT, "its lock file");
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the parent's lock stays: it holds the file open too
  lock_fd_ = fd;
  lock_pid_ = ::getpid();
}

void Spool::Unlock() { ::flock(lock_fd_, LOCK_UN); }

bool Spool::Unchanged() const {
  // Only what this process holds open is read, so a name changed too recently for the stamp to
  // show leaves it answering as it would have just before that change.
  if (ProcessId() != lock_pid_ || !state_known_ || journal_fd_ < 0) return false;
  struct stat root {};
  if (::fstat(root_fd_, &root) != 0 ||
      std::max(StampNanoseconds(root.st_mtim), StampNanoseconds(root.st_ctim)) != names_changed_) {
    return false;
  }
  StateSlot next{};
  const off_t at = static_cast<off_t>((state_sequence_ + 1) % 2) * kSlotStride;
  return ::pread(state_fd_, &next, sizeof next, at) == sizeof next && next.magic == kStateMagic &&
         next.checksum == Checksum(next) && next.sequence <= state_sequence_;
}

void Spool::Report(const std::string& name, const std::string& problem) const {
  const std::string line = "spool " + root_.string() + ": " + name + " " + problem;
  if (!reported_.insert(line).second) return;
  if (problems_) {
    problems_(line);
  } else {
    std::cerr << "casfax manager: " << line << '\n';
  }
}

State Spool::LoadState() {
  if (state_known_) {
    StateSlot next{};
    const off_t at = static_cast<off_t>((state_sequence_ + 1) % 2) * kSlotStride;
    if (::pread(state_fd_, &next, sizeof next, at) != sizeof next || next.magic != kStateMagic ||
        next.sequence <= state_sequence_ || next.checksum != Checksum(next)) {
      return *state_known_;
    }
  }
  StateSlot best{};
  bool found = false;
  for (off_t slot = 0; slot < 2; ++slot) {
    StateSlot read{};
    if (::pread(state_fd_, &read, sizeof read, slot * kSlotStride) != sizeof read) continue;
    if (read.magic != kStateMagic || read.checksum != Checksum(read)) continue;
    if (!found || read.sequence > best.sequence) best = read;
    found = true;
  }
  if (!found) {
    state_known_.reset();
    return State{};
  }
  state_sequence_ = best.sequence;
  state_known_ = best.state;
  return best.state;
}

void Spool::SaveState(const State& state) {
  StateSlot slot{};
  slot.magic = kStateMagic;
  slot.sequence = ++state_sequence_;
  slot.state = state;
  slot.checksum = Checksum(slot);
  SpoolStep("save", "state");
  state_known_.reset();  // until the save is whole
  const off_t at = static_cast<off_t>(slot.sequence % 2) * kSlotStride;
  if (::pwrite(state_fd_, &slot, sizeof slot, at) != sizeof slot) Fail();
  if (flush_ && ::fdatasync(state_fd_) != 0) Fail();
  state_known_ = state;
}

Spool::FolderStamps Spool::QueueFolderStamps() const {
  FolderStamps stamps{};
  const auto nanoseconds = [](const timespec& at) {
    return static_cast<std::uint64_t>(at.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(at.tv_nsec);
  };
  for (const Folder folder : {kTask, kReceive, kLog}) {
    struct stat info {};
    if (::fstat(folders_[folder], &info) != 0) Fail();
    stamps[3 * folder] = info.st_ino;
    stamps[3 * folder + 1] = nanoseconds(info.st_mtim);
    stamps[3 * folder + 2] = nanoseconds(info.st_ctim);
  }
  return stamps;
}

std::optional<std::vector<std::byte>> Spool::ReadCatalogue() const {
  const int fd = ::openat(root_fd_, kCatalogueName, O_RDONLY | kNoFollow);
  if (fd < 0) {
    if (errno == ELOOP) Report(kCatalogueName, "is a symbolic link; not read");
    return std::nullopt;
  }
  struct stat info {};
  std::optional<std::vector<std::byte>> bytes;
  if (::fstat(fd, &info) != 0) {
  } else if (!S_ISREG(info.st_mode)) {
    Report(kCatalogueName, "is not a regular file; not read");
  } else if (static_cast<std::uintmax_t>(info.st_size) > kMaxCatalogueSize) {
    Report(kCatalogueName, "is larger than any catalogue; not read");
  } else {
    bytes = ReadUpTo(fd, kMaxCatalogueSize);
  }
  ::close(fd);
  return bytes;
}

void Spool::WriteCatalogue(std::span<const std::byte> bytes) {
  char name[48];
  std::snprintf(name, sizeof name, "%ld.%u", static_cast<long>(::getpid()), ++temp_counter_);
  // Nothing to sync for a hint: the next request syncs no folder for it.
  SpoolStep("write", fs::path("tmp") / name);
  if (::unlinkat(folders_[kTmp], name, 0) != 0 && errno != ENOENT) Fail();
  const std::error_code error =
      os::WriteAtomic({folders_[kTmp], name}, {root_fd_, kCatalogueName}, bytes,
                      NewFileOptions(false), [] { SpoolStep("rename", kCatalogueName); });
  if (error) Fail(error.value());
}

fs::path Spool::ControlPath(Queue queue, USHORT handle) const {
  return root_ / QueueFolder(queue) / (HandleName(handle) + ".ctl");
}

std::string Spool::DataName(USHORT handle, unsigned number, BYTE file_type) {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%02u.", number);
  return "data/" + HandleName(handle) + suffix + std::string(ExtensionOf(file_type));
}

fs::path Spool::DataPath(USHORT handle, unsigned number, BYTE file_type) const {
  return root_ / DataName(handle, number, file_type);
}

fs::path Spool::PagesPath(USHORT handle, unsigned number) const {
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%02u.tif", number);
  return root_ / "data" / (HandleName(handle) + suffix);
}

fs::path Spool::SentPagesPath(USHORT handle) const {
  return root_ / "data" / (HandleName(handle) + "-fax.tif");
}

fs::path Spool::SessionPath(USHORT handle) const {
  return root_ / "data" / (HandleName(handle) + ".call");
}

fs::path Spool::KeptPagesPath(USHORT handle) const {
  return root_ / "data" / (HandleName(handle) + "-kept.tif");
}

fs::path Spool::DialsPath(USHORT handle) const {
  return root_ / "data" / (HandleName(handle) + ".dials");
}

int Spool::DupCallsFolder() const { return ::fcntl(folders_[kCalls], F_DUPFD_CLOEXEC, 0); }

fs::path Spool::SentFolder(std::string_view folder_name) const {
  return root_ / "sent" / std::string(folder_name);
}

// Where a spool path lives. Only the shapes the spool makes resolve: a name in its own folder,
// in one of its folders, or in a folder of sent/; anything else is refused.
Spool::Place Spool::Resolve(const fs::path& path) const {
  std::vector<std::string> parts;
  for (const fs::path& part : path.lexically_relative(root_)) parts.push_back(part.string());
  const bool plain = std::none_of(parts.begin(), parts.end(), [](const std::string& part) {
    return part.empty() || part == "." || part == "..";
  });
  if (plain && parts.size() == 1) return Place(root_fd_, -1, parts[0]);
  if (plain && parts.size() == 2) {
    for (std::size_t i = 0; i < kFolderNames.size(); ++i) {
      if (parts[0] == kFolderNames[i]) return Place(folders_[i], -1, parts[1]);
    }
  }
  if (plain && parts.size() == 3 && parts[0] == "sent") {
    const int folder = ::openat(folders_[kSent], parts[1].c_str(), kFolderFlags);
    if (folder < 0) {
      const int error = errno;
      if (error == ELOOP || error == ENOTDIR) {
        Report("sent/" + parts[1], "is not a folder; nothing is written there");
      }
      Fail(error);
    }
    return Place(folder, folder, parts[2]);
  }
  throw SpoolError{host::kDosAccessDenied};
}

// The descriptor of a folder of the spool; `owned` is set when it had to be opened for this.
int Spool::FolderFd(const fs::path& folder, int& owned) const {
  owned = -1;
  if (folder.lexically_relative(root_) == ".") return root_fd_;
  const Place place = Resolve(folder);
  if (place.dir == root_fd_) {
    for (std::size_t i = 0; i < kFolderNames.size(); ++i) {
      if (place.name == kFolderNames[i]) return folders_[i];
    }
  }
  owned = ::openat(place.dir, place.name.c_str(), kFolderFlags);
  if (owned < 0) Fail();
  return owned;
}

void Spool::SyncFolder(const fs::path& folder) const {
  int owned = -1;
  const int fd = FolderFd(folder, owned);
  SpoolSynced(folder.lexically_relative(root_));
  const int result = ::fsync(fd);
  const int error = errno;
  if (owned >= 0) ::close(owned);
  if (result != 0) Fail(error);
}

void Spool::WriteNew(const fs::path& path, std::span<const std::byte> bytes) {
  const fs::path folder = path.parent_path();
  if (flush_ && !unsynced_folder_.empty() && unsynced_folder_ != folder) {
    SyncFolder(unsynced_folder_);
  }
  // A few files are synced one by one; past that, all of them at once before publishing.
  WriteFile(path, bytes, flush_ && ++unsynced_files_ <= kSyncEachUpTo);
  if (flush_) unsynced_folder_ = folder;
}

// A new file under the name: whatever had the name goes first, so the write never goes through
// a link or into a file another name shares. With `sync` (and flushing on) its data reaches the
// disk before this returns.
void Spool::WriteFile(const fs::path& path, std::span<const std::byte> bytes, bool sync) {
  const Place place = Resolve(path);
  SpoolStep("write", path.lexically_relative(root_));
  if (::unlinkat(place.dir, place.name.c_str(), 0) != 0 && errno != ENOENT) Fail();
  const std::error_code error =
      os::WriteNewFile({place.dir, place.name.c_str()}, bytes, NewFileOptions(sync));
  if (error) Fail(error.value());
  folders_dirty_ = true;
}

os::WriteOptions Spool::NewFileOptions(bool sync) const {
  // A shared spool's files get its group's mode whatever the process's umask.
  return {.mode = FileMode(access_),
          .exact_mode = access_ == SpoolAccess::kSharedGroup,
          .sync = flush_ && sync};
}

fs::path Spool::StagingPath(std::string_view extension) {
  if (::getpid() != live_pid_) MarkLive();
  char name[48];
  std::snprintf(name, sizeof name, "%ld.%u.", static_cast<long>(::getpid()), ++temp_counter_);
  return root_ / "tmp" / (name + std::string(extension));
}

void Spool::WriteStaged(const fs::path& path, std::span<const std::byte> bytes) {
  WriteFile(path, bytes, false);
}

void Spool::SyncStaged() {
  if (!flush_) return;
  SpoolSynced("all");
  if (::syncfs(folders_[kTmp]) != 0) Fail();
}

void Spool::Adopt(const fs::path& from, const fs::path& path, bool copy) {
  const Place source = Resolve(from);
  const Place target = Resolve(path);
  const fs::path folder = path.parent_path();
  if (flush_ && !unsynced_folder_.empty() && unsynced_folder_ != folder) {
    SyncFolder(unsynced_folder_);
  }
  SpoolStep(copy ? "link" : "rename", path.lexically_relative(root_));
  if (copy) {
    // A copy made before a stop is made again; a link never follows one planted at the source.
    if (::unlinkat(target.dir, target.name.c_str(), 0) != 0 && errno != ENOENT) Fail();
    if (::linkat(source.dir, source.name.c_str(), target.dir, target.name.c_str(), 0) != 0) {
      Fail();
    }
  } else if (::renameat(source.dir, source.name.c_str(), target.dir, target.name.c_str()) != 0) {
    Fail();
  }
  // Pages are written by libraries that create files as the process's umask says.
  if (::fchmodat(target.dir, target.name.c_str(), FileMode(access_), 0) != 0) Fail();
  folders_dirty_ = true;
  if (flush_) {
    // Staged files were written unsynced: the first few are synced here, the rest by the one
    // sync of the file system that comes before publishing.
    if (++unsynced_files_ <= kSyncEachUpTo) {
      const int fd = ::openat(target.dir, target.name.c_str(), O_RDONLY | kNoFollow);
      const bool synced = fd >= 0 && ::fdatasync(fd) == 0;
      const int error = errno;
      if (fd >= 0) ::close(fd);
      if (!synced) Fail(error);
    }
    unsynced_folder_ = folder;
  }
}

mode_t Spool::file_mode() const { return FileMode(access_); }

void Spool::WriteAtomic(const fs::path& path, std::span<const std::byte> bytes) {
  const Place place = Resolve(path);
  char name[48];
  std::snprintf(name, sizeof name, "%ld.%u", static_cast<long>(::getpid()), ++temp_counter_);
  SpoolStep("write", fs::path("tmp") / name);
  if (::unlinkat(folders_[kTmp], name, 0) != 0 && errno != ENOENT) Fail();
  folders_dirty_ = true;
  const auto before_rename = [&] {
    // The files this one may name reach the disk, and by their names, before it does; many of
    // them (a task may have thousands) in one sync of the file system rather than one each.
    if (!unsynced_folder_.empty()) {
      if (unsynced_files_ > kSyncEachUpTo) {
        SpoolSynced("all");
        if (::syncfs(folders_[kData]) != 0) Fail();
      }
      SyncFolder(unsynced_folder_);
      unsynced_folder_.clear();
      unsynced_files_ = 0;
    }
    Journal(place);
    SpoolStep("rename", path.lexically_relative(root_));
  };
  const std::error_code error =
      os::WriteAtomic({folders_[kTmp], name}, {place.dir, place.name.c_str()}, bytes,
                      NewFileOptions(true), before_rename);
  // The watch hears of the folder sync WriteAtomic made after the rename.
  if (flush_ && !error) SpoolSynced(path.parent_path().lexically_relative(root_));
  if (error) Fail(error.value());
}

void Spool::MakeFolder(const fs::path& folder) {
  const Place place = Resolve(folder);
  if (::mkdirat(place.dir, place.name.c_str(), FolderMode(access_)) != 0) {
    if (errno == EEXIST) return;  // used only when it is a folder (Resolve opens it so)
    Fail();
  }
  if (access_ == SpoolAccess::kSharedGroup) {
    if (const int fd = ::openat(place.dir, place.name.c_str(), kFolderFlags); fd >= 0) {
      ::fchmod(fd, FolderMode(access_));
      ::close(fd);
    }
  }
  if (flush_ && ::fsync(place.dir) != 0) Fail();
}

void Spool::Rename(const fs::path& from, const fs::path& to) {
  const Place source = Resolve(from);
  const Place target = Resolve(to);
  Journal(source);
  Journal(target);
  SpoolStep("rename", to.lexically_relative(root_));
  if (::renameat(source.dir, source.name.c_str(), target.dir, target.name.c_str()) != 0) Fail();
  if (flush_) {
    SyncFolder(to.parent_path());
    SyncFolder(from.parent_path());
  }
}

SHORT Spool::MoveOut(const fs::path& from, const fs::path& target, const fs::path& partial) {
  auto failure = [](int error) {
    if (error == EEXIST) return Code(CasError::FileExists);
    if (error == ENOENT || error == ENOTDIR) return Code(CasError::PathNotFound);
    return DosFailure(host::DosErrorFromErrno(error));
  };
  const Place source = Resolve(from);
  // Only a file the spool wrote leaves it: a link or a FIFO planted in its place stays.
  struct stat info {};
  if (::fstatat(source.dir, source.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Code(CasError::FileNotFound) : failure(errno);
  }
  if (!S_ISREG(info.st_mode)) {
    Report(from.lexically_relative(root_).string(), "is not a regular file; not moved");
    return DosFailure(host::kDosAccessDenied);
  }
  // The target's folder, synced when flushing: an empty parent names the working folder.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  auto sync_target_folder = [&] {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail();
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) Fail(error);
  };
  SpoolStep("move", from.lexically_relative(root_));
  if (::renameat2(source.dir, source.name.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
      0) {
    folders_dirty_ = true;
    if (flush_) sync_target_folder();
    return 0;
  }
  // EXDEV: another file system; EINVAL: one that cannot rename without replacing.
  if (errno != EXDEV && errno != EINVAL) return failure(errno);
  const auto bytes = ReadAll(from);
  if (!bytes) return Code(CasError::FileNotFound);
  SpoolStep("copy", from.lexically_relative(root_));
  const int fd =
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failure(errno == EEXIST ? EACCES : errno);  // not ours: leave it alone
  SHORT written = 0;
  try {
    WriteAllTo(fd, *bytes);
    if (flush_ && ::fsync(fd) != 0) Fail();
  } catch (const SpoolError& error) {
    written = DosFailure(error.dos);
  }
  if (::close(fd) != 0 && written == 0) written = DosFailure(host::kDosWriteFault);
  if (written != 0) {
    ::unlink(partial.c_str());
    return written;
  }
  SpoolStep("link", target);
  if (::link(partial.c_str(), target.c_str()) != 0) {  // link never replaces a name
    const int error = errno;
    ::unlink(partial.c_str());
    return failure(error);
  }
  if (flush_) sync_target_folder();
  Remove(from);
  RemovePartial(partial);
  if (flush_) sync_target_folder();
  return 0;
}

void Spool::RemovePartial(const fs::path& partial) {
  SpoolStep("remove", partial);
  if (::unlink(partial.c_str()) != 0 && errno != ENOENT) Fail();
}

fs::path Spool::MovePartial(const fs::path& target, USHORT handle, unsigned number) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%04X-%02u.casfax-move", handle, number);
  std::string name = ".";
  name += target.filename().string();
  name += suffix;
  return target.parent_path() / name;
}

void Spool::Remove(const fs::path& path) {
  const Place place = Resolve(path);
  Journal(place);
  SpoolStep("remove", path.lexically_relative(root_));
  if (::unlinkat(place.dir, place.name.c_str(), 0) != 0 && errno != ENOENT) {
    // A folder where a file of the spool belongs is not the spool's: it stays.
    if (errno != EISDIR && errno != EPERM) Fail();
    Report(path.lexically_relative(root_).string(), "is a folder; left alone");
  }
  folders_dirty_ = true;
}

void Spool::SyncFolders() {
  if (!flush_ || !folders_dirty_) return;
  folders_dirty_ = false;
  for (const Folder folder : {kData, kTask, kReceive, kLog}) {
    SpoolSynced(kFolderNames[folder]);
    if (::fsync(folders_[folder]) != 0) Fail();
  }
}

int Spool::OpenForReading(const fs::path& path) const {
  const Place place = Resolve(path);
  return OpenIn(place.dir, place.name.c_str(),
                [&] { return path.lexically_relative(root_).string(); });
}

int Spool::OpenControl(Queue queue, USHORT handle) const {
  const std::string leaf = HandleName(handle) + ".ctl";
  const int folder = folders_[queue == kTaskQueue      ? kTask
                              : queue == kReceiveQueue ? kReceive
                                                       : kLog];
  return OpenIn(folder, leaf.c_str(), [&] { return std::string(QueueFolder(queue)) + "/" + leaf; });
}

std::optional<std::vector<std::byte>> Spool::ReadControl(Queue queue, USHORT handle) const {
  const int fd = OpenControl(queue, handle);
  if (fd < 0) return std::nullopt;
  auto bytes = ReadUpTo(fd, kMaxControlFileSize);
  ::close(fd);
  return bytes;
}

std::vector<USHORT> Spool::ListDials() const {
  std::vector<USHORT> handles;
  for (const auto& [name, type] : Names(folders_[kData])) {
    if (type != DT_REG || name.size() != 10 || !name.ends_with(".dials")) continue;
    if (const USHORT handle = HandleOf(name)) handles.push_back(handle);
  }
  return handles;
}

std::optional<std::vector<std::byte>> Spool::ReadData(const std::string& leaf) const {
  const int fd = OpenIn(folders_[kData], leaf.c_str(), [&] { return "data/" + leaf; });
  if (fd < 0) return std::nullopt;
  auto bytes = ReadUpTo(fd, kMaxFileBytes);
  ::close(fd);
  return bytes;
}

int Spool::OpenIn(int dir, const char* leaf, const std::function<std::string()>& shown) const {
  const int fd = ::openat(dir, leaf, O_RDONLY | kNoFollow);
  if (fd < 0) {
    if (errno == ELOOP) {
      Report(shown(), "is a symbolic link; skipped");
      errno = EACCES;
    }
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  const std::uintmax_t limit =
      dir == root_fd_ ? kMaxRootFileSize
      : dir == folders_[kTask] || dir == folders_[kReceive] || dir == folders_[kLog]
          ? kMaxControlFileSize
          : kMaxFileBytes;
  std::string problem;
  if (!S_ISREG(info.st_mode)) {
    problem = S_ISDIR(info.st_mode)    ? "is a folder"
              : S_ISFIFO(info.st_mode) ? "is a FIFO"
                                       : "is not a regular file";
  } else if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    problem = "is larger (" + std::to_string(info.st_size) +
              " bytes) than any file the manager writes there";
  }
  if (!problem.empty()) {
    ::close(fd);
    Report(shown(), problem + "; skipped");
    errno = EACCES;
    return -1;
  }
  return fd;
}

std::optional<std::vector<std::byte>> Spool::ReadAll(const fs::path& path) const {
  const int fd = OpenForReading(path);
  if (fd < 0) return std::nullopt;
  auto bytes = ReadUpTo(fd, kMaxFileBytes);
  ::close(fd);
  return bytes;
}

bool Spool::Exists(const fs::path& path) const {
  const Place place = Resolve(path);
  struct stat info {};
  return ::fstatat(place.dir, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<USHORT> Spool::ListQueue(Queue queue) const {
  std::vector<USHORT> handles;
  const int folder = folders_[queue == kTaskQueue      ? kTask
                              : queue == kReceiveQueue ? kReceive
                                                       : kLog];
  for (const auto& [name, type] : Names(folder)) {
    const USHORT handle = name.size() == 8 && name.ends_with(".ctl") ? HandleOf(name) : 0;
    if (handle != 0 && type == DT_REG) {
      handles.push_back(handle);
    } else if (handle != 0) {
      Report(std::string(QueueFolder(queue)) + "/" + name, std::string(Kind(type)) + "; skipped");
    } else {
      Report(std::string(QueueFolder(queue)) + "/" + name,
             "is not a name the spool makes; left alone");
    }
  }
  return handles;
}

std::vector<DataFile> Spool::ListData() const {
  std::vector<DataFile> files;
  const auto names = Names(folders_[kData]);
  files.reserve(names.size());
  for (const auto& [name, type] : names) {
    // "002A-01.txt": the handle, a dash, the whole file number (two digits at least), the type's
    // extension or the pages' "tif"; exactly as DataName and PagesPath write them. "002A-fax.tif",
    // "002A-kept.tif", "002A.call" and "002A.dials" beside them.
    DataFile file;
    file.handle = HandleOf(name);
    if (!std::all_of(name.begin(), name.begin() + std::min<std::size_t>(4, name.size()),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); })) {
      file.handle = 0;  // HandleName writes upper case only
    }
    const std::string_view rest = file.handle != 0 ? std::string_view(name).substr(4) : "";
    bool ours = rest == "-fax.tif" || rest == "-kept.tif" || rest == ".call" || rest == ".dials";
    if (!ours && rest.size() > 1 && rest[0] == '-') {
      const std::size_t dot = rest.find('.');
      const std::string_view digits = rest.substr(1, dot == std::string_view::npos ? 0 : dot - 1);
      const std::string_view extension = dot == std::string_view::npos ? "" : rest.substr(dot + 1);
      if (AllDigits(digits) && digits.size() <= 5) {
        std::from_chars(digits.data(), digits.data() + digits.size(), file.number);
        char canonical[8];
        std::snprintf(canonical, sizeof canonical, "%02u", file.number);
        ours = file.number <= kMaxFiles && digits == canonical &&
               (extension == "tif" ||
                std::any_of(kFileTypes.begin(), kFileTypes.end(),
                            [&](BYTE file_type) { return extension == ExtensionOf(file_type); }));
      }
    }
    if (!ours) {
      file.number = 0;
      Report("data/" + name, "is not a name the spool makes; left alone");
    } else if (type != DT_REG) {
      Report("data/" + name, std::string(Kind(type)) + "; left alone");
    } else {
      file.name = name;
      files.push_back(std::move(file));
    }
  }
  return files;
}

bool Spool::ClearTemporary() {
  bool left = false;
  // Whether the process that names itself in tmp/<pid>.live still holds its mark.
  const auto alive = [&](std::string_view pid) {
    if (pid == std::to_string(::getpid())) return true;
    const int fd =
        ::openat(folders_[kTmp], (std::string(pid) + ".live").c_str(), O_RDONLY | kNoFollow);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
  };
  for (const auto& [name, type] : Names(folders_[kTmp])) {
    // "<pid>.<n>", the names WriteAtomic writes here; "<pid>.<n>.tif", ".dcx" and ".dat", pages
    // and files being staged; "<pid>.live", a process's mark.
    const std::size_t dot = name.find('.');
    const std::string_view pid = std::string_view(name).substr(0, dot);
    std::string_view rest = dot == std::string::npos ? "" : std::string_view(name).substr(dot + 1);
    if (rest.ends_with(".tif") || rest.ends_with(".dcx") || rest.ends_with(".dat")) {
      rest.remove_suffix(4);
    }
    const bool ours =
        dot != std::string::npos && AllDigits(pid) && (AllDigits(rest) || rest == "live");
    if (ours && type == DT_REG) {
      if (!alive(pid)) {
        ::unlinkat(folders_[kTmp], name.c_str(), 0);
        left = true;
      }
    } else {
      Report("tmp/" + name, ours ? std::string(Kind(type)) + "; left alone"
                                 : "is not a name the spool makes; left alone");
    }
  }
  return left;
}

void Spool::KeepLiveMark() { keep_live_mark_ = true; }

}  // namespace casfax::manager::detail
