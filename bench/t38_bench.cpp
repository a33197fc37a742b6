// CPU a page costs a T.38 fax between two spandsp T.38 terminals: over UDPTL with redundancy
// through loopback UDP sockets (the SIP line's media path, casfax/), against the same two
// terminals handing each other their IFP packets in memory (reference/). Both paced, error
// correction on, five dense fine pages; the calls run in call time, ticked as fast as they go.
// Counters: cpu_ms_per_page (process CPU), datagrams a call.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bench/support.h"
#include "lines/sip/t38_endpoint.h"
#include "support/t38_fax.h"

namespace {

using casfax::line::sip::T38Endpoint;
using casfax::line::sip::T38Parameters;
using casfax::line::sip::UdpAddress;
using casfax::testing::T38FaxEnd;

constexpr int kPages = 5;
constexpr int kMaxTicks = 30 * 60 * 1000 / T38Endpoint::kTickMilliseconds;

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Report(benchmark::State& state, double cpu_seconds, std::uint64_t datagrams) {
  state.counters["cpu_ms_per_page"] =
      cpu_seconds * 1000 / (static_cast<double>(kPages) * static_cast<double>(state.iterations()));
  state.counters["datagrams"] = static_cast<double>(datagrams);
}

void BM_T38OverUdptl(benchmark::State& state) {
  casfax::bench::TempFolder folder;
  const std::string sent = (folder.path() / "send.tif").string();
  casfax::testing::WriteTextFax(sent, kPages);
  std::uint64_t datagrams = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    std::string error;
    const auto loopback = *UdpAddress::Parse("127.0.0.1", 0);
    const auto caller = T38Endpoint::Open(true, T38Parameters{}, loopback, error);
    const auto answerer = T38Endpoint::Open(false, T38Parameters{}, loopback, error);
    if (!caller || !answerer) {
      state.SkipWithError(error.c_str());
      return;
    }
    caller->SetPeer(answerer->local());
    answerer->SetPeer(caller->local());
    T38FaxEnd sending;
    T38FaxEnd receiving;
    casfax::testing::SetUpFaxEnd(caller->t30(), true, sent, true, sending);
    casfax::testing::SetUpFaxEnd(answerer->t30(), false, (folder.path() / "rx.tif").string(), true,
                                 receiving);
    if (!casfax::testing::RunT38Fax(*caller, sending, *answerer, receiving, kMaxTicks) ||
        sending.completion != T30_ERR_OK || sending.pages != kPages) {
      state.SkipWithError("the fax did not go through");
      return;
    }
    datagrams = caller->stats().datagrams_sent + answerer->stats().datagrams_sent;
    cpu_seconds += ProcessCpuSeconds() - start;
  }
  Report(state, cpu_seconds, datagrams);
}
BENCHMARK(BM_T38OverUdptl)
    ->Name("casfax/T38FaxCpuPerPage")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// Two terminals joined in memory: each IFP goes straight to the other's core, numbered.
struct Joined {
  t38_terminal_state_t* terminal = nullptr;
  Joined* other = nullptr;
  std::uint16_t seq = 0;
  std::uint64_t packets = 0;
};

int HandOver(t38_core_state_t*, void* user_data, const std::uint8_t* buffer, int length, int) {
  auto& from = *static_cast<Joined*>(user_data);
  ++from.packets;
  t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(from.other->terminal), buffer, length,
                         from.seq++);
  return 0;
}

void Configure(t38_terminal_state_t* terminal) {
  span_log_set_level(t38_terminal_get_logging_state(terminal), SPAN_LOG_NONE);
  t38_terminal_set_config(terminal, 0);
  t38_terminal_set_tep_mode(terminal, 0);
  t38_core_state_t* core = t38_terminal_get_t38_core_state(terminal);
  t38_set_t38_version(core, 0);
  t38_set_data_rate_management_method(core, T38_DATA_RATE_MANAGEMENT_TRANSFERRED_TCF);
  t38_set_fastest_image_data_rate(core, 14400);
  t38_set_max_datagram_size(core, 394);
  t38_set_sequence_number_handling(core, 1);
}

void BM_T38TerminalsInMemory(benchmark::State& state) {
  casfax::bench::TempFolder folder;
  const std::string sent = (folder.path() / "send.tif").string();
  casfax::testing::WriteTextFax(sent, kPages);
  std::uint64_t packets = 0;
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    Joined caller;
    Joined answerer;
    caller.other = &answerer;
    answerer.other = &caller;
    caller.terminal = t38_terminal_init(nullptr, 1, HandOver, &caller);
    answerer.terminal = t38_terminal_init(nullptr, 0, HandOver, &answerer);
    Configure(caller.terminal);
    Configure(answerer.terminal);
    T38FaxEnd sending;
    T38FaxEnd receiving;
    casfax::testing::SetUpFaxEnd(t38_terminal_get_t30_state(caller.terminal), true, sent, true,
                                 sending);
    casfax::testing::SetUpFaxEnd(t38_terminal_get_t30_state(answerer.terminal), false,
                                 (folder.path() / "rx.tif").string(), true, receiving);
    for (int tick = 0; tick < kMaxTicks && !(sending.finished && receiving.finished); ++tick) {
      t38_terminal_send_timeout(caller.terminal, T38Endpoint::kTickSamples);
      t38_terminal_send_timeout(answerer.terminal, T38Endpoint::kTickSamples);
    }
    t38_terminal_free(caller.terminal);
    t38_terminal_free(answerer.terminal);
    if (sending.completion != T30_ERR_OK || sending.pages != kPages) {
      state.SkipWithError("the fax did not go through");
      return;
    }
    packets = caller.packets + answerer.packets;
    cpu_seconds += ProcessCpuSeconds() - start;
  }
  Report(state, cpu_seconds, packets);
}
BENCHMARK(BM_T38TerminalsInMemory)
    ->Name("reference/T38FaxCpuPerPage")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace
