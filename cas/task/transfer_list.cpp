// The transfer list of a multi-file task: FAXQCREATE starts a task, FAXQFILE and FAXQREMOVE add
// and drop its files. The list lives in the host's record list; every operation moves one record
// through the exported FILETRANREC buffer.
#include <optional>
#include <string_view>

#include "cas/submit/records.h"
#include "cas/task/transfer_list.h"
#include "casfax.h"
#include "casfax_host.h"
#include "casfax_protocol.h"

namespace casfax {

FileTransferRecord FILETRANREC{};

namespace {

// 1 when the last list operation succeeded, else -(700 + its error).
SHORT ListResult() {
  const LONG error = host::ListError();
  return error == 0 ? SHORT{1} : static_cast<SHORT>(-(LIST_ERROR_BASE + error));
}

}  // namespace

BYTE FAXQCREATE(std::optional<std::string_view> senderName,
                std::optional<std::string_view> destName,
                std::optional<std::string_view> logoPath) {
  host::ListReset();
  // The new record is built aside and then replaces G_ECF, so names that a caller takes from
  // the last task's record are read before the record is cleared.
  ControlRecord next = submit::InitialControlRecord();
  protocol::StoreTerminated(next.AppTag, TAG_TEXT);
  if (senderName) protocol::StoreTerminated(next.SenderName, *senderName);
  if (destName) protocol::StoreTerminated(next.DestName, *destName);
  if (logoPath) protocol::StoreTerminated(next.LogoPath, *logoPath);
  G_ECF = next;
  return 1;
}

SHORT FAXQFILE(std::string_view fileName, std::optional<BYTE> fileType,
               std::optional<BYTE> textSize, std::optional<BYTE> option60,
               std::optional<BYTE> option5F) {
  // The manager's fields of the buffer stay as they are: zero in every record built here.
  protocol::StoreTerminated(FILETRANREC.QFileName, fileName);
  FILETRANREC.FileType = fileType.value_or(0);
  FILETRANREC.TextSize = textSize.value_or(0);
  FILETRANREC.PageOpt60 = option60.value_or(0);
  FILETRANREC.PageOpt5F = option5F.value_or(0);
  host::ListAppend(host::ListCount() + 1, task::RecordBuffer());
  return ListResult();
}

SHORT FAXQREMOVE(std::string_view fileName) {
  protocol::StoreTerminated(FILETRANREC.QFileName, fileName);
  host::ListFindByName(task::RecordBuffer());
  if (host::ListError() != 0) return ListResult();
  host::ListDeleteCurrent();
  return ListResult();
}

}  // namespace casfax
