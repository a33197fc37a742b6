// The HTTP API of casfax serve, the built tool run with --http on a temporary spool (the fast
// line, the real clock), reached over loopback with cpp-httplib's client:
//
// - casfax/http_list_1000 against reference/http_list_1000: one GET /api/faxes of 1,000 waiting
//   faxes (limit=1000) on a kept-alive connection, beside a whole run of `casfax list --json` of
//   the same queue. Goal: within 1.5x.
// - casfax/http_status_poll_50_p99: 50 clients, each on its own connection, asking for one fax's
//   status (GET /api/faxes/{handle}) over and over while that fax is sent. The time reported is
//   the 99th percentile of their requests' latencies. Goal: under 20 ms.
// - casfax/http_fax_call_polled_50 against reference/http_fax_call_polled_50: the same fax's
//   call, from the serve's line saying it dials to its line saying it completed, with those 50
//   clients polling and with none. Goal: unchanged (within 1.1x).
// - casfax/http_webhook_delay: from the serve's line saying a fax completed to its webhook's POST
//   arriving at a receiver in this process. Goal: under 100 ms.
//
// They need the tool (CASFAX_BUILD_TOOLS); without it they are skipped.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "casfax.h"

namespace {

namespace fs = std::filesystem;
using namespace casfax;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kPollers = 50;
constexpr const char* kFarNumber = "5550199";  // the fast line connects and delivers

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// A serve with the HTTP API on a free loopback port, and the token it made.
class HttpServe {
 public:
  explicit HttpServe(const fs::path& spool, std::vector<std::string> args = {}) : spool_(spool) {
    args.insert(args.begin(), {"--http", "127.0.0.1:0"});
    serve_ = std::make_unique<bench::Serve>(spool, std::move(args));
    const auto line = serve_->AwaitLine("HTTP API on http://127.0.0.1:");
    std::smatch port;
    if (!line || !std::regex_search(*line, port, std::regex(":([0-9]+)/"))) std::abort();
    port_ = std::stoi(port[1].str());
    std::ifstream in(spool / "http.token");
    std::getline(in, token_);
  }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_keep_alive(true);
    client.set_read_timeout(60, 0);
    client.set_default_headers({{"Authorization", "Bearer " + token_}});
    return client;
  }

  // Sends `text` to `number` now; the fax's handle.
  int Send(const std::string& text, const std::string& number) const {
    auto client = Client();
    const auto sent = client.Post(
        "/api/faxes", httplib::MultipartFormDataItems{{"file", text, "fax.txt", "text/plain"},
                                                      {"to", number, "", ""}});
    if (!sent || sent->status != 201) std::abort();
    return Json::parse(sent->body)["faxes"][0]["handle"].get<int>();
  }

  // The time from the serve saying it dials fax `handle` (sent to kFarNumber) to its saying the fax
  // completed, and the moment it said so.
  std::pair<double, Clock::time_point> AwaitCall(int handle) {
    const std::string event = "event " + std::to_string(handle);
    if (!serve_->AwaitLine(event + " to " + kFarNumber + ": dialling")) std::abort();
    const auto dialling = Clock::now();
    if (!serve_->AwaitLine(event + ": completed")) std::abort();
    const auto completed = Clock::now();
    return {Seconds(completed - dialling), completed};
  }

  const fs::path& spool() const { return spool_; }

 private:
  fs::path spool_;
  std::unique_ptr<bench::Serve> serve_;
  int port_ = 0;
  std::string token_;
};

#ifdef CASFAX_TOOL_PATH
constexpr bool kHaveTool = true;
#else
constexpr bool kHaveTool = false;
#endif

// A spool with 1,000 faxes waiting for tomorrow, and a serve on it with the HTTP API.
struct ThousandWaiting {
  ThousandWaiting() {
    {
      auto submitter = bench::Submitter(spool);
      const fs::path page = folder.path() / "page.txt";
      std::ofstream(page) << "A one-page fax.\n";
      const manager::LocalSeconds tomorrow = manager::SystemClock()() + 86400;
      for (int i = 0; i < 1000; ++i) {
        FAXSETEVENT(static_cast<LONG>(tomorrow / 86400), static_cast<LONG>(tomorrow % 86400));
        if (FAXSENDONEFILE(page.string(), kFarNumber) <= 0) std::abort();
      }
    }
    serve = std::make_unique<HttpServe>(spool);
  }
  bench::TempFolder folder;
  const fs::path spool = folder.path() / "spool";
  std::unique_ptr<HttpServe> serve;
};

void HttpList(benchmark::State& state) {
  if (!kHaveTool) return state.SkipWithError("the build has no casfax tool");
  const ThousandWaiting place;
  auto client = place.serve->Client();
  for (auto _ : state) {
    const auto list = client.Get("/api/faxes?queue=tasks&limit=1000");
    if (!list || list->status != 200 || list->body.size() < 1000 * 100) std::abort();
    benchmark::DoNotOptimize(list->body.data());
  }
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(HttpList)->Name("casfax/http_list_1000")->Unit(benchmark::kMillisecond);

// `casfax --spool SPOOL list --json`, its output read whole as a client of it would.
void ToolList(benchmark::State& state) {
  if (!kHaveTool) return state.SkipWithError("the build has no casfax tool");
#ifdef CASFAX_TOOL_PATH
  const ThousandWaiting place;
  std::vector<std::string> args = {CASFAX_TOOL_PATH, "--spool", place.spool.string(), "list",
                                   "--json"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) {
      text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.size() < 1000 * 100) std::abort();
  }
#endif
}
BENCHMARK(ToolList)->Name("reference/http_list_1000")->Unit(benchmark::kMillisecond);

