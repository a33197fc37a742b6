// The spool on disk. Every change becomes visible by one rename (or one unlink), so a process
// killed at any instant leaves each event whole in one queue; files that were being written when
// it died sit in tmp/ or, for data files, name an event that never appeared, and both are cleared
// when a manager next starts. With flushing on, a file is synced before the rename that publishes
// it and the folder after, so what a reply acknowledged survives a power loss too.
//
// The state file holds two slots, each with a sequence number and a checksum; a write goes to the
// older slot, so a torn write leaves the other one intact.
#include "manager/spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <type_traits>

#include "casfax_host.h"
#include "manager/pages.h"

namespace casfax::manager::detail {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kStateMagic = 0x3130'4C4F'4F50'5343;  // "CSPOOL01"
constexpr off_t kSlotStride = 512;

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

const char* QueueFolder(Queue queue) {
  switch (queue) {
    case kTaskQueue: return "task";
    case kReceiveQueue: return "receive";
    default: return "log";
  }
}

std::string HandleName(USHORT handle) {
  char name[8];
  std::snprintf(name, sizeof name, "%04X", handle);
  return name;
}

// The handle a file name starts with ("002A.ctl", "002A-01.txt"), or 0.
USHORT HandleOf(std::string_view name) {
  if (name.size() < 5) return 0;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + 4, value, 16);
  if (error != std::errc{} || end != name.data() + 4 || value == 0 || value > kMaxHandle) return 0;
  return static_cast<USHORT>(value);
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

unsigned& StepsBeforeKill() {
  static unsigned steps = 0;
  return steps;
}

void SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail();
  const int result = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (result != 0) Fail(error);
}

}  // namespace

void KillBeforeSpoolStep(unsigned step) { StepsBeforeKill() = step; }

void SpoolStep() {
  unsigned& steps = StepsBeforeKill();
  if (steps != 0 && --steps == 0) ::raise(SIGKILL);
}

