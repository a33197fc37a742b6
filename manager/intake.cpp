// How events come in: a submitted task (functions 01h and 15h) and a received fax. Everything is
// copied into the spool before the reply, since the caller may delete its files right after.
// A new event's handle is reserved in the saved state first, its data files written next, and
// its control file published last, so an interrupted intake leaves nothing a queue shows.
// Writing the same received event again under the same handle replaces its files whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "manager/engine.h"
#include "manager/pages.h"

namespace casfax::manager::detail {
namespace fs = std::filesystem;

namespace {

// Files larger than this, and tasks whose files add up to more, are refused (insufficient
// memory) rather than read into memory.
constexpr off_t kMaxFileSize = kMaxDataFileSize;
constexpr USHORT kDosNotEnoughMemory = 8;

// Whether the files a task names add up to more than a task may hold, judged by their sizes
// before any of them is read. A file that cannot be measured counts as empty here; reading it
// reports what is wrong with it.
bool TooLargeTogether(const std::vector<FileTransferRecord>& files) {
  std::uintmax_t total = 0;
  for (const FileTransferRecord& record : files) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(std::string(*FieldText(record.QFileName)), error);
    if (!error) total += size;
    if (total > kMaxTaskSize) return true;
  }
  return false;
}

SHORT MissingFileError(std::string_view path) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ignored;
  if (!parent.empty() && !fs::is_directory(parent, ignored)) return Code(CasError::PathNotFound);
  return Code(CasError::FileNotFound);
}

}  // namespace

Result<std::vector<std::byte>> ReadCallerFile(std::string_view path) {
  using Bytes = Result<std::vector<std::byte>>;
  if (path.empty()) return CasError::FileNotFound;
  const std::string name(path);
  // Non-blocking, so a name that turns out to be a FIFO or a device cannot stall the manager.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Bytes::Failure(MissingFileError(path));
    if (errno == ENOTDIR) return CasError::PathNotFound;
    return Bytes::Failure(DosFailure(host::DosErrorFromErrno(errno)));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Bytes::Failure(DosFailure(host::kDosAccessDenied));
  }
  if (info.st_size > kMaxFileSize) {
    ::close(fd);
    return Bytes::Failure(DosFailure(kDosNotEnoughMemory));
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return Bytes::Failure(DosFailure(host::DosErrorFromErrno(error)));
    }
    if (n == 0) break;  // the file shrank under us: take what there is
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

std::optional<std::string> TextAt(const Registers& r) {
  const std::span<std::byte> area = host::ResolveFar(r.DS, r.DX);
  const auto nul = std::find(area.begin(), area.end(), std::byte{0});
  if (nul == area.end()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(area.data()),
                     static_cast<std::size_t>(nul - area.begin()));
}

bool WriteArea(const Registers& r, std::span<const std::byte> bytes) {
  const std::span<std::byte> area = host::ResolveFar(r.DS, r.DX);
  if (area.empty()) return false;
  std::memcpy(area.data(), bytes.data(), std::min(area.size(), bytes.size()));
  return true;
}

void Engine::WriteData(USHORT handle, const std::vector<IncomingFile>& files,
                       unsigned first_number) {
  std::size_t written = 0;
  try {
    for (; written < files.size(); ++written) {
      const IncomingFile& file = files[written];
      spool_.WriteNew(spool_.DataPath(handle, static_cast<unsigned>(first_number + written),
                                      file.layout.FileType),
                      file.bytes);
    }
  } catch (const SpoolError&) {
    for (std::size_t i = 0; i < written; ++i) {
      spool_.Remove(spool_.DataPath(handle, static_cast<unsigned>(first_number + i),
                                    files[i].layout.FileType));
    }
    throw;
  }
}