// A page of dense text: its call on the fast line lasts some seconds.
std::string DensePage() { return bench::DenseText(1); }

struct PolledCall {
  double call_seconds = 0;
  std::vector<double> latencies;  // seconds, every poller's every answered request
  std::size_t failed = 0;         // requests without an answer, or not answered 200
};

// Sends a fax to the far number and follows its call while `pollers` clients ask for its status
// over and over, each on a connection of its own, from before it is dialled to its end.
PolledCall SendPolled(HttpServe& serve, int pollers) {
  const int handle = serve.Send(DensePage(), kFarNumber);
  std::atomic<bool> done{false};
  std::mutex mutex;
  PolledCall result;
  std::vector<std::thread> threads;
  const std::string path = "/api/faxes/" + std::to_string(handle);
  for (int i = 0; i < pollers; ++i) {
    threads.emplace_back([&] {
      auto client = serve.Client();
      std::vector<double> mine;
      std::size_t failed = 0;
      while (!done) {
        const auto began = Clock::now();
        const auto answer = client.Get(path);
        if (!answer || answer->status != 200) {
          ++failed;  // counted, and the next request tries again on a new connection
          continue;
        }
        mine.push_back(Seconds(Clock::now() - began));
      }
      const std::lock_guard lock(mutex);
      result.latencies.insert(result.latencies.end(), mine.begin(), mine.end());
      result.failed += failed;
    });
  }
  result.call_seconds = serve.AwaitCall(handle).first;
  done = true;
  for (std::thread& thread : threads) thread.join();
  std::sort(result.latencies.begin(), result.latencies.end());
  return result;
}

double Percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(share * static_cast<double>(sorted.size() - 1));
  return sorted[at];
}

void StatusPolling(benchmark::State& state) {
  if (!kHaveTool) return state.SkipWithError("the build has no casfax tool");
  const bench::TempFolder folder;
  HttpServe serve(folder.path() / "spool");
  std::vector<double> all;
  double call = 0;
  std::size_t failed = 0;
  for (auto _ : state) {
    PolledCall polled = SendPolled(serve, kPollers);
    state.SetIterationTime(Percentile(polled.latencies, 0.99));
    all.insert(all.end(), polled.latencies.begin(), polled.latencies.end());
    call = polled.call_seconds;
    failed += polled.failed;
  }
  std::sort(all.begin(), all.end());
  state.counters["requests"] = static_cast<double>(all.size());
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["p50_ms"] = Percentile(all, 0.50) * 1000;
  state.counters["p99_ms"] = Percentile(all, 0.99) * 1000;
  state.counters["max_ms"] = all.empty() ? 0 : all.back() * 1000;
  state.counters["call_ms"] = call * 1000;
  state.counters["goal_ms"] = 20;
}
BENCHMARK(StatusPolling)
    ->Name("casfax/http_status_poll_50_p99")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The call time of the same fax with `pollers` clients asking for its status meanwhile.
void CallWhilePolled(benchmark::State& state, int pollers) {
  if (!kHaveTool) return state.SkipWithError("the build has no casfax tool");
  const bench::TempFolder folder;
  HttpServe serve(folder.path() / "spool");
  for (auto _ : state) state.SetIterationTime(SendPolled(serve, pollers).call_seconds);
  if (pollers > 0) state.counters["goal_ratio"] = 1.1;
}
BENCHMARK_CAPTURE(CallWhilePolled, polled, kPollers)
    ->Name("casfax/http_fax_call_polled_50")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CallWhilePolled, alone, 0)
    ->Name("reference/http_fax_call_polled_50")
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A webhook receiver on loopback: when each delivery of fax.completed arrived, by handle.
class Receiver {
 public:
  Receiver() {
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      const auto arrived = Clock::now();
      const Json notice = Json::parse(req.body, nullptr, false);
      if (!notice.is_discarded() && notice.value("event", "") == "fax.completed") {
        const std::lock_guard lock(mutex_);
        arrivals_.emplace_back(notice.value("handle", 0), arrived);
        wake_.notify_all();
      }
      res.status = 204;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Receiver() {
    server_.stop();
    thread_.join();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

  Clock::time_point AwaitArrival(int handle) {
    std::unique_lock lock(mutex_);
    for (;;) {
      for (const auto& [which, when] : arrivals_) {
        if (which == handle) return when;
      }
      if (wake_.wait_for(lock, std::chrono::seconds(60)) == std::cv_status::timeout) std::abort();
    }
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::pair<int, Clock::time_point>> arrivals_;
};

void WebhookDelay(benchmark::State& state) {
  if (!kHaveTool) return state.SkipWithError("the build has no casfax tool");
  Receiver receiver;
  const bench::TempFolder folder;
  HttpServe serve(folder.path() / "spool", {"--webhook", receiver.url()});
  std::vector<double> delays;
  for (auto _ : state) {
    const int handle = serve.Send("A one-page fax.\n", kFarNumber);
    const Clock::time_point completed = serve.AwaitCall(handle).second;
    // The line is written before the delivery is queued; a delivery that arrives before this
    // process has read the line took no measurable time.
    delays.push_back(std::max(0.0, Seconds(receiver.AwaitArrival(handle) - completed)));
    state.SetIterationTime(delays.back());
  }
  std::sort(delays.begin(), delays.end());
  state.counters["delay_ms_median"] = Percentile(delays, 0.5) * 1000;
  state.counters["delay_ms_max"] = delays.empty() ? 0 : delays.back() * 1000;
  state.counters["goal_ms"] = 100;
}
BENCHMARK(WebhookDelay)
    ->Name("casfax/http_webhook_delay")
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
