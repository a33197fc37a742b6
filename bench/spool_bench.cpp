// A busy office through one spool: 100,000 one-page faxes submitted, sent and logged one after
// another (flush off, a line that takes two seconds a fax), with the default log retention. The
// handles of the three queues wrap three times over; the case reports how long the run took, how
// many faxes the log held at the end, and whether the last submission was accepted (1) or
// refused (0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "casfax.h"
#include "casfax_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace casfax;

void HundredThousandFaxes(benchmark::State& state) {
  const int faxes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string pattern = (fs::temp_directory_path() / "casfax-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path root = pattern;
    const std::string page = (root / "page.txt").string();
    std::ofstream(page) << "A one-page fax.\n";
    manager::ManualClock clock(manager::SystemClock()());
    manager::Options options;
    options.spool = root / "spool";
    options.clock = clock.Source();
    options.flush = false;
    options.line = {1, 1, 1, 1, 1};
    state.ResumeTiming();
    SHORT last = 0;
    int refused = 0;
    {
      manager::EmbeddedManager manager(options);
      for (int i = 0; i < faxes; ++i) {
        FAXSETEVENT();
        last = FAXSENDONEFILE(page, "5550199");
        if (last <= 0) ++refused;
        clock.Advance(30);  // the call before the next submission is over
      }
      FAXQSTATUS(0);
      state.counters["log_events"] = static_cast<double>(FAXQSTATUS(2, 2));
    }
    state.counters["last_accepted"] = last > 0 ? 1 : 0;
    state.counters["refused"] = refused;
    state.PauseTiming();
    std::error_code ignored;
    fs::remove_all(root, ignored);
    state.ResumeTiming();
  }
}
BENCHMARK(HundredThousandFaxes)
    ->Name("casfax/faxes through one spool with retention")
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
