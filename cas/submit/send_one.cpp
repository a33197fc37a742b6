// Single-file submission: completes G_SENDONE with the file, the number, the tag and the
// destination, makes sure it carries a send date and time, and hands it to manager function 15h.
#include <optional>
#include <string_view>

#include "cas/gateway/shapes.h"
#include "casfax.h"
#include "casfax_host.h"
#include "casfax_protocol.h"

namespace casfax {

SHORT FAXSENDONEFILE(std::string_view fileName, std::string_view phone,
                     std::optional<std::string_view> destName) {
  protocol::StoreTerminated(G_SENDONE.FilePath, fileName);
  protocol::StoreTerminated(G_SENDONE.Phone, phone);
  protocol::StoreTerminated(G_SENDONE.AppTag, TAG_TEXT);
  if (destName) protocol::StoreTerminated(G_SENDONE.DestName, *destName);
  if (G_SENDONE.SendDate == 0 || G_SENDONE.SendTime == 0) {
    // The date is read before the time, and both again when midnight fell between the readings,
    // so the record never pairs one day's date with the next day's time.
    LONG today = host::Today();
    LONG now = host::Clock();
    if (host::Today() != today) {
      today = host::Today();
      now = host::Clock();
    }
    FAXSETEVENT(today, now);
  }

  // The library's own record keeps its far address for the life of the library, so the DS that
  // this call leaves in REGISTERS still names G_SENDONE afterwards.
  static const ULONG kSendOneAddress = host::FarAddress(&G_SENDONE, sizeof G_SENDONE);
  static_cast<void>(kSendOneAddress);

  return gateway::Ax(
      gateway::Call(gateway::AreaRequest(gateway::kSubmitSingle, &G_SENDONE, sizeof G_SENDONE)));
}

}  // namespace casfax
