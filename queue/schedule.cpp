// An event's scheduled date and time. The manager carries them as register fields (CX year,
// DH month, DL day; CH hours, CL minutes, DH seconds); these calls turn them into and out of the
// host's date and time numbers. The get calls build their result whatever AX says.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "casfax.h"
#include "casfax_host.h"
#include "gateway/shapes.h"

namespace casfax {

namespace {

// The decimal number in text[at, at + 2), read up to its first non-digit; 0 when there is none.
BYTE TwoDigits(std::string_view text, std::size_t at) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + 2 && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') break;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return static_cast<BYTE>(value);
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
    request.cx = gateway::Word(TwoDigits(hhmmss, 0), TwoDigits(hhmmss, 3));
    request.dx = gateway::Word(TwoDigits(hhmmss, 6), 0);
  }
  return gateway::AxLong(gateway::Call(request));
}

}  // namespace casfax
