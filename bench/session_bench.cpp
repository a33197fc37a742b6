// The fax session alone: one call carrying 20 dense fine text pages (80 x 66 characters of
// text-like words, G4) between two fax engines back to back in memory, with and without error
// correction, no manager around it: the reference a whole fax through the manager is held
// against (manager_fax_bench.cpp). Counters: call_seconds is the call's own simulated time,
// call_seconds_per_cpu_second how much faster than a real line the session runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "bench/support.h"
#include "casfax_fax.h"
#include "fax/internal.h"

namespace {

namespace fs = std::filesystem;
using namespace casfax::fax;

constexpr int kPages = 20;

// The 20-page document in a fresh temporary folder, removed with it.
class DenseDocument {
 public:
  DenseDocument() {
    const std::unique_ptr<PageWriter> writer = OpenTiffWriter(send_file(), Compression::kG4);
    const std::string text = casfax::bench::DenseText(kPages);
    RenderOptions options;
    options.resolution = Resolution::kFine;
    const Status rendered =
        casfax::fax::detail::RenderText(std::as_bytes(std::span(text)), options,
                                        [&](const Page& page) { return writer->Add(page); });
    if (!rendered.ok() || !writer->Finish().ok() || writer->pages() != kPages) std::abort();
  }
  fs::path send_file() const { return folder_.path() / "send.tif"; }
  fs::path receive_file() const { return folder_.path() / "received.tif"; }

 private:
  casfax::bench::TempFolder folder_;
};

void BM_SessionBackToBack20FinePages(benchmark::State& state) {
  const DenseDocument document;
  SessionOptions options;
  options.send_file = document.send_file();
  options.receive_file = document.receive_file();
  options.caller_ident = "+1 555 0100";
  options.answerer_ident = "+1 555 0199";
  options.ecm = state.range(0) != 0;
  double call_seconds = 0;
  for (auto _ : state) {
    const SessionResult result = RunSession(options);
    if (!result.ok() || result.pages_received != kPages) {
      state.SkipWithError("the fax did not go through");
      return;
    }
    call_seconds = result.duration_seconds;
  }
  state.counters["call_seconds"] = call_seconds;
  state.counters["call_seconds_per_cpu_second"] = benchmark::Counter(
      call_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SessionBackToBack20FinePages)
    ->Name("reference/WholeFax20DenseFinePages")
    ->ArgName("ecm")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
