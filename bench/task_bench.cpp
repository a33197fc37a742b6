// Task submission and the transfer list. FAXQSUBMIT of a 1,000-file task against a manager that
// answers at once, beside writing the same bytes to a new file with one write(), closing and
// deleting it; and building then emptying a transfer list, per call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"

namespace {

constexpr int kTaskFiles = 1000;
constexpr std::size_t kTaskBytes = 383 + 128 * kTaskFiles;

std::string FileName(int k) { return "C:\\FAX\\OUT\\PAGE" + std::to_string(k) + ".PCX"; }

std::string ControlFilePath() {
  return (std::filesystem::temp_directory_path() /
          ("casfax-bench-" + std::to_string(getpid()) + ".ctl"))
      .string();
}

void SubmitTask(benchmark::State& state) {
  casfax::FAXQCREATE("Sender", "Destination");
  for (int k = 1; k <= kTaskFiles; ++k) casfax::FAXQFILE(FileName(k), 1);
  casfax::host::InterruptHandler previous =
      casfax::host::SetInterruptVector(casfax::FAXINT, [](casfax::Registers& r) {
        r.AX = 1;
        return casfax::USHORT{0};
      });
  const std::string path = ControlFilePath();
  for (auto _ : state) {
    if (casfax::FAXQSUBMIT(path, "555-0100") != 1) {
      state.SkipWithError("submission failed");
      break;
    }
  }
  casfax::host::SetInterruptVector(casfax::FAXINT, std::move(previous));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTaskBytes));
  state.counters["goal_ratio"] = 3;
}
BENCHMARK(SubmitTask)->Name("casfax/FAXQSUBMIT/1000 files");

void WriteOnce(benchmark::State& state) {
  const std::vector<char> bytes(kTaskBytes, 'x');
  const std::string path = ControlFilePath();
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        close(fd) != 0 || unlink(path.c_str()) != 0) {
      state.SkipWithError("file write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTaskBytes));
}
BENCHMARK(WriteOnce)->Name("reference/FAXQSUBMIT/1000 files");

// N appends, then N removals by name in the order added; items and time are per call.
void FileThenRemove(benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  std::vector<std::string> names;
  for (int k = 1; k <= n; ++k) names.push_back(FileName(k));
  for (auto _ : state) {
    casfax::FAXQCREATE();
    for (const std::string& name : names) benchmark::DoNotOptimize(casfax::FAXQFILE(name));
    for (const std::string& name : names) benchmark::DoNotOptimize(casfax::FAXQREMOVE(name));
  }
  const std::int64_t calls = state.iterations() * 2 * n;
  state.SetItemsProcessed(calls);
  state.counters["time_per_call"] = benchmark::Counter(
      static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FileThenRemove)->Name("casfax/FAXQFILE+FAXQREMOVE")->Arg(1000)->Arg(10000);

}  // namespace
