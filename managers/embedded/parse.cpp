// Parsers for submitted control files and submission records, and the control file writer.
#include "managers/embedded/parse.h"

#include <algorithm>
#include <cstring>

#include "managers/embedded/pages.h"

namespace casfax::manager::detail {
namespace {

constexpr BYTE kEventSend = 0;
constexpr BYTE kEventReceive = 1;
constexpr BYTE kMaxTransferType = 2;
// The length of a submission record without its cover text, and so the shortest one accepted.
constexpr std::size_t kSendOneFixed = offsetof(SendOneRecord, CoverText);
constexpr std::size_t kMaxCover = sizeof(ControlRecord::CoverText);

// The text from `begin` to the first NUL, or to `end` when there is none, at most kMaxCover.
std::string BoundedText(std::span<const std::byte> bytes, std::size_t begin, std::size_t end) {
  // Clamped to the bytes there are and to the cover limit. When `begin` is already at or past the
  // resulting end, the loop does not run and the text is empty.
  end = std::min({end, bytes.size(), begin + kMaxCover});
  std::string text;
  for (std::size_t i = begin; i < end && bytes[i] != std::byte{0}; ++i) {
    text.push_back(static_cast<char>(bytes[i]));
  }
  return text;
}

// Whatever a submitter wrote into the status, the counters and the remote id is dropped, so a new
// task starts from zero.
void ClearManagerFields(ControlRecord& header) {
  header.EventStatus = 0;
  header.ConnectSec = header.ConnectMin = header.ConnectHour = 0;
  header.TotalPages = header.PagesSent = 0;
  header.FilesSent = 0;
  header.ErrorCount = 0;
  header.CoverReadFlag = 0;
  std::memset(header.RemoteCsid, 0, sizeof header.RemoteCsid);
}

void ClearManagerFields(FileTransferRecord& file) {
  file.FileStatus = 0;
  file.BytesSent = file.FileSize = 0;
  file.PagesSent = file.PageCount = 0;
}

// Checks shared by both ways in: the header's own fields and every file's.
SHORT CheckTask(const TaskImage& task) {
  // The order of the checks decides which error a task with several faults gets: malformed header
  // fields first, then the phone number, then missing files, then the files in their order. 0
  // means the task passed.
  const ControlRecord& h = task.header;
  if (h.TransferType > kMaxTransferType || h.CoverFlag > 1 || h.DeleteFilesFlag > 2) {
    return Code(CasError::BadControlFile);
  }
  if (!FieldText(h.AppTag) || !FieldText(h.DestName) || !FieldText(h.SenderName) ||
      !FieldText(h.LogoPath)) {
    return Code(CasError::BadControlFile);
  }
  const auto phone = FieldText(h.Phone);
  if (!phone) return Code(CasError::BadControlFile);
  if (!DialledDigits(*phone)) return Code(CasError::BadPhoneNumber);
  if (task.files.empty()) return Code(CasError::NoFileToSend);
  for (const FileTransferRecord& f : task.files) {
    // Page lengths 80h to FEh are refused here; TextLayoutOf would quietly give them the default
    // layout.
    if (f.FileType > kTypeDcx || f.TextSize > 1 || (f.PageOpt60 >= 0x80 && f.PageOpt60 != 0xFF)) {
      return Code(CasError::BadControlFile);
    }
    const auto path = FieldText(f.QFileName);
    if (!path) return Code(CasError::BadControlFile);
    if (path->empty()) return Code(CasError::NoFileToSend);
  }
  return 0;
}

// Header, cover and records of a control file, checked for structure only.
Result<TaskImage> ReadLayout(std::span<const std::byte> bytes) {
  if (bytes.size() < kControlHeaderSize) return CasError::BadControlFile;
  TaskImage task;
  std::memcpy(&task.header, bytes.data(), kControlHeaderSize);
  const ControlRecord& h = task.header;
  // A negative count is refused before it is converted to an unsigned size. A negative offset
  // turns into a huge value in the cast, passes this comparison and is caught by the one against
  // the file's size below.
  if (h.FileCount < 0 || static_cast<std::size_t>(h.FtrOffset) < kControlHeaderSize) {
    return CasError::BadControlFile;
  }
  const std::size_t offset = static_cast<std::size_t>(h.FtrOffset);
  const std::size_t count = static_cast<std::size_t>(h.FileCount);
  // Dividing the remaining bytes avoids a product that could overflow, and the first test keeps
  // the subtraction from wrapping. Room for two and a half records counts as two, so a count of 3
  // is refused. Bytes after the last record are allowed.
  if (offset > bytes.size() || (bytes.size() - offset) / kFileRecordSize < count) {
    return CasError::BadControlFile;
  }
  // The cover text may reach up to the first record but not into it, even when its NUL is missing.
  if (h.CoverFlag == 1) task.cover = BoundedText(bytes, kControlHeaderSize, offset);
  task.files.resize(count);
  // An empty vector may return a null pointer, which memcpy must not be given even for zero bytes.
  if (count > 0) std::memcpy(task.files.data(), bytes.data() + offset, count * kFileRecordSize);
  return task;
}

}  // namespace

Result<TaskImage> ParseControlFile(std::span<const std::byte> bytes) {
  Result<TaskImage> read = ReadLayout(bytes);
  if (!read.ok()) return read;
  // A reference into `read`, so clearing the fields below changes the task that is returned.
  TaskImage& task = read.value;
  if (task.header.EventType != kEventSend) return CasError::UnknownTaskType;
  // Runs before the manager's fields are cleared, which is harmless because CheckTask reads none
  // of them.
  if (const SHORT error = CheckTask(task); error != 0) return Result<TaskImage>::Failure(error);
  ClearManagerFields(task.header);
  for (FileTransferRecord& f : task.files) ClearManagerFields(f);
  return read;
}

Result<TaskImage> ParseSendOne(std::span<const std::byte> bytes) {
  if (bytes.size() < kSendOneFixed) return CasError::BadControlFile;
  SendOneRecord record;
  // Copies only the part before CoverText, since a record may end anywhere within its cover. The
  // cover is therefore read from `bytes` further down, not from `record`.
  std::memcpy(&record, bytes.data(), kSendOneFixed);
  if (record.TextSize > 1 || record.CoverFlag > 1) return CasError::BadControlFile;
  const auto path = FieldText(record.FilePath);
  if (!path || !FieldText(record.Phone) || !FieldText(record.DestName) ||
      !FieldText(record.AppTag)) {
    return CasError::BadControlFile;
  }
  // Fields not set below stay zero: no sender name or logo, clear counters, and a page length of
  // 0, which means the default text layout. That is why ClearManagerFields is not needed here.
  TaskImage task;
  ControlRecord& h = task.header;
  h.EventType = kEventSend;
  h.TransferType = record.TransferType;
  h.SendTime = record.SendTime;
  h.SendDate = record.SendDate;
  h.FileCount = 1;
  // Each copy takes the size of the destination field, so the record's field must be at least that
  // long; keep this in mind when changing either layout.
  std::memcpy(h.Phone, record.Phone, sizeof h.Phone);
  std::memcpy(h.AppTag, record.AppTag, sizeof h.AppTag);
  std::memcpy(h.DestName, record.DestName, sizeof h.DestName);
  h.CoverFlag = record.CoverFlag;
  if (h.CoverFlag == 1) task.cover = BoundedText(bytes, kSendOneFixed, bytes.size());
  FileTransferRecord file{};
  file.FileType = TypeFromName(*path);
  file.TextSize = record.TextSize;
  std::memcpy(file.QFileName, record.FilePath, sizeof file.QFileName);
  task.files.push_back(file);
  // Applies a control file's rules to the assembled task, which covers what was not tested above:
  // the transfer type, the digits of the phone number and an empty path.
  if (const SHORT error = CheckTask(task); error != 0) return Result<TaskImage>::Failure(error);
  return task;
}

// Unlike ParseControlFile, keeps the status and the counters, since in a stored task they are the
// manager's own record of the call. Received events are accepted as well as sent ones.
Result<TaskImage> ParseStored(std::span<const std::byte> bytes) {
  Result<TaskImage> read = ReadLayout(bytes);
  if (read.ok() && read.value.header.EventType != kEventSend &&
      read.value.header.EventType != kEventReceive) {
    return CasError::BadControlFile;
  }
  return read;
}

std::vector<std::byte> Serialize(const TaskImage& task) {
  TaskImage copy = task;  // only the two layout words change
  // An empty cover takes no bytes at all; any other takes one more for its NUL. A cover of 5
  // characters moves the records to kControlHeaderSize + 6.
  const std::size_t cover = task.cover.empty() ? 0 : task.cover.size() + 1;
  copy.header.FileCount = static_cast<SHORT>(task.files.size());
  copy.header.FtrOffset = static_cast<SHORT>(kControlHeaderSize + cover);
  // The vector starts out zeroed, which supplies the NUL after the cover: the copy below writes
  // only the characters.
  std::vector<std::byte> bytes(kControlHeaderSize + cover + task.files.size() * kFileRecordSize);
  std::memcpy(bytes.data(), &copy.header, kControlHeaderSize);
  std::memcpy(bytes.data() + kControlHeaderSize, task.cover.data(), task.cover.size());
  if (!task.files.empty()) {
    std::memcpy(bytes.data() + kControlHeaderSize + cover, task.files.data(),
                task.files.size() * kFileRecordSize);
  }
  return bytes;
}

}  // namespace casfax::manager::detail
