// The HylaFAX client against a real server, the private one the test fixture starts on loopback
// (tests/servers/hylafax). The server has no modem, so jobs stay queued. Tests run in parallel on
// the one server: each test process dials a number of its own and looks only at its own jobs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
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
#include <utility>
#include <vector>

#include "casfax_fax.h"
#include "managers/hylafax/client.h"
#include "support/temp_dir.h"
#include "tests/hylafax/relay.h"

namespace casfax::manager::hylafax {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

using testing::FirstLine;
using testing::ReadText;

// A time to the minute, as the server keeps send times.
system_clock::time_point ToTheMinute(system_clock::time_point when) {
  return std::chrono::floor<minutes>(when);
}

// A TCP socket bound to a free loopback port, listening or not: its descriptor (-1 on failure)
// and port.
std::pair<int, std::uint16_t> LoopbackSocket(bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && listen(fd, 4) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) close(fd);
    return {-1, 0};
  }
  return {fd, ntohs(address.sin_port)};
}

class HylaFaxServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path state = CASFAX_HYLAFAX_STATE;
    if (fs::exists(state / "unavailable")) {
      GTEST_SKIP() << "no HylaFAX server to test against: " << FirstLine(state / "unavailable");
    }
    if (!fs::exists(state / "port")) {
      GTEST_SKIP() << "no HylaFAX server was started: run these tests through ctest, whose "
                      "fixture starts one";
    }
    port_ = std::stoi(FirstLine(state / "port"));
    spool_ = FirstLine(state / "spool");
    secret_ = state / "secret.credentials";
    options_.port = port_;
    options_.credentials = {"casfax-test", std::nullopt};
    // Generous: the sanitizer build on two busy cores is slow, and a timeout here is a failure.
    options_.exchange_timeout = seconds(30);
    number_ = "555" + std::to_string(getpid());
  }

  void TearDown() override {
    if (port_ == 0) return;
    // Whatever a failed test left behind goes, so the next test's server is clean.
    Result<Client> client = Client::Connect(options_);
    if (!client.ok()) return;
    for (JobQueue queue : {JobQueue::kSend, JobQueue::kDone}) {
      for (const Job& job : MyJobs(client.value(), queue)) {
        (void)client->KillAndRemove(job.id);
      }
    }
    (void)client->Quit();
  }

  Client Connect() {
    Result<Client> client = Client::Connect(options_);
    if (!client.ok()) ADD_FAILURE() << "cannot connect: " << client.status().text;
    return std::move(client.value());
  }

  // A one-page fax as casfax renders it: TIFF Class F, G4, fine.
  std::vector<std::byte> OnePage(const std::string& text = "Invoice 1042\n\nDue in 30 days.\n") {
    testing::TempDir folder;
    fs::path path = folder.path() / "page.tif";
    std::unique_ptr<fax::PageWriter> writer = fax::OpenTiffWriter(path);
    fax::RenderOptions render;
    EXPECT_TRUE(fax::RenderDocument(std::as_bytes(std::span(text.data(), text.size())), render,
                                    [&](const fax::Page& page) { return writer->Add(page); })
                    .ok());
    EXPECT_TRUE(writer->Finish().ok());
    std::string bytes = ReadText(path);
    std::vector<std::byte> tiff(bytes.size());
    std::memcpy(tiff.data(), bytes.data(), bytes.size());
    return tiff;
  }

  JobRequest Request(std::string document) {
    JobRequest request;
    request.number = number_;
    request.documents = {std::move(document)};
    request.send_at = ToTheMinute(system_clock::now() + hours(48));
    request.give_up_after = minutes(30 * 24 * 60);
    request.sender = "casfax test";
    request.tag = "casfax-" + std::to_string(getpid());
    return request;
  }

  // The job as listed once `expected` holds for it, listed again until then, up to a bound: the
  // scheduler takes a change in a moment after the server has acknowledged it. Each listing is on
  // a new connection, since the server's session that changed a job keeps listing it as that
  // session left it, whatever the scheduler did since.
  template <typename Predicate>
  std::optional<Job> WaitForJob(JobId id, Predicate expected) {
    std::optional<Job> last;
    for (int attempt = 0; attempt < 500; ++attempt) {
      Client observer = Connect();
      for (const Job& job : MyJobs(observer, JobQueue::kSend)) {
        if (job.id == id) last = job;
      }
      (void)observer.Quit();
      if (last && expected(*last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "job " << id << " never listed as expected; last listed: "
                  << (last ? std::string(1, static_cast<char>(last->state)) + " at " +
                                 std::to_string(last->send_at)
                           : std::string("nothing"));
    return last;
  }

  std::vector<Job> MyJobs(Client& client, JobQueue queue) {
    Result<std::vector<Job>> jobs = client.ListJobs(queue);
    if (!jobs.ok()) {
      ADD_FAILURE() << "listing failed: " << jobs.status().text;
      return {};
    }
    std::vector<Job> mine;
    std::copy_if(jobs->begin(), jobs->end(), std::back_inserter(mine),
                 [this](const Job& job) { return job.number == number_; });
    return mine;
  }

  // The server's own files of this test's jobs, including any its listings leave out (a job
  // created and never submitted, say): no fault may leave one.
  std::vector<fs::path> MyJobFiles() {
    std::vector<fs::path> files;
    for (const char* queue : {"sendq", "doneq"}) {
      for (const fs::directory_entry& entry : fs::directory_iterator(spool_ / queue)) {
        if (entry.path().filename().string().rfind('q', 0) != 0) continue;
        if (ReadText(entry.path()).find("\nnumber:" + number_ + "\n") != std::string::npos) {
          files.push_back(entry.path());
        }
      }
    }
    return files;
  }

  int port_ = 0;
  fs::path spool_;
  fs::path secret_;
  ServerOptions options_;
  std::string number_;
};

TEST_F(HylaFaxServer, SubmitsListsChangesSuspendsResumesAndRemovesAJob) {
  Client client = Connect();
  Result<std::string> document = client.Upload(OnePage());
  ASSERT_TRUE(document.ok()) << document.status().text;
  JobRequest request = Request(document.value());
  Result<JobId> job = client.Submit(request);
  ASSERT_TRUE(job.ok()) << job.status().text;

  auto scheduled = [](const Job& job) { return job.state != JobState::kSuspended; };
  std::optional<Job> listed = WaitForJob(job.value(), scheduled);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->owner, "casfax-test");
  EXPECT_EQ(listed->tag, request.tag);
  EXPECT_EQ(listed->sender, "casfax test");
  EXPECT_EQ(listed->lines_per_inch, 196);
  EXPECT_EQ(listed->max_dials, 12);
  EXPECT_EQ(listed->max_tries, 3);
  EXPECT_EQ(listed->send_at, system_clock::to_time_t(*request.send_at));

  // A new time: the job is suspended, changed and handed back, and reads back as set.
  system_clock::time_point later = ToTheMinute(system_clock::now() + hours(72));
  Status changed = client.SetSendTime(job.value(), later);
  ASSERT_TRUE(changed.ok()) << changed.text;
  // Read back on a new session: this one keeps the copy of the job it had.
  Client reader = Connect();
  Result<std::string> sendtime = reader.Parameter(job.value(), "SENDTIME");
  ASSERT_TRUE(sendtime.ok()) << sendtime.status().text;
  EXPECT_EQ(sendtime.value(), AbsoluteTime(later) + "00");
  listed = WaitForJob(job.value(), [&](const Job& job) {
    return job.send_at == system_clock::to_time_t(later) && job.state != JobState::kSuspended;
  });
  ASSERT_TRUE(listed.has_value());

  ASSERT_TRUE(client.Suspend(job.value()).ok());
  ASSERT_TRUE(
      WaitForJob(job.value(), [](const Job& job) { return job.state == JobState::kSuspended; }));
  ASSERT_TRUE(client.Resubmit(job.value()).ok());
  ASSERT_TRUE(WaitForJob(job.value(), scheduled));

  ASSERT_TRUE(client.KillAndRemove(job.value()).ok());
  EXPECT_TRUE(MyJobs(client, JobQueue::kSend).empty());
  EXPECT_TRUE(MyJobs(client, JobQueue::kDone).empty());
  EXPECT_TRUE(MyJobFiles().empty());
  // A job that is gone is an error naming it, not a success.
  Status again = client.Suspend(job.value());
  EXPECT_EQ(again.fault, Fault::kRefused);
  EXPECT_TRUE(client.Quit().ok());
}

TEST_F(HylaFaxServer, ListsAThousandQueuedJobs) {
  Client client = Connect();
  Result<std::string> document = client.Upload(OnePage());
  ASSERT_TRUE(document.ok()) << document.status().text;
  std::set<JobId> submitted;
  for (int i = 0; i < 1000; ++i) {
    JobRequest request = Request(document.value());
    request.tag = "job-" + std::to_string(i);
    Result<JobId> job = client.Submit(request);
    ASSERT_TRUE(job.ok()) << i << ": " << job.status().text;
    submitted.insert(job.value());
  }
  // The server leaves out of a listing a job whose file the scheduler is rewriting at that
  // moment, as it takes the new jobs in: listed again, up to a bound, until all are there.
  std::vector<Job> listed;
  std::set<JobId> ids;
  for (int attempt = 0; attempt < 100 && ids != submitted; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listed = MyJobs(client, JobQueue::kSend);
    ids.clear();
    for (const Job& job : listed) ids.insert(job.id);
  }
  std::set<std::string> tags;
  for (const Job& job : listed) tags.insert(job.tag);
  EXPECT_EQ(listed.size(), 1000u);
  EXPECT_EQ(ids, submitted);
  EXPECT_EQ(tags.size(), 1000u);
  // All killed first, then all removed: the scheduler has let go of each by its turn to go.
  for (JobId job : submitted) {
    Status killed = client.Kill(job);
    ASSERT_TRUE(killed.ok()) << job << ": " << killed.text;
  }
  for (JobId job : submitted) {
    Status removed = client.Remove(job);
    ASSERT_TRUE(removed.ok()) << job << ": " << removed.text;
  }
  EXPECT_TRUE(MyJobs(client, JobQueue::kSend).empty());
}

TEST_F(HylaFaxServer, TextsHoldingTheListingsSeparatorsListWhole) {
  Client client = Connect();
  Result<std::string> document = client.Upload(OnePage());
  ASSERT_TRUE(document.ok()) << document.status().text;
  JobRequest plain = Request(document.value());
  JobRequest tricky = Request(document.value());
  tricky.tag =
      "a\x1f"
      "b\x1e"
      "c \"quoted\" \\ end";
  tricky.sender = "x\x1fy";
  Result<JobId> plain_job = client.Submit(plain);
  Result<JobId> tricky_job = client.Submit(tricky);
  ASSERT_TRUE(plain_job.ok()) << plain_job.status().text;
  ASSERT_TRUE(tricky_job.ok()) << tricky_job.status().text;
  std::vector<Job> listed = MyJobs(client, JobQueue::kSend);
  ASSERT_EQ(listed.size(), 2u);
  for (const Job& job : listed) {
    const JobRequest& request = job.id == tricky_job.value() ? tricky : plain;
    EXPECT_EQ(job.tag, request.tag);
    EXPECT_EQ(job.sender, request.sender);
    EXPECT_EQ(job.owner, "casfax-test");
    EXPECT_EQ(job.number, number_);
  }
  EXPECT_EQ(client.Parameter(tricky_job.value(), "JOBINFO").value(), tricky.tag)
      << tricky_job.value() << " " << plain_job.value();
}

TEST_F(HylaFaxServer, FetchesAReceivedFax) {
  // A fax as the receiving side files it; the server has no modem to receive one itself.
  std::vector<std::byte> tiff = OnePage("From the far end\n");
  std::string name = "fax" + std::to_string(getpid()) + ".tif";
  fs::path path = spool_ / "recvq" / name;
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tiff.data()),
              static_cast<std::streamsize>(tiff.size()));
  }
  const passwd* fax_user = getpwnam("uucp");
  ASSERT_NE(fax_user, nullptr);
  ASSERT_EQ(chown(path.c_str(), fax_user->pw_uid, fax_user->pw_gid), 0);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  struct Remove {
    fs::path path;
    ~Remove() { fs::remove(path); }
  } remove{path};

  Client client = Connect();
  Result<std::vector<ReceivedFax>> received = client.ListReceived();
  ASSERT_TRUE(received.ok()) << received.status().text;
  auto fax = std::find_if(received->begin(), received->end(),
                          [&](const ReceivedFax& f) { return f.name == name; });
  ASSERT_NE(fax, received->end());
  EXPECT_EQ(fax->pages, 1);
  EXPECT_EQ(fax->bytes, tiff.size());
  EXPECT_FALSE(fax->receiving);

  std::vector<std::byte> fetched;
  Status status = client.Retrieve(name, [&](std::span<const std::byte> bytes) {
    fetched.insert(fetched.end(), bytes.begin(), bytes.end());
    return Status::Ok();
  });
  ASSERT_TRUE(status.ok()) << status.text;
  EXPECT_EQ(fetched, tiff);
  // A name that climbs out of the receive queue is never asked for.
  EXPECT_EQ(client.Retrieve("../etc/hosts.hfaxd", [](auto) { return Status::Ok(); }).fault,
            Fault::kBadArgument);
}

