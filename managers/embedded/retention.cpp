// Log retention. The log is history: every finished send stays there until it is deleted, and
// the three queues share 7FFFh handles, so a log that is never pruned ends up refusing every new
// event. Each request, once the line is up to the clock, drops the log events that are older
// than Options::log_days and the oldest beyond Options::log_events, with their files.
#include "managers/embedded/engine.h"

namespace casfax::manager::detail {

bool Engine::LogExpires(LocalSeconds now) const {
  const auto& order = index_.Order(kLogQueue);
  if (order.empty()) return false;
  if (options_.log_events > 0 && order.size() > options_.log_events) return true;
  if (options_.log_days == 0) return false;
  constexpr LocalSeconds kDay = 86400;
  const Stamp cutoff = PackLocal(now - static_cast<LocalSeconds>(options_.log_days) * kDay);
  return order.begin()->first < SortKey(cutoff.date, cutoff.time);
}

void Engine::ExpireLog(LocalSeconds now) {
  const auto& order = index_.Order(kLogQueue);
  while (LogExpires(now)) {
    const USHORT handle = order.begin()->second;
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
