// The private HylaFAX server the ctest fixture starts (tests/servers/hylafax), as the tests of the
// HylaFAX manager find it, and a manager over it. Tests that need it skip when it is not there.
#ifndef CASFAX_TESTS_SUPPORT_HYLAFAX_SERVER_H_
#define CASFAX_TESTS_SUPPORT_HYLAFAX_SERVER_H_

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "casfax_hylafax.h"
#include "managers/hylafax/client.h"

namespace casfax::testing {

struct HylaFaxServer {
  int port = 0;
  std::filesystem::path spool;
  std::filesystem::path secret;  // credentials of a user the server asks a password of

  // The fixture's server; nullopt with the reason in `why` when there is none.
  static std::optional<HylaFaxServer> Find(std::string& why) {
    const std::filesystem::path state = CASFAX_HYLAFAX_STATE;
    auto first_line = [](const std::filesystem::path& path) {
      std::ifstream in(path);
      std::string line;
      std::getline(in, line);
      return line;
    };
    if (std::filesystem::exists(state / "unavailable")) {
      why = "no HylaFAX server to test against: " + first_line(state / "unavailable");
      return std::nullopt;
    }
    if (!std::filesystem::exists(state / "port")) {
      why = "no HylaFAX server was started: run these tests through ctest, whose fixture does";
      return std::nullopt;
    }
    return HylaFaxServer{std::stoi(first_line(state / "port")), first_line(state / "spool"),
                         state / "secret.credentials"};
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  // A manager on this server as `user`, keeping its state in `state`; the server's words for a
  // fault go to standard error, where a failing test shows them.
  manager::HylaFaxOptions Options(const std::filesystem::path& state,
                                  const std::string& user = "casfax-test") const {
    manager::HylaFaxOptions options;
    options.server = address();
    options.state = state;
    ::setenv("CASFAX_HYLAFAX_USER", user.c_str(), 1);
    ::unsetenv("CASFAX_HYLAFAX_PASSWORD");
    // Generous: the sanitizer build on two busy cores is slow, and a timeout is a failure here.
    options.exchange_timeout = std::chrono::seconds(30);
    return options;
  }

  // Every job to `number` removed from the server, whoever submitted it (as its owner).
  void RemoveJobsTo(const std::string& number, const std::string& user = "casfax-test") const {
    manager::hylafax::ServerOptions options;
    options.port = port;
    options.credentials = {user, std::nullopt};
    auto client = manager::hylafax::Client::Connect(options);
    if (!client.ok()) return;
    for (auto queue : {manager::hylafax::JobQueue::kSend, manager::hylafax::JobQueue::kDone}) {
      auto jobs = client->ListJobs(queue);
      if (!jobs.ok()) continue;
      for (const auto& job : jobs.value()) {
        if (job.number == number) (void)client->KillAndRemove(job.id);
      }
    }
    (void)client->Quit();
  }

  // The server's files of jobs to `number`, in its send and done queues, listed or not. A
  // session cut off removes the job it made but never submitted as it ends, a moment after the
  // cut: a count of 0 is waited for, up to a bound, before the files are counted.
  std::size_t JobFilesTo(const std::string& number) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t count = CountJobFilesTo(number);
    while (count != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      count = CountJobFilesTo(number);
    }
    return count;
  }

  std::size_t CountJobFilesTo(const std::string& number) const {
    std::size_t count = 0;
    for (const char* queue : {"sendq", "doneq"}) {
      for (const auto& entry : std::filesystem::directory_iterator(spool / queue)) {
        if (entry.path().filename().string().rfind('q', 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find("\nnumber:" + number + "\n") != std::string::npos) ++count;
      }
    }
    return count;
  }
};

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_HYLAFAX_SERVER_H_
