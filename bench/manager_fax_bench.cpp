// Whole faxes through the embedded manager: documents rendered at submission, the call's fax
// session, delivery to the far end.
//
// - WholeFax20DenseFinePages: 20 dense fine text pages from submission to the log, held against
//   a bare back-to-back session of the same pages (session_bench.cpp; goal: at most 1.3x), with
//   how many times faster than the real line the whole fax goes (goal: at least 300).
// - Fax200Pages: a 200-page fax in a child process on the real clock, its line sped up so the
//   call ends within the run, while another request is made every 10 ms: the child's peak
//   memory (goal: under 64 MiB, pages streamed, never held whole) and the longest of those
//   requests (goal: under 50 ms: no request but a submission waits on rendering or a session).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/support.h"
#include "casfax.h"
#include "casfax_manager.h"

namespace {

namespace fs = std::filesystem;
using namespace casfax;

// Whether no call is on the line.
bool LineIdle() {
  std::array<std::byte, 512> area{};
  return FAXCURRENTEVENT(area) == 0 && REGISTERS.BX == 0xFDFE;
}

std::string WriteText(const fs::path& folder, int pages) {
  const std::string file = (folder / "dense.txt").string();
  std::ofstream(file) << bench::DenseText(pages);
  return file;
}

void BM_WholeFax20DenseFinePages(benchmark::State& state) {
  const bench::TempFolder folder;
  const std::string file = WriteText(folder.path(), 20);
  double call_seconds = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    manager::ManualClock clock(manager::SystemClock()());
    manager::Options options;
    options.spool = folder.path() / ("spool" + std::to_string(++run));
    options.clock = clock.Source();
    options.flush = false;
    auto manager = std::make_unique<manager::EmbeddedManager>(options);
    state.ResumeTiming();
    FAXSETRES(0);
    FAXSETEVENT();
    const SHORT handle = FAXSENDONEFILE(file, "5550199");
    clock.Advance(86400);  // long past the call's end: it ends as soon as its session has run
    while (!LineIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    state.PauseTiming();
    const auto report = manager->Report(handle);
    if (!report || report->completion != 0 || report->pages_received != 20) {
      state.SkipWithError("the fax did not go through");
      return;
    }
    call_seconds = report->call_seconds;
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["goal_ratio"] = 1.3;
  state.counters["call_seconds"] = call_seconds;
  state.counters["faster_than_line"] = benchmark::Counter(
      call_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeFax20DenseFinePages)
    ->Name("casfax/WholeFax20DenseFinePages")
    ->ArgName("ecm")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

struct LoadFigures {
  long peak_kib = 0;
  double longest_request_ms = 0;
  int requests = 0;
  bool ok = false;
};

// In the child: the 200-page fax to the own number, another request every 10 ms until it is in.
[[noreturn]] void RunLoadedFax(const fs::path& folder, int out) {
  const std::string file = WriteText(folder, 200);
  manager::Options options;
  options.spool = folder / "spool";
  options.flush = false;
  options.line.speed = 1000;  // the call's hours of line time in seconds of the clock
  LoadFigures figures;
  {
    manager::EmbeddedManager manager(options);
    FAXSETRES(0);
    FAXSETEVENT();
    const SHORT handle = FAXSENDONEFILE(file, "5550100");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const auto start = std::chrono::steady_clock::now();
      const bool idle = LineIdle();
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      figures.longest_request_ms = std::max(figures.longest_request_ms, took.count());
      ++figures.requests;
      if (idle) break;
    }
    const auto report = manager.Report(handle);
    figures.ok = report && report->completion == 0 && report->pages_received == 200;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  figures.peak_kib = usage.ru_maxrss;
  if (::write(out, &figures, sizeof figures) != sizeof figures) _exit(2);
  _exit(0);
}

void BM_Fax200Pages(benchmark::State& state) {
  LoadFigures figures;
  for (auto _ : state) {
    const bench::TempFolder folder;
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      RunLoadedFax(folder.path(), fds[1]);
    }
    ::close(fds[1]);
    const bool read = ::read(fds[0], &figures, sizeof figures) == sizeof figures;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || !figures.ok) {
      state.SkipWithError("the 200-page fax did not go through");
      return;
    }
  }
  state.counters["peak_mib"] = static_cast<double>(figures.peak_kib) / 1024;
  state.counters["longest_request_ms"] = figures.longest_request_ms;
  state.counters["requests"] = figures.requests;
}
BENCHMARK(BM_Fax200Pages)
    ->Name("casfax/Fax200Pages")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
