// The smallest host program: asks whether a fax manager is installed, first with nothing on the
// manager interrupt and then with a stand-in handler, and shows a few of the conversions.
#include <casfax.h>
#include <casfax_host.h>

#include <array>
#include <cstdio>
#include <utility>

int main() {
  using namespace casfax;

  std::printf("manager installed (empty vector):   %d\n", FAXINSTALLED());

  // A handler that answers "installed" (AL = FFh) to every request on the vector.
  host::InterruptHandler previous = host::SetInterruptVector(FAXINT, [](Registers& r) {
    r.AX = static_cast<USHORT>(r.AX | 0x00FF);
    return USHORT{0};
  });
  std::printf("manager installed (stand-in):       %d\n", FAXINSTALLED());
  host::SetInterruptVector(FAXINT, std::move(previous));

  const LONG date = host::DateOf(3, 15, 2024);
  const LONG time = host::ParseTime("10:20:30");
  std::printf("packed DOS date of 2024-03-15:      %04Xh\n",
              static_cast<unsigned>(LONG2DOSD(date)));
  std::printf("packed DOS time of 10:20:30:        %04Xh\n",
              static_cast<unsigned>(LONG2DOST(time)));
  const std::array<char, 16> hex = CVTNUM2HEX(48879);
  std::printf("CVTNUM2HEX(48879):                  \"%.16s\"\n", hex.data());
  std::printf("CVTHEX2NUM(\"1f2E\"):                 %d\n", CVTHEX2NUM("1f2E"));
  return 0;
}
