// Log retention. The log is history: every finished send stays there until it is deleted, and
// the three queues share 7FFFh handles, so a log that is never pruned ends up refusing every new
// event. Each request, once the line is up to the clock, drops the log events that are older
// than Options::log_days and the oldest beyond Options::log_events, with their files.
#include "managers/embedded/engine.h"

namespace casfax::manager::detail {

void Engine::ExpireLog(LocalSeconds now) {
  const auto& order = index_.Order(kLogQueue);
  constexpr LocalSeconds kDay = 86400;
  std::uint32_t oldest_kept = 0;
  if (options_.log_days > 0) {
    const Stamp cutoff = PackLocal(now - static_cast<LocalSeconds>(options_.log_days) * kDay);
    oldest_kept = SortKey(cutoff.date, cutoff.time);
  }
  while (!order.empty()) {
    const auto [key, handle] = *order.begin();
    const bool too_many = options_.log_events > 0 && order.size() > options_.log_events;
    if (!too_many && key >= oldest_kept) break;
    Touch(kLogQueue);
    if (const auto task = Load(kLogQueue, handle)) {
      RemoveEvent(kLogQueue, handle, *task);
    } else {  // unreadable now: its control file goes, and it leaves the index either way
      spool_.Remove(spool_.ControlPath(kLogQueue, handle));
      index_.Erase(handle);
    }
  }
}

}  // namespace casfax::manager::detail
