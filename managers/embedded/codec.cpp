// Packed stamps of the manager's clock, handle names, dialled numbers and little-endian reads.
#include "managers/embedded/codec.h"

#include <chrono>
#include <cstdio>

namespace casfax::manager::detail {

namespace {
constexpr LocalSeconds kDay = 86400;
}

// A moment before 1980 gives the all-zero stamp, which UnpackLocal refuses because its month is 0.
Stamp PackLocal(LocalSeconds seconds) {
  using namespace std::chrono;
  // Rounds towards the earlier day, so in_day stays within 0 to 86399: second -1 is day -1, second
  // 86399 of it.
  const LocalSeconds day = seconds >= 0 ? seconds / kDay : (seconds - kDay + 1) / kDay;
  const LocalSeconds in_day = seconds - day * kDay;
  const year_month_day ymd{sys_days{days{day}}};
  const int year = static_cast<int>(ymd.year()) - 1980;
  if (year < 0) return {};
  if (year > 127) return {0xFF9F, 0xBF7D};  // 2107-12-31 23:59:58, the last stamp there is
  Stamp stamp;
  // Year, month and day run from high bits to low, so comparing packed words compares dates, as
  // SortKey needs: 2024-03-05 packs to 0x5865.
  stamp.date = static_cast<USHORT>(year << 9 | static_cast<unsigned>(ymd.month()) << 5 |
                                   static_cast<unsigned>(ymd.day()));
  stamp.time =
      static_cast<USHORT>((in_day / 3600) << 11 | (in_day / 60 % 60) << 5 | (in_day % 60) / 2);
  return stamp;
}

std::optional<LocalSeconds> UnpackLocal(USHORT date, USHORT time) {
  using namespace std::chrono;
  const unsigned month = date >> 5 & 0x0F;
  const unsigned day = date & 0x1F;
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const year_month_day first{year{1980 + (date >> 9)}, std::chrono::month{month},
                             std::chrono::day{1}};
  // Counting on from the first of the month carries a day past its end into the next: 30 February
  // 2023 reads as 2 March.
  const LocalSeconds days_since = sys_days{first}.time_since_epoch().count() + (day - 1);
  return days_since * kDay + (time >> 11) * 3600 + (time >> 5 & 0x3F) * 60 + (time & 0x1F) * 2;
}

bool ReadKeyValues(std::string_view text, std::string_view magic,
                   const std::function<bool(std::string_view key, std::string_view value)>& field) {
  // The newline must follow at once, so a longer first line that merely begins with the magic is
  // refused.
  if (!text.starts_with(magic) || text.size() == magic.size() || text[magic.size()] != '\n') {
    return false;
  }
  for (std::size_t at = magic.size() + 1; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    // A last line without its newline fails the record, though fields before it have already been
    // handed to `field`.
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t space = line.find(' ');
    // Only the first space splits, so a value may be empty or hold spaces itself.
    if (space == std::string_view::npos || !field(line.substr(0, space), line.substr(space + 1))) {
      return false;
    }
  }
  return true;
}

std::string HandleName(USHORT handle) {
  char name[8];
  std::snprintf(name, sizeof name, "%04X", handle);
  return name;
}

std::optional<std::string> DialledDigits(std::string_view phone) {
  std::string digits;
  for (const char c : phone) {
    if ((c >= '0' && c <= '9') || c == '*' || c == '#') {
      // Punctuation and dialling letters are dropped, so "9W,12#" gives "912#"; one other
      // character refuses the whole number.
      digits.push_back(c);
    } else if (std::string_view(" -()+,./!WPTwpt").find(c) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

std::string FolderName(std::string_view digits) {
  std::string name;
  // Dialled digits hold no letters, so two different numbers cannot share a name: "*12#" becomes
  // "S12H".
  for (const char c : digits) name.push_back(c == '*' ? 'S' : c == '#' ? 'H' : c);
  return name;
}

std::uint16_t Read16(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[at]) |
                                    std::to_integer<unsigned>(bytes[at + 1]) << 8);
}

std::uint32_t Read32(std::span<const std::byte> bytes, std::size_t at) {
  // The high half is widened before the shift, which would otherwise run into the sign bit of an
  // int.
  return static_cast<std::uint32_t>(Read16(bytes, at)) |
         static_cast<std::uint32_t>(Read16(bytes, at + 2)) << 16;
}

}  // namespace casfax::manager::detail
