// Faxes sent for real through the tests' HylaFAX server and its two software modems
// (tests/servers/hylafax fixture-start STATE modems): two iaxmodems joined to each other over
// IAX2 on loopback, each under faxgetty, so that a job sent on one modem to the other's number is
// received by the other and lands in the server's receive queue. A fax takes its real time on
// the line (30 to 60 s), so each test sends one, and the tests take turns on the server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "casfax_fax.h"
#include "managers/hylafax/client.h"
#include "os/child.h"
#include "os/fd.h"
#include "support/temp_dir.h"

namespace casfax {
namespace {

namespace fs = std::filesystem;
using manager::hylafax::Client;
using manager::hylafax::Job;
using manager::hylafax::JobId;
using manager::hylafax::JobQueue;
using manager::hylafax::JobState;
using manager::hylafax::ReceivedFax;
using manager::hylafax::Result;
using manager::hylafax::ServerOptions;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The longest a fax may take from submission to its last page received: about 40 s on an idle
// machine; the rest is for two busy cores.
constexpr seconds kFaxDeadline{240};

using testing::FirstLine;
using testing::ReadText;

// One of the server's modems, as the fixture describes it.
struct Modem {
  std::string name;    // HylaFAX's name for it, which a job's MODEM takes
  std::string number;  // the number that reaches it
  std::string ident;   // the identity it sends (TSI) and answers with (CSI)
};

// Renders `text` as casfax renders a document: TIFF Class F, G4, fine.
fs::path RenderTiff(const std::string& text, const fs::path& path) {
  std::unique_ptr<fax::PageWriter> writer = fax::OpenTiffWriter(path);
  fax::RenderOptions render;
  EXPECT_TRUE(fax::RenderDocument(std::as_bytes(std::span(text.data(), text.size())), render,
                                  [&](const fax::Page& page) { return writer->Add(page); })
                  .ok());
  EXPECT_TRUE(writer->Finish().ok());
  return path;
}

// Runs an outside program (no shell, limits, a time bound) with its output in `output`;
// returns its exit code, or -1 when it did not start or end by itself.
int RunProgram(const std::vector<std::string>& args, const fs::path& folder,
               const fs::path& output) {
  std::optional<std::string> program = os::FindProgram(args.front());
  if (!program) {
    ADD_FAILURE() << args.front() << " is not installed";
    return -1;
  }
  os::Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) {
    ADD_FAILURE() << "cannot write " << output;
    return -1;
  }
  os::ChildCommand command;
  command.program = *program;
  command.arguments = args;
  command.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + folder.string(), "LANG=C"};
  command.folder = folder;
  command.output = out.get();
  command.errors = out.get();
  command.limits.cpu = os::Limit(60);
  command.limits.memory = os::Limit(1ull << 30);
  command.limits.file_size = os::Limit(64ull << 20);
  command.time_limit = seconds(120);
  os::StartFailure failure;
  std::optional<os::Child> child = os::Child::Start(command, failure);
  if (!child) {
    ADD_FAILURE() << args.front() << " did not start: " << std::strerror(failure.error);
    return -1;
  }
  const int status = child->Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HylaFaxModems : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path state = CASFAX_HYLAFAX_MODEMS_STATE;
    if (fs::exists(state / "unavailable")) {
      GTEST_SKIP() << "no HylaFAX server with modems to test against: "
                   << FirstLine(state / "unavailable");
    }
    if (!fs::exists(state / "modems")) {
      GTEST_SKIP() << "no HylaFAX server with modems was started: run these tests through "
                      "ctest, whose fixture starts one";
    }
    port_ = std::stoi(FirstLine(state / "port"));
    options_.port = port_;
    options_.credentials = {"casfax-test", std::nullopt};
    options_.exchange_timeout = seconds(30);
    std::istringstream lines(ReadText(state / "modems"));
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      Modem modem;
      fields >> modem.name >> modem.number;
      std::getline(fields >> std::ws, modem.ident);
      modems_.push_back(modem);
    }
    ASSERT_EQ(modems_.size(), 2u) << "the fixture describes " << modems_.size() << " modems";
  }

  std::optional<Client> Connect() {
    Result<Client> client = Client::Connect(options_);
    if (!client.ok()) {
      ADD_FAILURE() << "cannot connect: " << client.status().text;
      return std::nullopt;
    }
    return std::move(client.value());
  }

  std::set<std::string> ReceivedNames() {
    std::set<std::string> names;
    std::optional<Client> client = Connect();
    if (!client) return names;
    Result<std::vector<ReceivedFax>> received = client->ListReceived();
    EXPECT_TRUE(received.ok()) << received.status().text;
    if (received.ok()) {
      for (const ReceivedFax& fax : received.value()) names.insert(fax.name);
    }
    (void)client->Quit();
    return names;
  }

  // Waits until the job is done (or failed) and a fax the receive queue did not hold before
  // (`before`) has been received completely; each look is on a new connection, as a session
  // keeps reporting a job as it last saw it.
  std::optional<ReceivedFax> AwaitFax(JobId job, const std::set<std::string>& before,
                                      std::optional<Job>& finished) {
    const steady_clock::time_point deadline = steady_clock::now() + kFaxDeadline;
    std::optional<ReceivedFax> received;
    while (steady_clock::now() < deadline) {
      std::optional<Client> client = Connect();
      if (!client) return std::nullopt;
      if (!finished) {
        Result<std::vector<Job>> done = client->ListJobs(JobQueue::kDone);
        if (done.ok()) {
          for (const Job& listed : done.value()) {
            if (listed.id == job) finished = listed;
          }
        }
      }
      if (finished && finished->state == JobState::kFailed) {
        ADD_FAILURE() << "job " << job << " failed: " << finished->status;
        return std::nullopt;
      }
      Result<std::vector<ReceivedFax>> listed = client->ListReceived();
      if (listed.ok()) {
        for (const ReceivedFax& fax : listed.value()) {
          if (!before.contains(fax.name) && !fax.receiving) received = fax;
        }
      }
      (void)client->Quit();
      if (finished && received) return received;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ADD_FAILURE() << "job " << job << (finished ? " was done" : " was not done") << " and "
                  << (received ? "a fax was" : "no fax was") << " received within "
                  << kFaxDeadline.count() << " s";
    return std::nullopt;
  }

  // The pages of a received fax, fetched from the server into `folder`.
  std::optional<std::uint32_t> FetchedPages(const ReceivedFax& fax, const fs::path& folder) {
    std::optional<Client> client = Connect();
    if (!client) return std::nullopt;
    const fs::path copy = folder / "received.tif";
    std::ofstream out(copy, std::ios::binary);
    manager::hylafax::Status fetched =
        client->Retrieve(fax.name, [&](std::span<const std::byte> bytes) {
          out.write(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<std::streamsize>(bytes.size()));
          return manager::hylafax::Status::Ok();
        });
    (void)client->Quit();
    out.close();
    EXPECT_TRUE(fetched.ok()) << fetched.text;
    return fax::CountTiffPages(copy);
  }

  int port_ = 0;
  ServerOptions options_;
  std::vector<Modem> modems_;
};