TEST_F(HylaFaxServer, ReportsTheSchedulerAndNoModems) {
  Client client = Connect();
  Result<ModemListing> modems = client.ListModems();
  ASSERT_TRUE(modems.ok()) << modems.status().text;
  EXPECT_NE(modems->scheduler.find("Running"), std::string::npos) << modems->scheduler;
  EXPECT_TRUE(modems->modems.empty());
}

// --- faults: each a clear error, and no job of the test left on the server -------------------

TEST_F(HylaFaxServer, AStoppedServerIsUnreachable) {
  // A port nothing listens on, as the server's once it has stopped.
  const auto [fd, port] = LoopbackSocket(false);
  ASSERT_GE(fd, 0);
  close(fd);
  ServerOptions options = options_;
  options.port = port;
  Result<Client> client = Client::Connect(options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().fault, Fault::kUnreachable);
  EXPECT_NE(client.status().text.find("refused"), std::string::npos) << client.status().text;
}

TEST_F(HylaFaxServer, ASilentServerTimesOut) {
  // Accepts connections (the kernel does, from its backlog) and never says a word.
  const auto [fd, port] = LoopbackSocket(true);
  ASSERT_GE(fd, 0);
  ServerOptions options = options_;
  options.port = port;
  options.exchange_timeout = std::chrono::milliseconds(200);
  Result<Client> client = Client::Connect(options);
  close(fd);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.status().fault, Fault::kTimedOut);
}

