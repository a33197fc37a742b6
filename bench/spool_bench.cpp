// The spool at scale.
//
// A busy office through one spool: 100,000 one-page faxes submitted, dialled and logged one after
// another (flush off), with the default log retention. Every call goes to a busy number, which
// never connects, so the figure is the spool's and not the fax sessions'. The handles of the
// three queues wrap three times over; the case reports how long the run took, how many faxes the
// log held at the end, and whether the last submission was accepted (1) or refused (0).
//
// Two processes taking turns on one spool: before each submission this process times, the other
// one submits and deletes, so every timed submission follows another process's change. It should
// cost what changed, not the whole queue: the case at 10,000 queued events is held against the
// same at 1,000 (goal: at most 2x).
//
// Opening a spool as a new process does, then one request, at 10,000 events queued beside 10:
// the process starts from the catalogue, so what grows with the queue is reading that one file
// (about 11 bytes an event) into the index, never a read of every control file.
//
// A task of 5,000 one-page files, flushing on as by default: how long the spool lock is held while
// it is submitted (its pages are rendered before the lock is taken) and while its call completes
// (to another number, which keeps the pages it received in sent/). Another process makes a
// request every millisecond meanwhile; the longest it waits is the longest hold of the lock.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "casfax.h"
#include "casfax_host.h"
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
    options.line = {1, 1, 1, 100};
    options.outcomes = {{"5550199", manager::OutcomeKind::kBusy, 0, 1}};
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

// A spool in a fresh temporary folder holding `queued` waiting faxes, due in a month, on a clock
// that stands still.
class SharedSpool {
 public:
  explicit SharedSpool(int queued) : clock_(manager::SystemClock()()) {
    std::string pattern = (fs::temp_directory_path() / "casfax-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    page_ = (root_ / "page.txt").string();
    std::ofstream(page_) << "A one-page fax.\n";
    manager_ = std::make_unique<manager::EmbeddedManager>(Options());
    for (int i = 0; i < queued; ++i) Submit();
  }
  ~SharedSpool() {
    Close();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  manager::Options Options() const {
    manager::Options options;
    options.spool = root_ / "spool";
    options.clock = clock_.Source();
    options.flush = false;
    return options;
  }
  // Ends this process's manager; the spool stays.
  void Close() { manager_.reset(); }
  SHORT Submit() {
    FAXSETEVENT(host::Today() + 30, 3600);
    return FAXSENDONEFILE(page_, "5550199");
  }

 private:
  manager::ManualClock clock_;
  fs::path root_;
  std::string page_;
  std::unique_ptr<manager::EmbeddedManager> manager_;
};

void SubmitAfterOtherProcess(benchmark::State& state) {
  SharedSpool spool(static_cast<int>(state.range(0)));
  int to_child[2];
  int to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    manager::EmbeddedManager other(spool.Options());
    char token = 0;
    while (::read(to_child[0], &token, 1) == 1) {
      FAXDELETEONE(spool.Submit());
      if (::write(to_parent[1], &token, 1) != 1) break;
    }
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  for (auto _ : state) {
    char token = 't';
    if (::write(to_child[1], &token, 1) != 1 || ::read(to_parent[0], &token, 1) != 1) std::abort();
    const auto start = std::chrono::steady_clock::now();
    const SHORT handle = spool.Submit();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    FAXDELETEONE(handle);
  }
  ::close(to_child[1]);
  ::waitpid(child, nullptr, 0);
  ::close(to_parent[0]);
}
void SubmitAfterOtherProcessAtTenThousand(benchmark::State& state) {
  SubmitAfterOtherProcess(state);
  state.counters["goal_ratio"] = 2;
}
BENCHMARK(SubmitAfterOtherProcessAtTenThousand)
    ->Name("casfax/submit after another process, 10000 queued")
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(SubmitAfterOtherProcess)
    ->Name("reference/submit after another process, 10000 queued")
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The catalogue the last manager left is current: each iteration opens the spool afresh.
void OpenSpool(benchmark::State& state, int queued) {
  std::optional<SharedSpool> spool(std::in_place, queued);
  const manager::Options options = spool->Options();
  spool->Close();
  for (auto _ : state) {
    manager::EmbeddedManager manager(options);
    benchmark::DoNotOptimize(FAXQSTATUS(0));
  }
}
void OpenSpoolOfTenThousand(benchmark::State& state) { OpenSpool(state, 10000); }
void OpenSpoolOfTen(benchmark::State& state) { OpenSpool(state, 10); }
BENCHMARK(OpenSpoolOfTenThousand)
    ->Name("casfax/open a spool of 10000 events")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSpoolOfTen)
    ->Name("reference/open a spool of 10000 events")
    ->Unit(benchmark::kMicrosecond);

void FiveThousandFileTask(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string pattern = (fs::temp_directory_path() / "casfax-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    const fs::path root = pattern;
    manager::ManualClock clock(manager::SystemClock()());
    manager::Options options;
    options.spool = root / "spool";
    options.clock = clock.Source();
    options.line = {1, 1, 1, 100};
    { manager::EmbeddedManager made(options); }
    // The other process: a request every millisecond until told to stop, then its longest wait.
    int report[2];
    int stop[2];
    if (::pipe(report) != 0 || ::pipe(stop) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      ::close(stop[1]);
      manager::EmbeddedManager other(options);
      double longest = 0;
      ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
      for (char byte = 0; ::read(stop[0], &byte, 1) != 1;) {
        const auto start = std::chrono::steady_clock::now();
        FAXQSTATUS(0);
        longest = std::max(
            longest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ::usleep(1000);
      }
      if (::write(report[1], &longest, sizeof longest) != sizeof longest) _exit(2);
      _exit(0);
    }
    ::close(report[1]);
    ::close(stop[0]);
    double longest = 0;
    {
      manager::EmbeddedManager manager(options);
      FAXSETEVENT(host::Today() + 30, 3600);
      FAXQCREATE();
      for (int i = 0; i < files; ++i) {
        const std::string page = (root / ("page" + std::to_string(i) + ".txt")).string();
        std::ofstream(page) << "Page " << i << " of a long fax.\n";
        FAXQFILE(page);
      }
      const std::string control = (root / "task.ctl").string();
      state.ResumeTiming();
      const SHORT handle = FAXQSUBMIT(control, "5550199");
      if (handle <= 0) std::abort();
      FAXSETEVENTD(handle, 0);  // due now
      FAXSETEVENTT(handle, 0);
      clock.Advance(86400);
      while (FAXQSTATUS(2, 2) != 1) ::usleep(2000);  // until the call's session has run
      state.PauseTiming();
    }
    if (::write(stop[1], "x", 1) != 1 ||
        ::read(report[0], &longest, sizeof longest) != sizeof longest) {
      std::abort();
    }
    ::waitpid(child, nullptr, 0);
    ::close(report[0]);
    ::close(stop[1]);
    state.counters["longest_lock_s"] = longest;
    std::error_code ignored;
    fs::remove_all(root, ignored);
    state.ResumeTiming();
  }
}
BENCHMARK(FiveThousandFileTask)
    ->Name("casfax/lock held for a task of 5000 files")
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
