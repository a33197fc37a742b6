// casfax serve, the built tool run as a service on a temporary spool with the real clock:
//
// - casfax/serve_idle_1000_tomorrow: a serve idle with 1,000 tasks scheduled for tomorrow. Its
//   CPU seconds (user + system, from /proc) over a window of 10 seconds of wall time once it has
//   read the queue; a minute would make the benchmark long, and an idle serve sleeps in poll() the
//   whole window, so the figure scales (counter cpu_seconds_per_minute). The time reported is
//   that CPU time. Goal: 0 (it does not wake).
// - casfax/serve_due_to_dial: the delay from the moment a task falls due (the start of its
//   second) to the serve's log line saying it is dialled. Goal: under 100 ms.
//
// Both need the tool (CASFAX_BUILD_TOOLS); without it they are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "casfax.h"
#include "casfax_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace casfax;

// A private folder with a spool's place in it and a one-page document to send.
struct Workplace {
  Workplace() { std::ofstream(page) << "A one-page fax.\n"; }
  bench::TempFolder folder;
  const fs::path spool = folder.path() / "spool";
  const std::string page = (folder.path() / "page.txt").string();
};

void ServeIdle(benchmark::State& state) {
#ifndef CASFAX_TOOL_PATH
  state.SkipWithError("the build has no casfax tool");
  return;
#endif
  const Workplace place;
  const fs::path& spool = place.spool;
  const std::string& page = place.page;
  {
    auto submitter = bench::Submitter(spool);
    const manager::LocalSeconds tomorrow = manager::SystemClock()() + 86400;
    for (int i = 0; i < 1000; ++i) {
      FAXSETEVENT(static_cast<LONG>(tomorrow / 86400), static_cast<LONG>(tomorrow % 86400));
      if (FAXSENDONEFILE(page, "5550199") <= 0) std::abort();
    }
  }
  bench::Serve serve(spool);
  if (!serve.AwaitLine("owning the line")) std::abort();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // it reads the queue once
  constexpr double kWindow = 10;
  double used = 0;
  for (auto _ : state) {
    const double before = serve.CpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
    used = serve.CpuSeconds() - before;
    state.SetIterationTime(used);  // the time reported is the serve's CPU time in the window
  }
  state.counters["cpu_seconds_10s"] = used;
  state.counters["cpu_seconds_per_minute"] = used * 60 / kWindow;
}
BENCHMARK(ServeIdle)
    ->Name("casfax/serve_idle_1000_tomorrow")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The wall-clock time (seconds since the epoch, as a double) at which local second `moment`
// begins.
double WallTimeOf(manager::LocalSeconds moment) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return static_cast<double>(moment - local.tm_gmtoff);
}

double WallNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

void ServeDueToDial(benchmark::State& state) {
#ifndef CASFAX_TOOL_PATH
  state.SkipWithError("the build has no casfax tool");
  return;
#endif
  const Workplace place;
  const fs::path& spool = place.spool;
  const std::string& page = place.page;
  auto submitter = bench::Submitter(spool);
  bench::Serve serve(spool);
  if (!serve.AwaitLine("owning the line")) std::abort();
  std::vector<double> delays;
  for (auto _ : state) {
    // An even second at least two ahead: stored times count in two-second steps.
    const manager::LocalSeconds due = (manager::SystemClock()() + 3) / 2 * 2;
    FAXSETEVENT(static_cast<LONG>(due / 86400), static_cast<LONG>(due % 86400));
    const SHORT handle = FAXSENDONEFILE(page, "5550199");
    if (handle <= 0) std::abort();
    const std::string event = "event " + std::to_string(handle);
    if (!serve.AwaitLine(event + " to 5550199: dialling")) std::abort();
    delays.push_back(WallNow() - WallTimeOf(due));
    state.SetIterationTime(delays.back());
    if (!serve.AwaitLine(event + ": completed")) std::abort();
  }
  std::sort(delays.begin(), delays.end());
  state.counters["delay_ms_median"] = delays[delays.size() / 2] * 1000;
  state.counters["delay_ms_max"] = delays.back() * 1000;
}
BENCHMARK(ServeDueToDial)
    ->Name("casfax/serve_due_to_dial")
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
