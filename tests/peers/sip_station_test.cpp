// Two casfax stations, each a `casfax serve` of its own on a spool of its own, fax a PDF to each
// other over SIP and T.38: directly, and through kamailio as a record-routing proxy. What the far
// station files in its receive queue decodes to the pixels `casfax preview` shows for the same
// document, below the header line the sending station stamps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lines/sip/udp.h"
#include "support/spawn.h"
#include "support/t38_fax.h"
#include "support/temp_dir.h"

namespace casfax::line::sip {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::filesystem::path PeersDir() {
  const char* dir = std::getenv("CASFAX_SIP_PEERS");
  return dir != nullptr ? dir : CASFAX_SIP_PEERS;
}

using testing::ReadText;

std::uint16_t FreePort() {
  std::string error;
  const auto socket = UdpSocket::Open(*UdpAddress::Parse("127.0.0.1", 0), error);
  EXPECT_TRUE(socket) << error;
  return socket ? socket->local().port() : 0;
}

// Runs the tool to its end; its exit status.
int RunTool(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = testing::SpawnLogging(args, log);
  if (pid == 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A station: its spool, its station file and, once started, its `casfax serve`.
class Station {
 public:
  Station(const testing::TempDir& dir, const std::string& name, const std::string& number,
          std::uint16_t port)
      : dir_(dir),
        name_(name),
        spool_(dir.File(name)),
        station_(dir.File(name + ".station")),
        log_(dir.File(name + ".serve.log")),
        number_(number),
        port_(port) {}
  ~Station() {
    if (pid_ == 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // Writes the station file for calls to `far` (directly, or through `proxy`) and starts serve.
  void Start(const Station& far, const std::string& proxy) {
    std::ofstream(station_) << "line = sip:" << number_ << "@127.0.0.1:" << port_ << "\n"
                            << "domain = 127.0.0.1:" << far.port_ << "\n"
                            << (proxy.empty() ? "" : "proxy = " + proxy + "\n")
                            << "unpaced = yes\nring-ms = 0\n";
    pid_ = testing::SpawnLogging({Tool(), "--spool", spool_, "--station", station_, "serve"}, log_);
    ASSERT_NE(pid_, 0);
    ASSERT_TRUE(WaitForLog("owning the line")) << ReadText(log_);
  }

  bool WaitForLog(const std::string& text) const {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (ReadText(log_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up || kill(pid_, 0) != 0) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Runs a command of the tool on this station; its exit status.
  int Run(std::vector<std::string> args) const {
    args.insert(args.begin(), {Tool(), "--spool", spool_, "--station", station_});
    return RunTool(args, dir_.File(name_ + ".command.log"));
  }

  const std::string& number() const { return number_; }
  const std::string& log() const { return log_; }

  // The tool built beside the tests; empty when the build has none.
  static std::string Tool() {
#ifdef CASFAX_TOOL_PATH
    return CASFAX_TOOL_PATH;
#else
    return "";
#endif
  }

 private:
  const testing::TempDir& dir_;
  std::string name_, spool_, station_, log_, number_;
  std::uint16_t port_;
  pid_t pid_ = 0;
};

// The proxy of each route: none, or kamailio from the sip_peers fixture.
std::optional<std::string> Proxy(const std::string& route, std::string& why) {
  if (route == "direct") return std::string();
  std::ifstream port_file(PeersDir() / "kamailio.port");
  int port = 0;
  if (port_file >> port && port > 0) return "sip:127.0.0.1:" + std::to_string(port) + ";lr";
  std::getline(std::ifstream(PeersDir() / "kamailio.missing"), why);
  if (why.empty()) why = "kamailio is not running (the sip_peers fixture starts it)";
  return std::nullopt;
}

class SipStations : public ::testing::TestWithParam<std::string> {};

TEST_P(SipStations, FaxAPdfToEachOtherAndTheReceivedPagesAreThePreviewsBelowTheHeader) {
  if (Station::Tool().empty()) GTEST_SKIP() << "the build has no casfax tool";
  std::string why;
  const std::optional<std::string> proxy = Proxy(GetParam(), why);
  if (!proxy) GTEST_SKIP() << why;
  testing::TempDir dir;
  Station a(dir, "a", "5550100", FreePort());
  Station b(dir, "b", "5550199", FreePort());
  a.Start(b, *proxy);
  b.Start(a, *proxy);

  // The document: two pages of text, made a PDF by the tool itself.
  std::string text;
  for (int line = 0; line < 120; ++line)
    text += "Line " + std::to_string(line) + " of a fax over SIP\n";
  std::ofstream(dir.File("letter.txt")) << text;
  const std::string pdf = dir.File("letter.pdf");
  ASSERT_EQ(RunTool({Station::Tool(), "preview", dir.File("letter.txt"), "-o", pdf},
                    dir.File("preview.log")),
            0);
  const std::string preview = dir.File("preview.tif");
  ASSERT_EQ(RunTool({Station::Tool(), "preview", pdf, "-o", preview}, dir.File("preview.log")), 0)
      << ReadText(dir.File("preview.log"));

  // A's send is event 1 of its spool and B files it as its event 1; B's answer is its event 2,
  // which A files as its event 2 (a spool's queues share their handles).
  int handle = 0;
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE(from->number() + " to " + to->number());
    const std::string event = "event " + std::to_string(++handle) + ": ";
    ASSERT_EQ(from->Run({"send", pdf, "--to", to->number()}), 0);
    ASSERT_TRUE(from->WaitForLog(event + "completed")) << ReadText(from->log());
    ASSERT_TRUE(to->WaitForLog(event + "received from")) << ReadText(to->log());
    const std::string received = dir.File("received-" + to->number() + ".tif");
    ASSERT_EQ(to->Run({"export", std::to_string(handle), "-o", received}), 0);
    const auto got = testing::ReadFaxPages(received);
    const auto expected = testing::ReadFaxPages(preview);
    ASSERT_FALSE(got.empty());
    testing::ExpectSameBelowHeader(got, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, SipStations, ::testing::Values("direct", "kamailio"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace casfax::line::sip
