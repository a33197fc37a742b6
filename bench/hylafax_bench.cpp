// The casfax tool against a HylaFAX server beside HylaFAX's own client tools, on the same private
// modemless server (tests/servers/hylafax) in the same run, as whole processes a user runs:
//
// - casfax/hylafax_list_1000_queued: `casfax --hylafax HOST:PORT list` with 1,000 jobs queued,
//   held against reference/hylafax_list_1000_queued: `faxstat -s -h HOST:PORT`;
// - casfax/hylafax_send_one_page: `casfax --hylafax HOST:PORT send page.txt --to NUMBER`, held
//   against reference/hylafax_send_one_page: `sendfax -n -h HOST:PORT -d NUMBER page.tif`, the
//   same page as casfax renders it (TIFF-F), since HylaFAX's own text formatter does not work
//   out of the box on Debian.
//
// Goal: twice as fast (at most 0.5x). The time is the wall time from starting the program to
// its end. The listings run first, on exactly 1,000 jobs; every send then adds one, kept queued
// (no modem dials it). The queue is filled through the client protocol on one connection, one
// upload shared by every job, which is never measured. The server needs root (its daemons
// switch to the fax user); without root, or without the tool, the cases are skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "casfax_fax.h"
#include "managers/hylafax/client.h"
#include "os/child.h"
#include "os/fd.h"

namespace {

namespace fs = std::filesystem;
using namespace casfax;
using std::chrono::steady_clock;

constexpr int kQueued = 1000;
constexpr const char* kNumber = "5550123";
constexpr const char* kText =
    "Invoice 1042\n\nThank you for your order of 12 boxes of paper.\n"
    "Payment is due within 30 days.\n";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
  bool ok = false;
  std::string output;  // what it wrote, kept for a failure's message
  double seconds = 0;  // wall time from its start to its end
};

// Runs a program (no shell, limits, a time bound) in `folder` with HOME there, its output in
// `folder`/out.
Outcome RunProgram(const std::vector<std::string>& args, const fs::path& folder) {
  Outcome outcome;
  std::optional<std::string> program = os::FindProgram(args.front());
  if (!program) {
    outcome.output = args.front() + " is not installed";
    return outcome;
  }
  const fs::path output = folder / "out";
  os::Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) {
    outcome.output = "cannot write " + output.string();
    return outcome;
  }
  os::ChildCommand command;
  command.program = *program;
  command.arguments = args;
  command.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + folder.string(), "LANG=C"};
  command.folder = folder;
  command.output = out.get();
  command.errors = out.get();
  command.limits.cpu = os::Limit(600);
  command.limits.memory = os::Limit(2ull << 30);
  command.limits.file_size = os::Limit(256ull << 20);
  command.time_limit = std::chrono::minutes(15);  // the first start may install the packages
  os::StartFailure failure;
  const steady_clock::time_point start = steady_clock::now();
  std::optional<os::Child> child = os::Child::Start(command, failure);
  if (!child) {
    outcome.output = args.front() + " did not start";
    return outcome;
  }
  const int status = child->Wait();
  outcome.seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
  out.Reset();
  outcome.output = ReadText(output);
  outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return outcome;
}

// Jobs in a faxstat listing: its lines that start with a job id.
int CountListedJobs(const std::string& listing) {
  std::istringstream lines(listing);
  int jobs = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] >= '0' && line[0] <= '9') ++jobs;
  }
  return jobs;
}

// User and system CPU ticks a process has used.
long CpuTicks(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;  // it has gone
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(field);
  }
  return ticks;
}

// The private server of the run, started at its first use and stopped, by its pids, at exit.
class Server {
 public:
  // The server, or nullptr with `why` saying why there is none.
  static Server* Get(std::string& why) {
    static std::unique_ptr<Server> server;
    static std::string failure;
    if (!server && failure.empty()) {
      auto made = std::unique_ptr<Server>(new Server());
      failure = made->Start();
      if (failure.empty()) server = std::move(made);
    }
    why = failure;
    return server.get();
  }

