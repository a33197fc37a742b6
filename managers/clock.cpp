// Clocks for the managers: the machine's local time, and a manual one that tests move.
#include <ctime>
#include <memory>

#include "casfax_managers.h"

namespace casfax::manager {

ClockSource SystemClock() {
  // The offset from UTC changes only from one second to another: the requests of one second
  // ask the time zone once (in each thread).
  return [] {
    thread_local std::time_t last = -1;
    thread_local long offset = 0;
    const std::time_t now = std::time(nullptr);
    if (now != last) {
      std::tm local{};
      localtime_r(&now, &local);
      last = now;
      offset = local.tm_gmtoff;
    }
    return static_cast<LocalSeconds>(now) + offset;
  };
}

ManualClock::ManualClock(LocalSeconds start) : now_(std::make_shared<LocalSeconds>(start)) {}
LocalSeconds ManualClock::Now() const { return *now_; }
void ManualClock::Set(LocalSeconds now) { *now_ = now; }
void ManualClock::Advance(LocalSeconds seconds) { *now_ += seconds; }
ClockSource ManualClock::Source() const {
  return [now = now_] { return *now; };
}

}  // namespace casfax::manager
