// The transfer list's record buffer as the bytes the host's record list moves.
#ifndef CASFAX_CAS_TASK_TRANSFER_LIST_H_
#define CASFAX_CAS_TASK_TRANSFER_LIST_H_

#include <cstddef>
#include <span>

#include "casfax.h"
#include "casfax_host.h"

namespace casfax::task {

static_assert(sizeof(FileTransferRecord) == host::kListRecordSize);

inline std::span<std::byte, host::kListRecordSize> RecordBuffer() {
  return std::span<std::byte, host::kListRecordSize>(reinterpret_cast<std::byte*>(&FILETRANREC),
                                                     host::kListRecordSize);
}

}  // namespace casfax::task

#endif  // CASFAX_CAS_TASK_TRANSFER_LIST_H_