// HylaFAX's own client on its own: the fixture's proof that the modems carry a fax.
TEST_F(HylaFaxModems, SendfaxOnOneModemToTheOthersNumberLandsInTheReceiveQueue) {
  testing::TempDir folder;
  const fs::path page =
      RenderTiff("Invoice 1042\n\nThank you for your order.\n", folder.path() / "page.tif");
  const std::set<std::string> before = ReceivedNames();

  const Modem& sender = modems_[0];
  const Modem& answerer = modems_[1];
  // Passive transfers: in sendfax's default active mode the server connects back to it for each
  // transfer, which on a busy machine was seen to fail ("Cannot create data socket ... Address
  // already in use").
  std::ofstream(folder.path() / ".hylarc") << "PassiveMode: yes\n";
  const fs::path output = folder.path() / "sendfax.out";
  // One dial and one try: a fault shows as a failed job at once, not as retries.
  ASSERT_EQ(RunProgram({"sendfax", "-n", "-m", "-T", "1", "-t", "1", "-h",
                        sender.name + "@127.0.0.1:" + std::to_string(port_), "-d", answerer.number,
                        page.string()},
                       folder.path(), output),
            0)
      << ReadText(output);
  const std::string said = ReadText(output);
  const std::size_t at = said.find("request id is ");
  ASSERT_NE(at, std::string::npos) << said;
  const JobId job = static_cast<JobId>(std::stoul(said.substr(at + 14)));

  std::optional<Job> finished;
  std::optional<ReceivedFax> received = AwaitFax(job, before, finished);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(finished->state, JobState::kDone) << finished->status;
  EXPECT_EQ(finished->pages_sent, 1);
  EXPECT_EQ(received->pages, 1);
  EXPECT_EQ(received->sender, sender.ident);
  EXPECT_EQ(received->lines_per_inch, 196);
  EXPECT_TRUE(received->error.empty()) << received->error;
  EXPECT_EQ(FetchedPages(*received, folder.path()), 1u);
}

}  // namespace
}  // namespace casfax
