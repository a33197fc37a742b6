// One manager round trip through the gateway, beside a plain call of the same handler.
#include <benchmark/benchmark.h>

#include <functional>
#include <utility>

#include "casfax.h"
#include "casfax_host.h"

namespace {

// Sets the low byte of AX and keeps the high one: 0xCB00 becomes 0xCBFF.
casfax::USHORT AnswerInstalled(casfax::Registers& r) {
  r.AX = static_cast<casfax::USHORT>(r.AX | 0x00FF);
  return 0;
}

void GatewayRoundTrip(benchmark::State& state) {
  // The vector outlives this function, so the handler it held is kept and put back after the loop.
  casfax::host::InterruptHandler previous =
      casfax::host::SetInterruptVector(casfax::FAXINT, AnswerInstalled);
  for (auto _ : state) benchmark::DoNotOptimize(casfax::FAXINSTALLED());
  casfax::host::SetInterruptVector(casfax::FAXINT, std::move(previous));
  state.counters["goal_ratio"] = 3;
}
BENCHMARK(GatewayRoundTrip)->Name("casfax/FAXINSTALLED round trip");

void PlainHandlerCall(benchmark::State& state) {
  // Going through std::function keeps an indirect call in the reference.
  const std::function<casfax::USHORT(casfax::Registers&)> handler = AnswerInstalled;
  casfax::Registers registers{};
  for (auto _ : state) {
    // The handler only sets bits, so without this reset later passes would start from 0xCBFF.
    registers.AX = 0xCB00;
    benchmark::DoNotOptimize(handler(registers));
    benchmark::DoNotOptimize(registers.AX);
  }
}
BENCHMARK(PlainHandlerCall)->Name("reference/FAXINSTALLED round trip");

}  // namespace
