/*
 * Keeps a two-way table of event handles and entry keys, plus the files stored per key, in a
 * folder several processes may share. The handles file is a log that only grows: CatchUp replays
 * its new lines into handles_ and keys_, the lookups run it first, and HandlesFor alone appends,
 * under the lock. WriteWhole fills a file in tmp/ and renames it, so the final path never shows
 * half-written content.
 */
#include "managers/hylafax/state.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <random>
#include <system_error>

#include "casfax_protocol.h"

namespace casfax::manager::hylafax {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Throw(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void MakeFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) Throw("cannot make " + path.string());
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in the folder's place is refused even when it
  // points to a directory.
  if (::lstat(path.c_str(), &info) != 0) Throw("cannot use " + path.string());
  if (!S_ISDIR(info.st_mode)) {
    // lstat succeeded and set no cause, and Throw builds its error from errno.
    errno = ENOTDIR;
    Throw("cannot use " + path.string());
  }
}

// Holds an flock for its lifetime.
struct FileLock {
  explicit FileLock(int fd) : fd(fd) {
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) Throw("cannot lock the handles file");
    }
  }
  ~FileLock() { ::flock(fd, LOCK_UN); }
  int fd;
};

}  // namespace

// keys_ has one slot per handle plus slot 0, which stays empty because 0 means no handle; a valid
// handle thus indexes it directly.
StateFolder::StateFolder(fs::path root) : root_(std::move(root)), keys_(protocol::kMaxHandle + 1) {
  std::error_code error;
  if (!root_.parent_path().empty()) fs::create_directories(root_.parent_path(), error);
  MakeFolder(root_);
  for (const char* folder : {"records", "files", "pages", "held", "tmp"})
    MakeFolder(root_ / folder);
  const fs::path handles = root_ / "handles";
  handles_fd_ = ::open(handles.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (handles_fd_ < 0) Throw("cannot open " + handles.string());
  CatchUp();
}

StateFolder::~StateFolder() {
  if (handles_fd_ >= 0) ::close(handles_fd_);
}

void StateFolder::CatchUp() {
  char chunk[65536];
  while (true) {
    const ssize_t got = ::pread(handles_fd_, chunk, sizeof chunk, static_cast<off_t>(read_));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    read_ += static_cast<std::uint64_t>(got);
    partial_.append(chunk, static_cast<std::size_t>(got));
  }
  std::size_t start = 0;
  // A chunk may end inside a line, so only lines closed by a newline are taken; the tail waits in
  // partial_ for the next call.
  for (std::size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(partial_.data() + start, end - start);
    unsigned handle = 0;
    // For "001A job-12" handle becomes 26 and rest stops at the space, which leaves "job-12" as
    // the key.
    const auto [rest, failed] = std::from_chars(line.data(), line.data() + line.size(), handle, 16);
    if (failed != std::errc() || handle == 0 || handle > protocol::kMaxHandle ||
        rest == line.data() + line.size() || *rest != ' ') {
      continue;  // not a line this folder writes: passed over
    }
    std::string key(rest + 1, line.data() + line.size());
    // A reused handle drops its former key, unless a later line gave that key another handle:
    // after "0005 job-7" and "0009 job-7", a line "0005 job-9" must leave job-7 at 9.
    if (auto old = handles_.find(keys_[handle]); old != handles_.end() && old->second == handle) {
      handles_.erase(old);
    }
    handles_[key] = static_cast<USHORT>(handle);
    keys_[handle] = std::move(key);
    last_ = static_cast<USHORT>(handle);
  }
  partial_.erase(0, start);
}

std::vector<USHORT> StateFolder::HandlesFor(std::span<const std::string> keys,
                                            const std::function<bool(std::string_view)>& live) {
  std::vector<USHORT> result(keys.size(), 0);
  CatchUp();
  bool missing = false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto found = handles_.find(keys[i]); found != handles_.end()) {
      result[i] = found->second;
    } else {
      missing = true;
    }
  }
  if (!missing) return result;
  const FileLock lock(handles_fd_);
  // Another process may have appended between the first look and the lock, so the file is read
  // again before any handle is chosen.
  CatchUp();
  std::string lines;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // This second look also serves a key listed twice in one call: its first occurrence is in the
    // map by now, and both get the same handle.
    if (auto found = handles_.find(keys[i]); found != handles_.end()) {
      result[i] = found->second;
      continue;
    }
    USHORT handle = last_;
    bool given = false;
    // Goes round the handles at most once, starting after last_ and stepping from kMaxHandle to 1.
    // When each one is still live, the key's result stays 0.
    for (unsigned tried = 0; tried < protocol::kMaxHandle; ++tried) {
      handle = handle >= protocol::kMaxHandle ? 1 : static_cast<USHORT>(handle + 1);
      if (keys_[handle].empty() || !live(keys_[handle])) {
        given = true;
        break;
      }
    }
    if (!given) continue;
    char head[8];
    std::snprintf(head, sizeof head, "%04X ", handle);
    lines += head;
    lines += keys[i];
    lines += '\n';
    // The old key must go before its slot is overwritten, or it would still lead to the reused
    // handle.
    handles_.erase(keys_[handle]);
    keys_[handle] = keys[i];
    handles_[keys[i]] = handle;
    last_ = handle;
    result[i] = handle;
  }
  // One write of whole lines, under the lock: another process reads them all or none.
  std::size_t done = 0;
  while (done < lines.size()) {
    const ssize_t written = ::write(handles_fd_, lines.data() + done, lines.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) Throw("cannot write the handles file");
    done += static_cast<std::size_t>(written);
  }
  // These lines are in both maps already, so the next CatchUp starts after them.
  read_ += lines.size();
  return result;
}

