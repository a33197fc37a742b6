// Clocks for the manager: the machine's local time, and a manual one that tests move.
#include <ctime>
#include <memory>

#include "casfax_manager.h"

namespace casfax::manager {

ClockSource SystemClock() {
  return [] {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return static_cast<LocalSeconds>(now) + local.tm_gmtoff;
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
