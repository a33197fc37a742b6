// An event's scheduled date and time. The manager carries them as register fields (CX year,
// DH month, DL day; CH hours, CL minutes, DH seconds); these calls turn them into and out of the
// host's date and time numbers. The get calls build their result whatever AX says.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cas/convert/time_text.h"
#include "cas/gateway/shapes.h"
#include "casfax.h"
#include "casfax_host.h"

namespace casfax {

namespace {

// A field of the time text, as the register byte it becomes (its low 8 bits).
BYTE TimeField(std::string_view text, std::size_t at) {
  return static_cast<BYTE>(convert::DecimalPair(text, at));
}

}  // namespace

LONG FAXGETEVENTD(LONG handle, std::optional<BYTE> queue) {
  const Registers& reply =
      gateway::Call(gateway::EventRequest(gateway::kGetEventDate, handle, queue));
  return host::DateOf(gateway::HighByte(reply.DX), gateway::LowByte(reply.DX), reply.CX);
}

LONG FAXSETEVENTD(LONG handle, std::optional<LONG> date) {
  gateway::Request request{gateway::kSetEventDate};
  request.bx = gateway::Low16(handle);
  if (date) {
    request.cx = gateway::Low16(host::YearOf(*date));
    const BYTE month = static_cast<BYTE>(host::MonthOf(*date));
    request.dx = gateway::Word(month, static_cast<BYTE>(host::DayOf(*date)));
  }
  return gateway::AxLong(gateway::Call(request));
}

LONG FAXGETEVENTT(LONG handle, std::optional<BYTE> queue) {
  const Registers& reply =
      gateway::Call(gateway::EventRequest(gateway::kGetEventTime, handle, queue));
  // A byte above 99 is written with all three of its digits; ParseTime reads each field up to
  // its colon, so the value still reaches it unchanged.
  char text[12];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned{gateway::HighByte(reply.CX)},
                unsigned{gateway::LowByte(reply.CX)}, unsigned{gateway::HighByte(reply.DX)});
  return host::ParseTime(text);
}

LONG FAXSETEVENTT(LONG handle, std::optional<LONG> time) {
  gateway::Request request{gateway::kSetEventTime};
  request.bx = gateway::Low16(handle);
  if (time) {
    const std::string hhmmss = host::FormatTime(*time);
    request.cx =
        gateway::Word(TimeField(hhmmss, convert::kHoursAt), TimeField(hhmmss, convert::kMinutesAt));
    request.dx = gateway::Word(TimeField(hhmmss, convert::kSecondsAt), 0);
  }
  return gateway::AxLong(gateway::Call(request));
}

}  // namespace casfax
