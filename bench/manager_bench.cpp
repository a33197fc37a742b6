// The embedded manager: submitting single-file faxes (flush off) and walking the task queue with
// FAXFINDFIRST/FAXFINDNEXT at 1,000 and 10,000 queued events.
//
// A submission is held against creating, writing and renaming one small file (goal: at most 5x).
// A find step should cost the same whatever the queue's length: the step over 10,000 events is
// held against the same step over 1,000 (goal: at most 1.5x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"
#include "casfax_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace casfax;

// A spool in a fresh temporary folder with a manager on it whose clock stands still a day in
// the past, so nothing queued is ever due during a run.
class BenchSpool {
 public:
  BenchSpool() : clock_(manager::SystemClock()() - 86400) {
    std::string pattern = (fs::temp_directory_path() / "casfax-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    file_ = (root_ / "page.txt").string();
    std::ofstream(file_) << "A one-page fax.\n";
    manager::Options options;
    options.spool = root_ / "spool";
    options.clock = clock_.Source();
    options.flush = false;
    manager_ = std::make_unique<manager::EmbeddedManager>(options);
  }
  ~BenchSpool() {
    manager_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  SHORT Submit() {
    FAXSETEVENT();
    return FAXSENDONEFILE(file_, "5550199");
  }
  void Fill(int n) {
    for (int i = 0; i < n; ++i) Submit();
  }
  const fs::path& root() const { return root_; }

 private:
  manager::ManualClock clock_;
  fs::path root_;
  std::string file_;
  std::unique_ptr<manager::EmbeddedManager> manager_;
};

void Submit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  BenchSpool spool;
  spool.Fill(n);
  std::vector<SHORT> extra;
  for (auto _ : state) {
    extra.push_back(spool.Submit());
    if (extra.size() == static_cast<std::size_t>(n)) {  // keep the queue between n and 2n
      state.PauseTiming();
      for (const SHORT h : extra) FAXDELETEONE(h);
      extra.clear();
      state.ResumeTiming();
    }
  }
  state.counters["goal_ratio"] = 5;
}
BENCHMARK(Submit)
    ->Name("casfax/submit one file")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void CreateWriteRename(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "casfax-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = pattern;
  const std::string data(400, 'x');
  unsigned counter = 0;
  for (auto _ : state) {
    const std::string temporary = (root / "tmp").string();
    const std::string target = (root / std::to_string(++counter % 4096)).string();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      std::abort();
    ::close(fd);
    if (::rename(temporary.c_str(), target.c_str()) != 0) std::abort();
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
// The range only names the case after the submission it stands beside.
BENCHMARK(CreateWriteRename)
    ->Name("reference/submit one file")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

void FindStep(benchmark::State& state, int queued) {
  BenchSpool spool;
  spool.Fill(queued);
  FAXFINDFIRST();
  for (auto _ : state) {
    if (FAXFINDNEXT() < 0) {
      state.PauseTiming();
      FAXFINDFIRST();
      state.ResumeTiming();
    }
  }
}
void FindStepOverTenThousand(benchmark::State& state) {
  FindStep(state, 10000);
  state.counters["goal_ratio"] = 1.5;
}
void FindStepOverOneThousand(benchmark::State& state) { FindStep(state, 1000); }
BENCHMARK(FindStepOverTenThousand)
    ->Name("casfax/find next over 10000")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FindStepOverOneThousand)
    ->Name("reference/find next over 10000")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
