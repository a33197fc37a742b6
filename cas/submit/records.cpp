// The two submission records and the settings calls that fill them one field at a time:
// resolution, text size and the scheduled date and time.
#include "cas/submit/records.h"

#include <algorithm>
#include <optional>

#include "casfax.h"

namespace casfax {
namespace {

// Every byte zero except the cover text, which is blank.
template <typename Record>
constexpr Record InitialRecord() {
  Record record{};
  std::fill(std::begin(record.CoverText), std::end(record.CoverText), ' ');
  return record;
}

}  // namespace

constinit SendOneRecord G_SENDONE = InitialRecord<SendOneRecord>();
constinit ControlRecord G_ECF = InitialRecord<ControlRecord>();

namespace submit {

ControlRecord InitialControlRecord() { return InitialRecord<ControlRecord>(); }

}  // namespace submit

BYTE FAXSETRES(BYTE resolution) {
  const BYTE accepted = resolution <= 1 ? resolution : 0;
  G_ECF.TransferType = accepted;
  G_SENDONE.TransferType = accepted;
  return resolution <= 1 ? 1 : 0;
}

BYTE FAXSETSIZE(BYTE size) {
  G_SENDONE.TextSize = size <= 1 ? size : 0;
  return size <= 1 ? 1 : 0;
}

BYTE FAXSETEVENT(std::optional<LONG> date, std::optional<LONG> time) {
  // Only the low 16 bits of a packed word are stored; a year outside 1980..2107 wraps there.
  const auto packed_date = static_cast<USHORT>(date ? LONG2DOSD(*date) & 0xFFFF : 0);
  G_SENDONE.SendDate = packed_date;
  G_ECF.SendDate = packed_date;
  const auto packed_time = static_cast<USHORT>(time ? LONG2DOST(*time) & 0xFFFF : 0);
  G_SENDONE.SendTime = packed_time;
  G_ECF.SendTime = packed_time;
  return 1;
}

}  // namespace casfax