SHORT Engine::Submit(Result<TaskImage> parsed) {
  if (!parsed.ok()) return parsed.error;
  TaskImage& task = parsed.value;
  if (TooLargeTogether(task.files)) return DosFailure(kDosNotEnoughMemory);
  std::vector<IncomingFile> files;
  std::uint32_t total_pages = task.header.CoverFlag == 1 ? 1 : 0;
  for (FileTransferRecord& record : task.files) {
    auto bytes = ReadCallerFile(*FieldText(record.QFileName));
    if (!bytes.ok()) return bytes.error;
    const Result<USHORT> pages = CountPages(record, bytes.value);
    if (!pages.ok()) return pages.error;
    record.FileSize = static_cast<ULONG>(bytes.value.size());
    record.PageCount = pages.value;
    total_pages += pages.value;
    files.push_back(IncomingFile{std::move(bytes.value), record});
  }
  std::optional<IncomingFile> logo;
  if (const auto path = FieldText(task.header.LogoPath); path && !path->empty()) {
    auto bytes = ReadCallerFile(*path);
    if (!bytes.ok()) return bytes.error;
    FileTransferRecord layout{};
    layout.FileType = kTypePcx;
    if (!CountPages(layout, bytes.value).ok()) return Code(CasError::BadPcxHeader);
    logo = IncomingFile{std::move(bytes.value), layout};
  }
  if (task.header.SendDate == 0 && task.header.SendTime == 0) {
    const Stamp now = PackLocal(Now());  // "at once" is kept as the moment it was asked for
    task.header.SendDate = now.date;
    task.header.SendTime = now.time;
  }
  task.header.EventStatus = kStatusWaiting;
  task.header.TotalPages = total_pages;
  const USHORT handle = AllocateHandle();
  if (handle == 0) return kNoFreeEventHandles;
  Touch(kTaskQueue);
  WriteData(handle, files, 1);
  try {
    if (logo) WriteData(handle, {*logo}, 0);
    Store(kTaskQueue, handle, task);
  } catch (const SpoolError&) {
    RemoveDataFiles(handle, task);
    throw;
  }
  return static_cast<SHORT>(handle);
}

SHORT Engine::CreateReceived(std::string_view csid, const ControlRecord* from,
                             std::vector<IncomingFile> files, LocalSeconds arrived,
                             USHORT handle) {
  // A fax to the own number brings its cover page as one more file, which may be one too many.
  if (files.size() > kMaxFiles) return Code(CasError::InvalidParameter);
  TaskImage task;
  ControlRecord& h = task.header;
  h.EventType = 1;
  h.TransferType = from != nullptr ? from->TransferType : 1;
  h.EventStatus = kStatusDone;
  const Stamp stamp = PackLocal(arrived);
  h.SendDate = stamp.date;
  h.SendTime = stamp.time;
  StoreField(h.RemoteCsid, csid.substr(0, sizeof h.RemoteCsid - 1));
  if (from != nullptr) {
    std::memcpy(h.DestName, from->DestName, sizeof h.DestName);
    std::memcpy(h.SenderName, from->SenderName, sizeof h.SenderName);
    h.ConnectSec = from->ConnectSec;
    h.ConnectMin = from->ConnectMin;
    h.ConnectHour = from->ConnectHour;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    FileTransferRecord& record = files[i].layout;
    const Result<USHORT> pages = CountPages(record, files[i].bytes);
    if (!pages.ok()) return pages.error;
    record.FileStatus = kFileUntouched;
    record.FileSize = record.BytesSent = static_cast<ULONG>(files[i].bytes.size());
    record.PageCount = record.PagesSent = pages.value;
    StoreField(record.QFileName,
               Spool::DataName(handle, static_cast<unsigned>(i + 1), record.FileType));
    h.TotalPages += pages.value;
    task.files.push_back(record);
  }
  h.PagesSent = h.TotalPages;
  h.FilesSent = static_cast<USHORT>(task.files.size());
  Touch(kReceiveQueue);
  WriteData(handle, files, 1);
  Store(kReceiveQueue, handle, task);
  return 0;
}

}  // namespace casfax::manager::detail