Spool::Spool(fs::path root, bool flush, const State& fresh) : root_(std::move(root)), flush_(flush) {
  for (const char* sub : {"task", "receive", "log", "data", "sent", "tmp", "calls"}) {
    fs::create_directories(root_ / sub);
  }
  OpenLock();
  // A constructor that throws runs no destructor: the files it opened are closed here.
  try {
    Lock();
    state_fd_ = ::open((root_ / "state").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (state_fd_ < 0) throw std::system_error(errno, std::generic_category(), "spool state");
    struct stat info {};
    if (::fstat(state_fd_, &info) == 0 && info.st_size == 0) SaveState(fresh);
    Unlock();
  } catch (const SpoolError&) {
    CloseFiles();
    throw std::system_error(std::make_error_code(std::errc::io_error), "spool state");
  } catch (...) {
    CloseFiles();
    throw;
  }
}

Spool::~Spool() { CloseFiles(); }

void Spool::CloseFiles() {
  if (live_fd_ >= 0) {
    if (live_pid_ == ::getpid()) {
      ::unlink((root_ / "tmp" / (std::to_string(live_pid_) + ".live")).c_str());
    }
    ::close(live_fd_);
  }
  live_fd_ = -1;
  if (state_fd_ >= 0) ::close(state_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock with it
  state_fd_ = lock_fd_ = -1;
}

void Spool::Lock() {
  // A process forked from the one that opened the spool shares its open lock file, and a lock
  // held through a shared open file keeps neither process out: each process locks through an
  // open file of its own.
  if (::getpid() != lock_pid_) OpenLock();
  if (::getpid() != live_pid_) MarkLive();
  while (::flock(lock_fd_, LOCK_EX) != 0) {
    if (errno != EINTR) Fail();
  }
}

void Spool::OpenLock() {
  const int fd = ::open((root_ / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "spool lock");
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the parent's lock stays: it holds the file open too
  lock_fd_ = fd;
  lock_pid_ = ::getpid();
}

// Staged files are named <pid>.<n>...; tmp/<pid>.live, locked for as long as the process uses the
// spool, tells cleanup that their writer is alive. A forked process marks itself anew.
void Spool::MarkLive() {
  if (live_fd_ >= 0) ::close(live_fd_);  // a parent's: it keeps its own lock
  live_fd_ = -1;
  live_pid_ = ::getpid();
  const fs::path path = root_ / "tmp" / (std::to_string(live_pid_) + ".live");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;  // staging still works; only cleanup cannot tell this process is alive
  ::flock(fd, LOCK_EX | LOCK_NB);
  live_fd_ = fd;
}

void Spool::Unlock() { ::flock(lock_fd_, LOCK_UN); }

State Spool::LoadState() {
  StateSlot best{};
  bool found = false;
  for (off_t slot = 0; slot < 2; ++slot) {
    StateSlot read{};
    if (::pread(state_fd_, &read, sizeof read, slot * kSlotStride) != sizeof read) continue;
    if (read.magic != kStateMagic || read.checksum != Checksum(read)) continue;
    if (!found || read.sequence > best.sequence) best = read;
    found = true;
  }
  if (!found) return State{};
  state_sequence_ = best.sequence;
  return best.state;
}

void Spool::SaveState(const State& state) {
  StateSlot slot{};
  slot.magic = kStateMagic;
  slot.sequence = ++state_sequence_;
  slot.state = state;
  slot.checksum = Checksum(slot);
  SpoolStep();
  const off_t at = static_cast<off_t>(slot.sequence % 2) * kSlotStride;
  if (::pwrite(state_fd_, &slot, sizeof slot, at) != sizeof slot) Fail();
  if (flush_ && ::fdatasync(state_fd_) != 0) Fail();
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

fs::path Spool::SentFolder(std::string_view folder_name) const {
  return root_ / "sent" / std::string(folder_name);
}

void Spool::WriteNew(const fs::path& path, std::span<const std::byte> bytes) {
  const fs::path folder = path.parent_path();
  if (flush_ && !unsynced_folder_.empty() && unsynced_folder_ != folder) SyncFolder(unsynced_folder_);
  WriteFile(path, bytes);
  if (flush_) unsynced_folder_ = folder;
}

void Spool::WriteFile(const fs::path& path, std::span<const std::byte> bytes) {
  SpoolStep();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail();
  try {
    WriteAllTo(fd, bytes);
    if (flush_ && ::fdatasync(fd) != 0) Fail();
  } catch (...) {
    ::close(fd);
    ::unlink(path.c_str());
    throw;
  }
  if (::close(fd) != 0) Fail();
  folders_dirty_ = true;
}

void Spool::WriteAtomic(const fs::path& path, std::span<const std::byte> bytes) {
  char name[48];
  std::snprintf(name, sizeof name, "%ld.%u", static_cast<long>(::getpid()), ++temp_counter_);
  const fs::path temporary = root_ / "tmp" / name;
  WriteFile(temporary, bytes);
  // The files this one may name reach the disk by their names before it does.
  if (!unsynced_folder_.empty()) {
    try {
      SyncFolder(unsynced_folder_);
    } catch (const SpoolError&) {
      ::unlink(temporary.c_str());
      throw;
    }
    unsynced_folder_.clear();
  }
  SpoolStep();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    Fail(error);
  }
  if (flush_) SyncFolder(path.parent_path());
}

void Spool::MakeFolder(const fs::path& folder) {
  std::error_code error;
  if (fs::is_directory(folder, error)) return;
  fs::create_directories(folder, error);
  if (error) Fail(error.value());
  if (flush_) SyncFolder(folder.parent_path());
}

void Spool::Rename(const fs::path& from, const fs::path& to) {
  SpoolStep();
  if (::rename(from.c_str(), to.c_str()) != 0) Fail();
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
  // The target's folder, synced when flushing: an empty parent names the working folder.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  SpoolStep();
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    folders_dirty_ = true;
    if (flush_) SyncFolder(folder);
    return 0;
  }
  // EXDEV: another file system; EINVAL: one that cannot rename without replacing.
  if (errno != EXDEV && errno != EINVAL) return failure(errno);
  const auto bytes = ReadAll(from);
  if (!bytes) return Code(CasError::FileNotFound);
  SpoolStep();
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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
  SpoolStep();
  if (::link(partial.c_str(), target.c_str()) != 0) {  // link never replaces a name
    const int error = errno;
    ::unlink(partial.c_str());
    return failure(error);
  }
  if (flush_) SyncFolder(folder);
  Remove(from);
  Remove(partial);
  if (flush_) SyncFolder(folder);
  return 0;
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
  SpoolStep();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail();
  folders_dirty_ = true;
}

void Spool::SyncFolders() {
  if (!flush_ || !folders_dirty_) return;
  folders_dirty_ = false;
  for (const char* sub : {"data", "task", "receive", "log"}) SyncFolder(root_ / sub);
}

std::optional<std::vector<std::byte>> Spool::ReadAll(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::byte> bytes;
  std::byte chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return bytes;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

std::vector<USHORT> Spool::ListQueue(Queue queue) const {
  std::vector<USHORT> handles;
  for (const auto& entry : fs::directory_iterator(root_ / QueueFolder(queue))) {
    const std::string name = entry.path().filename().string();
    if (name.size() == 8 && name.ends_with(".ctl")) {
      if (const USHORT handle = HandleOf(name)) handles.push_back(handle);
    }
  }
  return handles;
}

std::vector<DataFile> Spool::ListData() const {
  std::vector<DataFile> files;
  for (const auto& entry : fs::directory_iterator(root_ / "data")) {
    const std::string name = entry.path().filename().string();
    DataFile file;
    file.handle = HandleOf(name);
    file.path = entry.path();
    // "002A-01.txt": the file number follows the handle and a dash.
    if (name.size() > 7 && name[4] == '-') {
      std::from_chars(name.data() + 5, name.data() + 7, file.number);
    }
    files.push_back(std::move(file));
  }
  return files;
}

void Spool::ClearTemporary() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root_ / "tmp", ignored)) {
    const std::string name = entry.path().filename().string();
    const std::string pid = name.substr(0, name.find('.'));
    if (pid == std::to_string(::getpid())) continue;
    const int fd = ::open((root_ / "tmp" / (pid + ".live")).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      const bool alive = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
      ::close(fd);
      if (alive) continue;
    }
    fs::remove_all(entry.path(), ignored);
  }
}

fs::path Spool::StagingPath(std::string_view extension) {
  if (::getpid() != live_pid_) MarkLive();
  char name[48];
  std::snprintf(name, sizeof name, "%ld.%u.", static_cast<long>(::getpid()), ++temp_counter_);
  return root_ / "tmp" / (name + std::string(extension));
}

void Spool::Adopt(const fs::path& from, const fs::path& path, bool copy) {
  const fs::path folder = path.parent_path();
  if (flush_ && !unsynced_folder_.empty() && unsynced_folder_ != folder) SyncFolder(unsynced_folder_);
  SpoolStep();
  if (copy) {
    ::unlink(path.c_str());  // a copy made before a stop is made again
    if (::link(from.c_str(), path.c_str()) != 0) {
      std::error_code error;
      fs::copy_file(from, path, fs::copy_options::overwrite_existing, error);
      if (error) Fail(error.value());
      if (flush_) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fdatasync(fd) != 0) {
          if (fd >= 0) ::close(fd);
          Fail();
        }
        ::close(fd);
      }
    }
  } else if (::rename(from.c_str(), path.c_str()) != 0) {
    Fail();
  }
  folders_dirty_ = true;
  if (flush_) unsynced_folder_ = folder;
}

}  // namespace casfax::manager::detail