TEST_F(HylaFaxServer, AConnectionCutAtAnyStepIsAnErrorAndLeavesNoJob) {
  // Several pages of noise, so that the upload is many segments long.
  std::string noise;
  for (int i = 0; i < 40000; ++i) noise += static_cast<char>('!' + (i * 7919 + i / 13) % 90);
  std::vector<std::byte> tiff = OnePage(noise);
  ASSERT_GT(tiff.size(), 100000u);
  struct Case {
    const char* where;
    testing::Cut cut;
  } cases[] = {
      {"in the middle of the upload", {"", 50000}},
      {"after the job was created", {"JNEW\r\n", std::nullopt}},
      {"after the document was named", {"JPARM DOCUMENT", std::nullopt}},
      {"after the job was submitted, before the reply", {"JSUBM\r\n", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    testing::CuttingRelay relay(port_, c.cut);
    ServerOptions through = options_;
    through.port = relay.port();
    Result<Client> client = Client::Connect(through);
    ASSERT_TRUE(client.ok()) << client.status().text;
    Status failed;
    Result<std::string> document = client->Upload(tiff);
    if (!document.ok()) {
      failed = document.status();
    } else {
      Result<JobId> job = client->Submit(Request(document.value()));
      ASSERT_FALSE(job.ok());
      failed = job.status();
    }
    EXPECT_TRUE(relay.cut()) << failed.text;
    EXPECT_EQ(failed.fault, Fault::kDisconnected) << failed.text;
    // A session cut off removes the job it made but never submitted as it ends, a moment after
    // the cut: that end is waited for, up to a bound.
    for (int wait = 0; wait < 500 && !MyJobFiles().empty(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Client direct = Connect();
    EXPECT_TRUE(MyJobs(direct, JobQueue::kSend).empty());
    EXPECT_TRUE(MyJobs(direct, JobQueue::kDone).empty());
    EXPECT_TRUE(MyJobFiles().empty());
  }
}

TEST_F(HylaFaxServer, ARefusedJobIsAnErrorAndLeavesNoJob) {
  Client client = Connect();
  // A document this connection never uploaded: the server refuses it after the job exists.
  Result<JobId> job = client.Submit(Request("/tmp/doc999999.tif"));
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.status().fault, Fault::kRefused);
  EXPECT_EQ(job.status().code, 550);
  EXPECT_NE(job.status().text.find("JPARM DOCUMENT"), std::string::npos) << job.status().text;
  EXPECT_TRUE(MyJobs(client, JobQueue::kSend).empty());
  EXPECT_TRUE(MyJobs(client, JobQueue::kDone).empty());
  EXPECT_TRUE(MyJobFiles().empty());
  // The session goes on after a refusal.
  EXPECT_TRUE(client.ListJobs(JobQueue::kSend).ok());
}

TEST_F(HylaFaxServer, APasswordIsAskedOfAUserThatHasOne) {
  Result<Credentials> secret = ReadCredentialsFile(secret_);
  ASSERT_TRUE(secret.ok()) << secret.status().text;
  ASSERT_TRUE(secret->password.has_value());
  struct Case {
    const char* what;
    std::optional<std::string> password;
    Fault fault;
  } cases[] = {
      {"the right password", secret->password, Fault::kNone},
      {"a wrong password", "not-" + *secret->password, Fault::kLoginFailed},
      {"no password", std::nullopt, Fault::kLoginFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions options = options_;
    options.credentials = {secret->user, c.password};
    Result<Client> client = Client::Connect(options);
    EXPECT_EQ(client.ok() ? Fault::kNone : client.status().fault, c.fault);
    if (client.ok()) {
      EXPECT_TRUE(client->ListJobs(JobQueue::kSend).ok());
    } else {
      // The message names the user, never the password.
      EXPECT_NE(client.status().text.find(secret->user), std::string::npos);
      EXPECT_EQ(client.status().text.find(*secret->password), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace casfax::manager::hylafax
