// Readings of one fax shared by the requests that wait for them: requests for the same handle
// that arrive while it is being read share the next reading begun after they arrived. Clients
// polling a fax then cost the manager one reading a round, not one each, and none is answered
// with what was read before it asked.
#ifndef CASFAX_TOOLS_CASFAX_HTTP_SHARED_READINGS_H_
#define CASFAX_TOOLS_CASFAX_HTTP_SHARED_READINGS_H_

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace casfax::tool::http {

template <typename Reading>
class SharedReadings {
 public:
  // `read`'s answer for `handle`, made by this thread or shared with others; rethrows what the
  // reading it shared threw. Safe to call from several threads.
  Reading Get(int handle, const std::function<Reading()>& read) {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Round> mine = faxes_[handle].next;
    if (!mine) mine = faxes_[handle].next = std::make_shared<Round>();
    while (!mine->done) {
      Fax& fax = faxes_[handle];
      if (fax.reading) {
        finished_.wait(lock);
        continue;
      }
      // No reading under way, so this round's is not made yet: this thread makes it.
      fax.reading = true;
      fax.next = nullptr;  // later arrivals wait for a round of their own
      lock.unlock();
      try {
        mine->answer = read();
      } catch (...) {
        mine->error = std::current_exception();
      }
      lock.lock();
      mine->done = true;
      Fax& after = faxes_[handle];
      after.reading = false;
      if (!after.next) faxes_.erase(handle);
      finished_.notify_all();
    }
    if (mine->error) std::rethrow_exception(mine->error);
    return *mine->answer;
  }

 private:
  struct Round {
    bool done = false;
    std::optional<Reading> answer;
    std::exception_ptr error;
  };
  struct Fax {
    bool reading = false;
    std::shared_ptr<Round> next;  // the round that waits for the next reading
  };

  std::mutex mutex_;
  std::condition_variable finished_;
  std::map<int, Fax> faxes_;
};

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_SHARED_READINGS_H_
