// FAXREAD of a 16 MiB file through a 64 KiB buffer, repeated until it reports the end, beside
// POSIX read() of the same file into a buffer of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "casfax.h"
#include "casfax_host.h"

namespace {

// Times two ways of reading one file to its end in equal pieces. Each benchmark builds its own
// file and buffer before the timed loop, so a pass covers only open, reads and close. Both report
// bytes processed from the same file size, which makes their throughput comparable.
constexpr std::size_t kFileSize = 16 << 20;
constexpr std::size_t kBufferSize = 64 << 10;

// A 16 MiB file of varied bytes (NULs among them) for one benchmark, removed afterwards.
class BenchFile {
 public:
  // The process id and the tag keep concurrent runs, and the two benchmarks of one run, off each
  // other's file.
  explicit BenchFile(const char* tag)
      : path_(std::filesystem::temp_directory_path() /
              ("casfax-queue-bench-" + std::to_string(::getpid()) + "-" + tag)) {
    std::vector<char> bytes(kFileSize);
    // The pattern repeats every 251 bytes, with a zero at i = 0, 251, 502; as 251 is odd,
    // successive 64 KiB pieces start at different points in it.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(path_, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  ~BenchFile() { std::filesystem::remove(path_); }
  // A copy's destructor would remove the file while the other object still names it.
  BenchFile(const BenchFile&) = delete;
  BenchFile& operator=(const BenchFile&) = delete;

  std::string name() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

void FaxReadWholeFile(benchmark::State& state) {
  const BenchFile file("faxread");
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    casfax::USHORT handle = 0;
    if (casfax::host::OpenFile(file.name(), handle) != 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    while (casfax::FAXREAD(handle, buffer) == 1) benchmark::DoNotOptimize(buffer.data());
    // The call that ends the loop skips its body, so the buffer it leaves is marked as used here.
    benchmark::DoNotOptimize(buffer.data());
    casfax::FAXCLOSE(handle);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["goal_ratio"] = 4;
}
BENCHMARK(FaxReadWholeFile)
    ->Name("casfax/FAXREAD 16 MiB through 64 KiB")
    ->Unit(benchmark::kMillisecond);

// 16 MiB / 64 KiB gives 256 full reads, then one returning 0 ends the pass.
void PosixReadWholeFile(benchmark::State& state) {
  const BenchFile file("read");
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    const int fd = ::open(file.name().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("cannot open the file");
      break;
    }
    while (::read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(PosixReadWholeFile)
    ->Name("reference/FAXREAD 16 MiB through 64 KiB")
    ->Unit(benchmark::kMillisecond);

}  // namespace
