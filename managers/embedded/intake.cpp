// How events come in: a submitted task (functions 01h and 15h) and a received fax. Everything is
// copied into the spool before the reply, since the caller may delete its files right after.
// A submission is prepared first, outside the spool lock: the caller's files are read and each
// document is rendered into fax pages (a TIFF Class F file staged in tmp/), so the page count
// the task records is the real one, and a file that cannot become pages is refused before
// anything reaches a queue. Then, under the lock, the new event's handle is reserved in the saved
// state, its data files and pages are put in place, and its control file is published last, so
// an interrupted intake leaves nothing a queue shows. Writing the same received event again under
// the same handle replaces its files whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "managers/embedded/engine.h"
#include "managers/embedded/pages.h"

#include "casfax_fax.h"

namespace casfax::manager::detail {
namespace fs = std::filesystem;

namespace {

// Files larger than this, and tasks whose files add up to more, are refused (insufficient
// memory) rather than read into memory.
constexpr off_t kMaxFileSize = kMaxFileBytes;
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
    if (total > kMaxFaxBytes) return true;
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

Staged::~Staged() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Staged& Staged::operator=(Staged&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::filesystem::path Staged::Release() { return std::exchange(path_, {}); }

Result<USHORT> Engine::Render(
    BYTE transfer_type, Staged& out, bool image,
    const std::function<fax::Status(const fax::RenderOptions&, const fax::PageSink&)>& render) {
  out = Staged(spool_.StagingPath("tif"));
  auto writer = fax::OpenTiffWriter(out.path(), fax::Compression::kG4);
  if (!writer) return Result<USHORT>::Failure(DosFailure(host::kDosWriteFault));
  const fax::RenderOptions options = RenderOptionsFor(transfer_type, options_);
  fax::Status status = render(options, [&](const fax::Page& page) { return writer->Add(page); });
  if (status.ok()) status = writer->Finish();
  if (!status.ok()) return Result<USHORT>::Failure(DocumentError(status, image));
  if (writer->pages() > 0xFFFF) return CasError::InvalidParameter;
  return static_cast<USHORT>(writer->pages());
}

Prepared Engine::Prepare(Result<TaskImage> parsed) {
  Prepared p;
  auto refuse = [&](SHORT error) {
    p = Prepared{};
    p.error = error;
    return std::move(p);
  };
  if (!parsed.ok()) return refuse(parsed.error);
  p.task = std::move(parsed.value);
  TaskImage& task = p.task;
  if (TooLargeTogether(task.files)) return refuse(DosFailure(kDosNotEnoughMemory));
  // A file transfer carries files as they are; everything else goes as fax pages.
  const bool pages = task.header.TransferType != kTransferFile;
  const BYTE type = task.header.TransferType;
  std::vector<std::byte> logo;
  if (const auto path = FieldText(task.header.LogoPath); path && !path->empty()) {
    auto bytes = ReadCallerFile(*path);
    if (!bytes.ok()) return refuse(bytes.error);
    FileTransferRecord layout{};
    layout.FileType = kTypePcx;
    if (!CountPages(layout, bytes.value).ok()) return refuse(Code(CasError::BadPcxHeader));
    logo = std::move(bytes.value);
    p.logo = StageCopy(logo);
  }
  std::uint32_t total_pages = 0;
  if (task.header.CoverFlag == 1) {
    if (pages) {
      fax::CoverPage cover{task.cover, std::move(logo)};
      // On the paper of the pages it comes before.
      const Result<USHORT> made =
          Render(type, p.cover, true, [&](fax::RenderOptions options, const auto& sink) {
            if (!task.files.empty()) options.paper = PaperOf(task.files.front(), options.paper);
            return fax::RenderCover(cover, options, sink);
          });
      if (!made.ok()) return refuse(made.error);
      total_pages += made.value;
    } else {
      total_pages += 1;
    }
  }
  for (FileTransferRecord& record : task.files) {
    auto bytes = ReadCallerFile(*FieldText(record.QFileName));
    if (!bytes.ok()) return refuse(bytes.error);
    Staged staged;
    Result<USHORT> counted = USHORT{0};
    if (pages) {
      const fax::Format format = fax::DetectFormat(bytes.value);
      const bool image = format == fax::Format::kPcx || format == fax::Format::kDcx;
      counted = Render(type, staged, image, [&](fax::RenderOptions options, const auto& sink) {
        options.text = TextLayoutOf(record);
        options.paper = PaperOf(record, options.paper);
        return fax::RenderDocument(std::span<const std::byte>(bytes.value), options, sink);
      });
    } else {
      counted = CountPages(record, bytes.value);
    }
    if (!counted.ok()) return refuse(counted.error);
    record.FileSize = static_cast<ULONG>(bytes.value.size());
    record.PageCount = counted.value;
    total_pages += counted.value;
    p.files.push_back(StageCopy(bytes.value));
    p.pages.push_back(std::move(staged));
  }
  task.header.TotalPages = total_pages;
  spool_.SyncStaged();
  return p;
}

SHORT Engine::Submit(Prepared p) {
  if (p.error != 0) return p.error;
  TaskImage& task = p.task;
  if (task.header.SendDate == 0 && task.header.SendTime == 0) {
    const Stamp now = PackLocal(Now());  // "at once" is kept as the moment it was asked for
    task.header.SendDate = now.date;
    task.header.SendTime = now.time;
  }
  task.header.EventStatus = kStatusWaiting;
  const USHORT handle = AllocateHandle();
  if (handle == 0) return kNoFreeEventHandles;
  Touch(kTaskQueue);
  // Everything was written before the lock was taken: it is only put in place here.
  try {
    if (own_redials_) {
      DialState dials;
      dials.limits = options_.redials;
      const std::string text = EncodeDials(dials);
      spool_.WriteNew(spool_.DialsPath(handle), std::as_bytes(std::span(text)));
    }
    for (std::size_t i = 0; i < p.files.size(); ++i) {
      const auto number = static_cast<unsigned>(i + 1);
      spool_.Adopt(p.files[i].Release(), spool_.DataPath(handle, number, task.files[i].FileType));
      if (p.pages[i].path().empty()) continue;
      spool_.Adopt(p.pages[i].Release(), spool_.PagesPath(handle, number));
    }
    if (!p.logo.path().empty())
      spool_.Adopt(p.logo.Release(), spool_.DataPath(handle, 0, kTypePcx));
    if (!p.cover.path().empty()) spool_.Adopt(p.cover.Release(), spool_.PagesPath(handle, 0));
    Store(kTaskQueue, handle, task);
  } catch (const SpoolError&) {
    RemoveDataFiles(handle, task, true);
    throw;
  }
  return static_cast<SHORT>(handle);
}

Staged Engine::StageCopy(std::span<const std::byte> bytes) {
  Staged copy(spool_.StagingPath("dat"));
  spool_.WriteStaged(copy.path(), bytes);
  return copy;
}

Result<ReceivedFax> Engine::PrepareReceived(std::span<const std::filesystem::path> files) {
  ReceivedFax fax;
  fax.pages = Staged(spool_.StagingPath("tif"));
  auto writer = fax::OpenTiffWriter(fax.pages.path(), fax::Compression::kG4);
  if (!writer) return Result<ReceivedFax>::Failure(DosFailure(host::kDosWriteFault));
  const fax::RenderOptions options = RenderOptionsFor(1, options_);
  for (const fs::path& path : files) {
    auto bytes = ReadCallerFile(path.string());
    if (!bytes.ok()) return Result<ReceivedFax>::Failure(bytes.error);
    const fax::Format format = fax::DetectFormat(bytes.value);
    const fax::Status status =
        fax::RenderDocument(std::span<const std::byte>(bytes.value), options,
                            [&](const fax::Page& page) { return writer->Add(page); });
    if (!status.ok()) {
      return Result<ReceivedFax>::Failure(
          DocumentError(status, format == fax::Format::kPcx || format == fax::Format::kDcx));
    }
  }
  if (const fax::Status status = writer->Finish(); !status.ok()) {
    return Result<ReceivedFax>::Failure(DocumentError(status, false));
  }
  if (files.empty()) return CasError::NoFileToSend;
  fax.page_count = writer->pages();
  fax.dcx = Staged(spool_.StagingPath("dcx"));
  if (const fax::Status status = fax::MakeDcx(fax.pages.path(), fax.dcx.path()); !status.ok()) {
    return Result<ReceivedFax>::Failure(DocumentError(status, false));
  }
  return fax;
}

SHORT Engine::CreateReceived(std::string_view csid, const TaskImage* from,
                             const ReceivedPages& pages, LocalSeconds arrived, USHORT handle) {
  if (pages.count > 0xFFFF) return Code(CasError::TooManyPagesReceived);
  TaskImage task;
  ControlRecord& h = task.header;
  h.EventType = 1;
  h.TransferType = from != nullptr ? from->header.TransferType : 1;
  h.EventStatus = kStatusDone;
  const Stamp stamp = PackLocal(arrived);
  h.SendDate = stamp.date;
  h.SendTime = stamp.time;
  StoreVerbatim(h.RemoteCsid, csid.substr(0, sizeof h.RemoteCsid - 1));
  if (from != nullptr) {
    const ControlRecord& sent = from->header;
    std::memcpy(h.DestName, sent.DestName, sizeof h.DestName);
    std::memcpy(h.SenderName, sent.SenderName, sizeof h.SenderName);
    h.ConnectSec = sent.ConnectSec;
    h.ConnectMin = sent.ConnectMin;
    h.ConnectHour = sent.ConnectHour;
    // The far end is this manager: it knows the cover text that came with the cover page.
    h.CoverFlag = sent.CoverFlag;
    if (sent.CoverFlag == 1) task.cover = from->cover;
  }
  std::error_code error;
  const std::uintmax_t size = fs::file_size(pages.dcx, error);
  if (error) throw SpoolError{host::kDosReadFault};
  FileTransferRecord record{};
  record.FileType = kTypeDcx;
  record.FileSize = record.BytesSent = static_cast<ULONG>(size);
  record.PageCount = record.PagesSent = static_cast<USHORT>(pages.count);
  StoreVerbatim(record.QFileName, Spool::DataName(handle, 1, kTypeDcx));
  task.files.push_back(record);
  h.TotalPages = h.PagesSent = pages.count;
  h.FilesSent = 1;
  Touch(kReceiveQueue);
  spool_.Adopt(pages.dcx, spool_.DataPath(handle, 1, kTypeDcx), pages.keep);
  spool_.Adopt(pages.tiff, spool_.PagesPath(handle, 1), pages.keep);
  Store(kReceiveQueue, handle, task);
  return 0;
}

}  // namespace casfax::manager::detail
