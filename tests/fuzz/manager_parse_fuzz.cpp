// libFuzzer target for what the manager reads from callers: task control files, single-file
// submission records, and the files whose pages it counts. Every input must be either accepted
// or refused with a CAS error; no read may leave the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "managers/embedded/pages.h"
#include "managers/embedded/parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace casfax::manager::detail;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  const auto task = ParseControlFile(bytes);
  if (task.ok()) {
    const std::vector<std::byte> stored = Serialize(task.value);
    if (!ParseStored(stored).ok()) __builtin_trap();  // what the manager writes it must read back
  }
  (void)ParseSendOne(bytes);
  (void)ParseStored(bytes);
  if (size > 0) {
    casfax::FileTransferRecord layout{};
    layout.FileType = static_cast<casfax::BYTE>(data[0] % 3);
    layout.TextSize = static_cast<casfax::BYTE>(data[0] >> 2 & 1);
    layout.PageOpt60 = size > 1 ? data[1] : 0;
    layout.PageOpt5F = size > 2 ? data[2] : 0;
    (void)CountPages(layout, bytes.subspan(1));
  }
  return 0;
}
