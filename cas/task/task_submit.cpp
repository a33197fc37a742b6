// Task submission: writes the task control file (the clipped control record followed by every
// transfer record), hands its name to manager function 01h and removes it once the manager has
// answered. The file exists only during the call; a failure at any step removes what was
// written, and the manager sees only a complete, closed file.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cas/gateway/shapes.h"
#include "cas/task/transfer_list.h"
#include "casfax.h"
#include "casfax_host.h"
#include "casfax_protocol.h"

namespace casfax {
namespace {

// The records are written as their bytes in memory. casfax.h pins every field's offset and the
// record sizes, and on a little-endian host each integer member is stored low byte first, so
// those bytes are the control file format itself, whatever the compiler's packing habits.
static_assert(std::endian::native == std::endian::little);

// The most bytes one write hands to the file system.
constexpr std::size_t kMaxWrite = 0xFFFF;

// Gathers the file's bytes and writes them in as few calls as possible. After a failed write it
// keeps the position of the first byte the file did not receive in full, so the caller can tell
// which record that was, exactly as if each record had been written with a call of its own.
class ControlFileWriter {
 public:
  ControlFileWriter(USHORT handle, std::size_t total) : handle_(handle) {
    buffer_.reserve(std::min(total, kMaxWrite));
  }

  // Appends bytes, writing each full chunk; false once a write failed.
  bool Append(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::byte*>(data);
    while (size > 0) {
      const std::size_t take = std::min(size, kMaxWrite - buffer_.size());
      buffer_.insert(buffer_.end(), bytes, bytes + take);
      bytes += take;
      size -= take;
      if (buffer_.size() == kMaxWrite && !Flush()) return false;
    }
    return true;
  }

  // Writes what is gathered; false when the file did not take all of it.
  bool Flush() {
    if (buffer_.empty()) return true;
    const auto count = static_cast<USHORT>(buffer_.size());
    USHORT written = 0;
    const USHORT error = host::WriteFile(handle_, buffer_.data(), count, written);
    if (error != 0 || written < count) {
      // A write that reports an error counts as failed even when it claims every byte; its
      // last byte then stands for the record that was not written.
      failed_at_ = flushed_ + std::min<std::size_t>(written, count - 1u);
      return false;
    }
    flushed_ += count;
    buffer_.clear();
    return true;
  }

  std::size_t failed_at() const { return failed_at_; }

 private:
  USHORT handle_;
  std::vector<std::byte> buffer_;
  std::size_t flushed_ = 0;
  std::size_t failed_at_ = 0;
};

// Writes the clipped control record of `length` bytes and every transfer record; 0 when all of
// it reached the file, else ERR_CTL_WRITE or ERR_FTR_WRITE for the record that did not.
SHORT WriteControlFile(USHORT handle, std::size_t length, LONG count) {
  ControlFileWriter writer(handle, length + static_cast<std::size_t>(count) * sizeof FILETRANREC);
  bool written = writer.Append(&G_ECF, length);
  for (LONG k = 1; written && k <= count; ++k) {
    host::ListGet(k, task::RecordBuffer());
    written = writer.Append(&FILETRANREC, sizeof FILETRANREC);
  }
  if (written && writer.Flush()) return 0;
  return writer.failed_at() < length ? ERR_CTL_WRITE : ERR_FTR_WRITE;
}

}  // namespace

SHORT FAXQSUBMIT(std::string_view controlFile, std::string_view phone, std::optional<BYTE> option) {
  gateway::ClearRequest();
  protocol::StoreTerminated(G_ECF.Phone, phone);
  std::array<char, 80> name_field;
  protocol::StoreTerminated(name_field, controlFile);
  // The manager may write into the area it is handed; the file this call deletes stays the one
  // it created.
  const std::string name(protocol::TerminatedText(name_field));

  USHORT handle = 0;
  const USHORT created = host::CreateNewFile(name, 0, handle);
  if (created == host::kDosFileExists) return ERR_CTL_EXISTS;
  if (created != 0) return ERR_CTL_CREATE;

  // The length is measured after every other field of the record is stored, so the offset is
  // exactly the number of control record bytes before the first transfer record. Storing the
  // offset cannot change it: the phone field after it always holds a NUL.
  const LONG count = host::ListCount();
  G_ECF.FileCount = static_cast<SHORT>(count);
  if (option) G_ECF.TaskOptionD9 = *option;
  const std::size_t length = protocol::ClippedLength(std::as_bytes(std::span(&G_ECF, 1)));
  G_ECF.FtrOffset = static_cast<SHORT>(length);

  if (const SHORT failed = WriteControlFile(handle, length, count); failed != 0) {
    host::CloseFile(handle);
    host::DeleteFile(name);
    return failed;
  }
  if (host::CloseFile(handle) != 0) {
    host::DeleteFile(name);
    return ERR_CTL_CLOSE;
  }

  const SHORT reply = gateway::Ax(gateway::Call(
      gateway::AreaRequest(gateway::kSubmitTask, name_field.data(), name_field.size())));
  host::DeleteFile(name);
  return reply;
}

}  // namespace casfax
