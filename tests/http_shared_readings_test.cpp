// Readings of a fax shared by the requests that poll it: a request is never answered with a
// reading begun before it asked, a failed reading is not kept, other faxes are not held up, and
// requests at once share readings.
#include "tools/casfax/http/shared_readings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace casfax::tool::http {
namespace {

// A reading that goes on until the test lets it end, and tells when it has begun.
class HeldReading {
 public:
  int operator()(int answer) {
    std::unique_lock lock(mutex_);
    began_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return answer;
  }
  void AwaitBegun() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return began_; });
  }
  void Release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool began_ = false;
  bool released_ = false;
};

TEST(HttpSharedReadings, ARequestDuringAReadingGetsAReadingOfItsOwnAfterIt) {
  SharedReadings<int> readings;
  HeldReading held;
  auto first =
      std::async(std::launch::async, [&] { return readings.Get(5, [&] { return held(1); }); });
  held.AwaitBegun();
  // Whether it waits for the reading under way or comes after it, it is not given that one.
  auto second = std::async(std::launch::async, [&] { return readings.Get(5, [] { return 2; }); });
  // Another fax is read at once, held up by nothing.
  EXPECT_EQ(readings.Get(6, [] { return 3; }), 3);
  held.Release();
  EXPECT_EQ(first.get(), 1);
  EXPECT_EQ(second.get(), 2);
}

TEST(HttpSharedReadings, AFailedReadingIsToldAndNotKept) {
  SharedReadings<int> readings;
  EXPECT_THROW(readings.Get(5, []() -> int { throw std::runtime_error("the manager failed"); }),
               std::runtime_error);
  EXPECT_EQ(readings.Get(5, [] { return 4; }), 4);
}

TEST(HttpSharedReadings, RequestsAtOnceShareReadingsEachBegunAfterTheyAsked) {
  SharedReadings<int> readings;
  std::atomic<int> begun{0};
  std::atomic<bool> stale{false};
  constexpr int kThreads = 16;
  constexpr int kRequests = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        const int before = begun.load();
        const int reading = readings.Get(7, [&] {
          const int number = ++begun;
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // the manager's work
          return number;
        });
        if (reading <= before) stale = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(stale) << "a request was answered with a reading begun before it asked";
  EXPECT_LT(begun.load(), kThreads * kRequests);
}

}  // namespace
}  // namespace casfax::tool::http