  ~Server() {
    if (started_) (void)RunProgram({CASFAX_HYLAFAX_SERVER_SCRIPT, "stop", dir_.string()}, work_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& host() const { return host_; }
  const fs::path& work() const { return work_; }
  const fs::path& text() const { return text_; }
  const fs::path& tiff() const { return tiff_; }

 private:
  Server() = default;

  // Empty when the server runs with its queue filled; else why not.
  std::string Start() {
    if (::geteuid() != 0) return "a HylaFAX server needs root (its daemons switch to the fax user)";
    std::string pattern = (fs::temp_directory_path() / "casfax-bench-hylafax-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return "no temporary folder";
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);  // the fax user must reach the spool inside
    dir_ = root_ / "server";
    work_ = root_ / "work";
    fs::create_directories(work_);
    text_ = work_ / "page.txt";
    std::ofstream(text_) << kText;
    tiff_ = work_ / "page.tif";
    std::unique_ptr<fax::PageWriter> writer = fax::OpenTiffWriter(tiff_);
    const std::string text = kText;
    if (!fax::RenderDocument(std::as_bytes(std::span(text.data(), text.size())), {},
                             [&](const fax::Page& page) { return writer->Add(page); })
             .ok() ||
        !writer->Finish().ok()) {
      return "the page did not render";
    }

    for (const char* step : {"install", "start"}) {
      std::vector<std::string> args = {CASFAX_HYLAFAX_SERVER_SCRIPT, step};
      if (std::string(step) == "start") args.push_back(dir_.string());
      Outcome outcome = RunProgram(args, work_);
      started_ = started_ || args.size() > 2;
      if (!outcome.ok) return std::string("the server's ") + step + " failed: " + outcome.output;
    }
    const int port = std::stoi(ReadText(dir_ / "port"));
    host_ = "127.0.0.1:" + std::to_string(port);
    if (std::string why = Fill(port); !why.empty()) return why;

    // The scheduler prepares each new job once; the listings are measured after that.
    std::istringstream faxq(ReadText(dir_ / "faxq.pid"));
    pid_t scheduler = 0;
    faxq >> scheduler;
    for (long last = -1, now = CpuTicks(scheduler); now != last; now = CpuTicks(scheduler)) {
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Outcome listed = RunProgram({"faxstat", "-s", "-h", host_}, work_);
    if (!listed.ok || CountListedJobs(listed.output) != kQueued) {
      return "faxstat lists " + std::to_string(CountListedJobs(listed.output)) + " jobs, not " +
             std::to_string(kQueued) + ": " + listed.output.substr(0, 500);
    }
    return {};
  }

  // Queues kQueued jobs like sendfax's, kept for 30 days, on one connection with one upload.
  std::string Fill(int port) const {
    manager::hylafax::ServerOptions options;
    options.port = port;
    options.credentials = {"casfax-bench", std::nullopt};
    auto client = manager::hylafax::Client::Connect(options);
    if (!client.ok()) return "cannot reach the server: " + client.status().text;
    const std::string bytes = ReadText(tiff_);
    auto document = client->Upload(std::as_bytes(std::span(bytes.data(), bytes.size())));
    if (!document.ok()) return "the upload failed: " + document.status().text;
    manager::hylafax::JobRequest request;
    request.number = kNumber;
    request.documents = {document.value()};
    request.give_up_after = std::chrono::minutes(30 * 24 * 60);
    request.sender = "casfax bench";
    for (int i = 0; i < kQueued; ++i) {
      auto job = client->Submit(request);
      if (!job.ok()) return "job " + std::to_string(i + 1) + " failed: " + job.status().text;
    }
    (void)client->Quit();
    return {};
  }

  fs::path root_, dir_, work_, text_, tiff_;
  std::string host_;
  bool started_ = false;
};

// One program's runs, each timed from its start to its end. `make` gives the command for the
// server (an empty one when there is no such program); every run must succeed.
template <typename MakeCommand>
void Measure(benchmark::State& state, MakeCommand make) {
  std::string why;
  Server* server = Server::Get(why);
  if (server == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  const std::vector<std::string> command = make(*server);
  if (command.empty()) {
    state.SkipWithError("the build has no casfax tool");
    return;
  }
  Outcome warm = RunProgram(command, server->work());  // the caches warmed alike for both
  if (!warm.ok) {
    state.SkipWithError((command.front() + " failed: " + warm.output).c_str());
    return;
  }
  for (auto _ : state) {
    Outcome run = RunProgram(command, server->work());
    if (!run.ok) {
      state.SkipWithError((command.front() + " failed: " + run.output).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
  }
}

// The built tool's command against the server; empty when the build has no tool.
std::vector<std::string> Tool(const Server& server, std::vector<std::string> command) {
#ifdef CASFAX_TOOL_PATH
  command.insert(command.begin(), {CASFAX_TOOL_PATH, "--hylafax", server.host()});
  return command;
#else
  (void)server;
  (void)command;
  return {};
#endif
}

void CasfaxList(benchmark::State& state) {
  Measure(state, [](const Server& server) { return Tool(server, {"list"}); });
  state.counters["goal_ratio"] = 0.5;
}
BENCHMARK(CasfaxList)
    ->Name("casfax/hylafax_list_1000_queued")
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void FaxstatList(benchmark::State& state) {
  Measure(state, [](const Server& server) {
    return std::vector<std::string>{"faxstat", "-s", "-h", server.host()};
  });
}
BENCHMARK(FaxstatList)
    ->Name("reference/hylafax_list_1000_queued")
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void CasfaxSend(benchmark::State& state) {
  Measure(state, [](const Server& server) {
    return Tool(server, {"send", server.text().string(), "--to", kNumber});
  });
  state.counters["goal_ratio"] = 0.5;
}
BENCHMARK(CasfaxSend)
    ->Name("casfax/hylafax_send_one_page")
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void Sendfax(benchmark::State& state) {
  Measure(state, [](const Server& server) {
    return std::vector<std::string>{"sendfax",       "-n", "-h",    server.host(),         "-k",
                                    "now + 30 days", "-d", kNumber, server.tiff().string()};
  });
}
BENCHMARK(Sendfax)
    ->Name("reference/hylafax_send_one_page")
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