std::optional<std::string> StateFolder::KeyOf(USHORT handle) {
  if (handle == 0 || handle > protocol::kMaxHandle) return std::nullopt;
  CatchUp();
  if (keys_[handle].empty()) return std::nullopt;
  return keys_[handle];
}

std::optional<USHORT> StateFolder::HandleOf(const std::string& key) {
  CatchUp();
  if (auto found = handles_.find(key); found != handles_.end()) return found->second;
  return std::nullopt;
}

fs::path StateFolder::RecordPath(std::string_view key) const {
  return root_ / "records" / (std::string(key) + ".ctl");
}

fs::path StateFolder::FilesFolder(std::string_view key) const {
  return root_ / "files" / std::string(key);
}

fs::path StateFolder::PagesPath(std::string_view key, std::string_view extension) const {
  return root_ / "pages" / (std::string(key) + "." + std::string(extension));
}

fs::path StateFolder::TemporaryPath(std::string_view extension) const {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  char name[64];
  // The process number, counter and random part keep names apart between processes, threads and
  // runs; the extension is cut to eight characters.
  std::snprintf(name, sizeof name, "%d-%u-%08x.%.8s", static_cast<int>(::getpid()), counter++,
                static_cast<unsigned>(random()), std::string(extension).c_str());
  return root_ / "tmp" / name;
}

bool StateFolder::WriteWhole(const fs::path& path, std::span<const std::byte> bytes) const {
  const fs::path temporary = TemporaryPath("part");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    ok = written > 0;
    if (ok) done += static_cast<std::size_t>(written);
  }
  // close stands first so that it runs after a failed write too, and its own failure counts.
  ok = ::close(fd) == 0 && ok;
  if (ok) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    ok = ::rename(temporary.c_str(), path.c_str()) == 0;
  }
  if (!ok) ::unlink(temporary.c_str());
  return ok;
}

std::optional<std::vector<std::byte>> StateFolder::ReadWhole(const fs::path& path) const {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; O_NOFOLLOW makes it fail
  // when the path itself is a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::vector<std::byte> bytes;
  std::byte chunk[65536];
  while (true) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

// Each removal ignores its error, so a missing file does not stop the rest. The handle's line
// stays in the log, and KeyOf keeps answering until the handle is reused.
void StateFolder::Forget(std::string_view key) const {
  std::error_code error;
  fs::remove(RecordPath(key), error);
  fs::remove_all(FilesFolder(key), error);
  fs::remove(PagesPath(key, "tif"), error);
  fs::remove(PagesPath(key, "dcx"), error);
  fs::remove(HeldPath(key), error);
}

fs::path StateFolder::HeldPath(std::string_view key) const {
  return root_ / "held" / std::string(key);
}

}  // namespace casfax::manager::hylafax
