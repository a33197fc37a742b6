// CPU a page costs a T.38 fax between two spandsp T.38 terminals: over UDPTL with redundancy
// through loopback UDP sockets (the SIP line's media path, casfax/), against the same two
// terminals handing each other their IFP packets in memory (reference/). Both paced, error
// correction on, five dense fine pages; the calls run in call time, ticked as fast as they go.
// Counters: cpu_ms_per_page (process CPU), datagrams a call.
//
// The SIP line's own fax between two stations (two SIP lines in this process, each with its user
// agent, T.38 terminal and 20 ms tick on its thread, unpaced as two stations of this system
// agree) is held against the bare pair over UDPTL; and a 20-page fine fax unpaced against the
// time the same fax takes on a line (its call time in a session, the line's pace).
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include <chrono>
#include <thread>

#include "bench/support.h"
#include "lines/sip/sip_line.h"
#include "lines/sip/t38_endpoint.h"
#include "support/t38_fax.h"
#include "support/work_folder.h"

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
BENCHMARK(BM_T38OverUdptl)
    ->Name("reference/SipStationFaxCpuPerPage")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// Two stations' SIP lines on loopback and one fax of `pages` from one to the other; the wall
// seconds it took, or a negative number when it did not go through.
double StationFax(const std::string& document, int pages) {
  using namespace casfax::line;
  casfax::bench::TempFolder caller_dir;
  casfax::bench::TempFolder answerer_dir;
  casfax::testing::Folder caller_folder(caller_dir.path());
  casfax::testing::Folder answerer_folder(answerer_dir.path());
  sip::SipLineConfig config;
  config.agent.port = 0;
  config.unpaced = true;
  config.ring = std::chrono::milliseconds(0);
  config.flush = false;
  std::string error;
  const auto answerer = sip::SipLine::Open(config, answerer_folder, error);
  if (!answerer) return -1;
  config.agent.domain = "127.0.0.1:" + std::to_string(answerer->port());
  const auto caller = sip::SipLine::Open(config, caller_folder, error);
  if (!caller) return -1;
  Call call;
  call.id = {1, 1};
  call.number = "5550199";
  call.pages = {document};
  call.total_pages = static_cast<std::uint32_t>(pages);
  call.header = "2026-12-25 10:00  BENCH";
  const auto start = std::chrono::steady_clock::now();
  caller->Dial(call);
  for (;;) {
    const auto status = caller->Status(call.id, 1);
    if (status && status->end) {
      if (status->end->ending != Ending::kDelivered) return -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SipStationFax(benchmark::State& state) {
  casfax::bench::TempFolder folder;
  const std::string sent = (folder.path() / "send.tif").string();
  casfax::testing::WriteTextFax(sent, kPages);
  double cpu_seconds = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    if (StationFax(sent, kPages) < 0) {
      state.SkipWithError("the fax did not go through");
      return;
    }
    cpu_seconds += ProcessCpuSeconds() - start;
  }
  Report(state, cpu_seconds, 0);
  state.counters.erase("datagrams");  // the lines' own, not counted here
  state.counters["goal_ratio"] = 1.3;
}
BENCHMARK(BM_SipStationFax)
    ->Name("casfax/SipStationFaxCpuPerPage")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// 20 dense fine pages unpaced between two stations, against their call time at a line's pace.
void BM_SipUnpacedTwentyPages(benchmark::State& state) {
  constexpr int kLongFax = 20;
  casfax::bench::TempFolder folder;
  const std::string sent = (folder.path() / "send.tif").string();
  casfax::testing::WriteTextFax(sent, kLongFax);
  casfax::fax::SessionOptions paced;
  paced.send_file = sent;
  paced.receive_file = (folder.path() / "line.tif").string();
  const double line_seconds = casfax::fax::RunSession(paced).duration_seconds;
  double wall = 0;
  for (auto _ : state) {
    const double seconds = StationFax(sent, kLongFax);
    if (seconds < 0) {
      state.SkipWithError("the fax did not go through");
      return;
    }
    wall += seconds;
  }
  state.counters["line_seconds"] = line_seconds;
  state.counters["times_faster"] = line_seconds * static_cast<double>(state.iterations()) / wall;
}
BENCHMARK(BM_SipUnpacedTwentyPages)
    ->Name("casfax/SipUnpacedTwentyFinePages")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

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
