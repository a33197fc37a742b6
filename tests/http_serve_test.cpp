// The HTTP API of a real `casfax serve` on a temporary spool (the embedded manager, the fast
// line, the wall clock): a fax sent to the station's own number through the API is followed on
// the event stream, announced to a webhook, arrives, and its pages are fetched; scheduling,
// cancelling and the manager's refusals go through the same routes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.h"
#include "support/temp_dir.h"
#include "tools/casfax/http/security.h"

// Runs the casfax tool as a child process and talks to it over HTTP as a client would. SetUp
// starts a webhook receiver inside the test first, because its port goes on the child's command
// line. StartServe then learns the child's port from its log and the token from its spool, and
// Client needs both. Text from the event stream and from the webhook arrives on other threads and
// is gathered in two Inbox objects, on which the test waits. TearDown ends the child before it
// joins the stream's thread, which would otherwise go on reading.
extern char** environ;

namespace casfax::tool::http {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

using testing::ReadText;

// Collects what arrives, and wakes the test when `text` is among it.
class Inbox {
 public:
  // Runs on the thread of the stream or of the webhook receiver, while the test may be waiting in
  // WaitFor.
  void Add(const std::string& text) {
    const std::lock_guard lock(mutex_);
    text_ += text;
    arrived_.notify_all();
  }
  // Searches everything gathered so far, so text that came before the call is found at once, and
  // so is text split over two calls of Add. Nothing is consumed: the order in which a test waits
  // for two events need not be the order they came in. Returns false when the time runs out.
  bool WaitFor(const std::string& text, int seconds = 60) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(seconds),
                             [&] { return text_.find(text) != std::string::npos; });
  }
  // Returns a copy, so the caller can search it without the lock while more is being added.
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string text_;
};

class HttpServe : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef CASFAX_TOOL_PATH
    tool_ = CASFAX_TOOL_PATH;
#endif
    // The skip leaves SetUp before any thread or child is started, which is why TearDown checks
    // for each of them.
    if (tool_.empty()) GTEST_SKIP() << "the build has no casfax tool";
    spool_ = dir_.File("spool");
    // The webhook's receiver, in the test.
    hooks_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      // Read at each delivery and not in SetUp, because the serve that uses this spool is started
      // later.
      const std::string secret = ReadText(fs::path(spool_) / "webhook.secret");
      // The key is the first line without its newline. With no newline, find gives npos and substr
      // keeps the whole text.
      const std::string key = secret.substr(0, secret.find('\n'));
      // The signature is computed over the body as received, since parsing and writing the JSON
      // again could change its bytes.
      const bool signed_right =
          req.get_header_value("X-Casfax-Signature") == "sha256=" + HmacSha256Hex(key, req.body);
      // The result is written into the text for the test to search, as this handler runs on the
      // receiver's thread.
      hook_inbox_.Add(std::string(signed_right ? "signed " : "UNSIGNED ") + req.body + "\n");
      res.status = 204;
    });
    // Binding before the thread starts makes the port known by the time StartServe builds the
    // command line.
    hook_port_ = hooks_.bind_to_any_port("127.0.0.1");
    hook_thread_ = std::thread([this] { hooks_.listen_after_bind(); });
  }

  void TearDown() override {
    // A pid of 0 must not reach kill, which would signal the test's own process group.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stream_.joinable()) stream_.join();  // the serve's end ends it
    if (hook_thread_.joinable()) {
      // listen_after_bind returns only once the server is stopped, so the stop has to precede the
      // join.
      hooks_.stop();
      hook_thread_.join();
    }
  }

  void StartServe() {
    // Port 0 lets the system pick a free port for the API, so runs side by side do not collide.
    const std::vector<std::string> args = {
        tool_,         "--spool",   spool_,
        "--fast-line", "serve",     "--http",
        "127.0.0.1:0", "--webhook", "http://127.0.0.1:" + std::to_string(hook_port_) + "/hook"};
    log_ = dir_.File("serve.log");
    pid_ = testing::SpawnLogging(args, log_);
    ASSERT_NE(pid_, 0);
    // The serve says where it listens once it does.
    const std::regex listening("HTTP API on http://127\\.0\\.0\\.1:([0-9]+)/");
    // The match holds iterators into `log`, not copies. That is why `log` lives outside the loop
    // and is left alone between the successful search and the reading of match[1].
    std::smatch match;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string log;
    while (std::chrono::steady_clock::now() < deadline) {
      log = ReadText(log_);
      // The pattern ends with the slash after the port, so a line caught half written, such as one
      // ending in ":80", does not match and is read again on the next round.
      if (std::regex_search(log, match, listening)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(match.empty()) << log;
    port_ = std::stoi(match[1].str());
    token_ = ReadText(fs::path(spool_) / "http.token");
    // The newline that ends the file must go, as it cannot be part of a header's value. A file
    // without one makes erase throw, since npos lies past the end.
    token_.erase(token_.find('\n'));
  }

  // Each call makes a new client, so the thread that stays inside the event stream does not share
  // one with the test. The long read timeout lets a stream be quiet for up to a minute.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    client.set_default_headers({{"Authorization", "Bearer " + token_}});
    return client;
  }

  // Declared first and so destroyed last, after the members that use paths in it.
  testing::TempDir dir_;
  std::string tool_;
  std::string spool_;
  std::string log_;
  // Zero means there is no child to end: none was started, or the test has already reaped it.
  pid_t pid_ = 0;
  int port_ = 0;
  std::string token_;
  httplib::Server hooks_;
  int hook_port_ = 0;
  std::thread hook_thread_;
  Inbox hook_inbox_;
  Inbox events_;
  // Atomic because the test sets it while the stream's thread reads it.
  std::atomic<bool> stop_stream_{false};
  std::thread stream_;
};

TEST_F(HttpServe, AFaxSentThroughTheApiIsFollowedAnnouncedAndItsPagesFetched) {
  StartServe();
  // The token is kept private and never written to the log.
  struct stat info {};
  ASSERT_EQ(::stat((fs::path(spool_) / "http.token").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(log_).find(token_), std::string::npos);
  // The log does show the form of the header, only without the token's value.
  EXPECT_NE(ReadText(log_).find("Authorization: Bearer"), std::string::npos);

  Inbox& events = events_;
  // The thread and its inbox are members and not locals, so a failed ASSERT that leaves the test
  // early still has TearDown join the thread.
  stream_ = std::thread([this] {
    auto client = Client();
    client.Get("/api/events", [this](const char* data, std::size_t length) {
      events_.Add(std::string(data, length));
      // Returning false makes httplib drop the request. This is asked only when data arrives, so
      // the flag alone does not end a quiet stream.
      return !stop_stream_;
    });
  });
  // The first text of the stream shows that it is open. A fax sent before that could have events
  // the stream never sees.
  ASSERT_TRUE(events.WaitFor("retry:"));

  auto client = Client();
  // To the station's own number: the fax goes out and comes back in.
  const httplib::MultipartFormDataItems form = {
      {"file", "Hello from the API.\n", "hello.txt", "text/plain"},
      {"to", "5550100", "", ""},
      {"cover", "For the inbox", "", ""}};
  const auto sent = client.Post("/api/faxes", form);
  // A result without a response is false and must not be dereferenced, hence an ASSERT before each
  // use.
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 201) << sent->body;
  const Json made = Json::parse(sent->body);
  const int handle = made["faxes"][0]["handle"];
  EXPECT_EQ(made["faxes"][0]["pages"], 2);  // the cover page and the text

  ASSERT_TRUE(events.WaitFor("event: fax.received")) << events.text() << ReadText(log_);
  ASSERT_TRUE(events.WaitFor("event: fax.completed")) << events.text();
  EXPECT_NE(events.text().find("event: fax.page"), std::string::npos);
  EXPECT_NE(events.text().find("\"handle\":" + std::to_string(handle)), std::string::npos);
  // Webhooks travel apart from the event stream, so having seen the event there does not mean the
  // delivery has come.
  ASSERT_TRUE(hook_inbox_.WaitFor("\"event\":\"fax.received\"")) << hook_inbox_.text();
  ASSERT_TRUE(hook_inbox_.WaitFor("\"event\":\"fax.completed\"")) << hook_inbox_.text();
  EXPECT_EQ(hook_inbox_.text().find("UNSIGNED"), std::string::npos) << hook_inbox_.text();

  const auto sends = client.Get("/api/faxes?queue=log");
  ASSERT_TRUE(sends);
  const Json log = Json::parse(sends->body);
  ASSERT_EQ(log["total"], 1);
  EXPECT_EQ(log["faxes"][0]["status_text"], "completed");
  const auto detail = client.Get("/api/faxes/" + std::to_string(handle));
  ASSERT_TRUE(detail);
  const Json sent_fax = Json::parse(detail->body);
  EXPECT_EQ(sent_fax["session"]["completion"], 0);
  const auto cover = client.Get("/api/faxes/" + std::to_string(handle) + "/cover");
  ASSERT_TRUE(cover);
  EXPECT_NE(cover->body.find("For the inbox"), std::string::npos);

  const auto inbox = client.Get("/api/faxes?queue=received&status=unread");
  ASSERT_TRUE(inbox);
  const Json received = Json::parse(inbox->body);
  ASSERT_EQ(received["total"], 1) << inbox->body;
  // The arriving fax is a separate entry with its own handle, taken from the list and not from the
  // answer to the send.
  const std::string arrived = std::to_string(received["faxes"][0]["handle"].get<int>());
  EXPECT_EQ(received["faxes"][0]["pages"], 2);

  const auto pdf = client.Get("/api/faxes/" + arrived + "/pages");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200);
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_TRUE(pdf->body.starts_with("%PDF-"));
  const auto thumbnail =
      client.Get("/api/faxes/" + arrived + "/pages?format=png&page=2&thumbnail=160");
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->status, 200);
  // The escape ends after 89 because P is not a hexadecimal digit.
  EXPECT_TRUE(thumbnail->body.starts_with("\x89PNG"));
  const auto tiff = client.Get("/api/faxes/" + arrived + "/pages?format=tiff");
  ASSERT_TRUE(tiff);
  // TIFF files begin with II for little-endian or MM for big-endian. In the first the number 42
  // follows as '*', in the second a zero byte does, which would end the literal.
  EXPECT_TRUE(tiff->body.starts_with("II*") || tiff->body.starts_with("MM"));
  // Pages count from 1, so 3 is the first number beyond this fax of two pages.
  const auto third = client.Get("/api/faxes/" + arrived + "/pages?format=png&page=3");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 404);

  const auto read = client.Post("/api/faxes/" + arrived + "/read");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 204);
  const auto unread = client.Get("/api/faxes?queue=received&status=unread");
  ASSERT_TRUE(unread);
  EXPECT_EQ(Json::parse(unread->body)["total"], 0);

  stop_stream_ = true;
  kill(pid_, SIGTERM);  // ends the stream too
  stream_.join();
  int status = 0;
  waitpid(pid_, &status, 0);
  // The child is reaped, and its number may be given to another process, so TearDown must not
  // signal it.
  pid_ = 0;
  // A process killed by SIGTERM itself would make WIFEXITED false, so this requires that the serve
  // handles the signal and exits with 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(log_);
}

TEST_F(HttpServe, WaitingFaxesAreRescheduledAndCancelledAndRefusalsExplained) {
  StartServe();
  auto client = Client();
  // The distant date keeps the fax waiting, so the steps below find it still in the queue.
  const httplib::MultipartFormDataItems later = {{"file", "Later.\n", "later.txt", ""},
                                                 {"to", "5550123", "", ""},
                                                 {"when", "2099-01-01 10:00", "", ""}};
  const auto sent = client.Post("/api/faxes", later);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 201) << sent->body;
  const std::string handle =
      std::to_string(Json::parse(sent->body)["faxes"][0]["handle"].get<int>());
  const auto moved = client.Post("/api/faxes/" + handle + "/reschedule",
                                 R"({"when":"2098-06-01 09:30"})", "application/json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 204) << moved->body;
  const auto waiting = client.Get("/api/faxes/" + handle);
  ASSERT_TRUE(waiting);
  // The time was given without seconds and is told with them: 09:30 becomes 09:30:00.
  EXPECT_EQ(Json::parse(waiting->body)["when"], "2098-06-01 09:30:00");
  const auto no_pages = client.Get("/api/faxes/" + handle + "/pages");
  ASSERT_TRUE(no_pages);
  EXPECT_EQ(no_pages->status, 404);

  const struct {
    const char* what;
    httplib::MultipartFormDataItems form;
    int status;
  } refusals[] = {
      {"a time that has passed",
       {{"file", "x\n", "x.txt", ""},
        {"to", "5550123", "", ""},
        {"when", "2001-01-01 10:00", "", ""}},
       400},
      {"a time that is no time",
       {{"file", "x\n", "x.txt", ""}, {"to", "5550123", "", ""}, {"when", "soon", "", ""}},
       400},
      {"a number too long for the manager",
       {{"file", "x\n", "x.txt", ""}, {"to", std::string(60, '5'), "", ""}},
       400},
      {"a name too long for the manager",
       {{"file", "x\n", "x.txt", ""},
        {"to", "5550123", "", ""},
        {"to_name", std::string(40, 'n'), "", ""}},
       400},
  };
  for (const auto& refusal : refusals) {
    const auto answer = client.Post("/api/faxes", refusal.form);
    ASSERT_TRUE(answer) << refusal.what;
    // EXPECT lets the remaining cases run after a wrong status, and `what` tells which one it was.
    EXPECT_EQ(answer->status, refusal.status) << refusal.what << ": " << answer->body;
    EXPECT_TRUE(Json::parse(answer->body).contains("error")) << refusal.what;
  }

  const auto cancelled = client.Post("/api/faxes/" + handle + "/cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 204) << cancelled->body;
  const auto gone = client.Get("/api/faxes/" + handle);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  const auto again = client.Post("/api/faxes/" + handle + "/cancel");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
  const auto tasks = client.Get("/api/faxes?queue=tasks");
  ASSERT_TRUE(tasks);
  // Besides the cancelled fax this covers the four refused sends, none of which may have left a
  // task behind.
  EXPECT_EQ(Json::parse(tasks->body)["total"], 0) << tasks->body;
}

TEST_F(HttpServe, APreviewHasThePagesTheSendOfItsFormMakes) {
  StartServe();
  auto client = Client();
  std::string text;
  // Eighty lines are more than one page holds, so the text itself has a page break to preview.
  for (int line = 1; line <= 80; ++line)
    text += "Line " + std::to_string(line) + " of the notes.\n";
  // The form has no "to": a preview needs no recipient, and the send below adds one.
  httplib::MultipartFormDataItems form = {{"file", text, "notes.txt", "text/plain"},
                                          {"cover", "Two pages of notes follow", "", ""},
                                          {"resolution", "fine", "", ""}};
  const auto preview = client.Post("/api/preview?thumbnail=240", form);
  ASSERT_TRUE(preview);
  ASSERT_EQ(preview->status, 200) << preview->body;
  const Json pages = Json::parse(preview->body);
  ASSERT_EQ(pages["thumbnails"].size(), pages["pages"].get<std::size_t>());
  // Each a PNG 240 pixels wide: the width is the first field of its IHDR (bytes 16 to 19), and
  // bytes 18 to 20 (00 F0 00) are characters 24 to 27 of the base64.
  const std::string first = pages["thumbnails"][0];
  EXPECT_TRUE(first.starts_with("iVBORw0KGgo")) << first.substr(0, 16);  // "\x89PNG\r\n\x1a\n"
  // Base64 turns 3 bytes into 4 characters, so byte 18 starts at character 18 / 3 * 4 = 24. The
  // bits of 00 F0 00 split into 000000 001111 000000 000000, the values 0, 15, 0, 0, which are
  // written APAA.
  EXPECT_EQ(first.substr(24, 4), "APAA");

  const auto pdf = client.Post("/api/preview?format=pdf", form);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200);
  EXPECT_TRUE(pdf->body.starts_with("%PDF-"));

  // The same form sent (far ahead, so nothing is dialled) makes as many pages.
  form.push_back({"to", "5550123", "", ""});
  form.push_back({"when", "2099-01-01 10:00", "", ""});
  const auto sent = client.Post("/api/faxes", form);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 201) << sent->body;
  EXPECT_EQ(Json::parse(sent->body)["faxes"][0]["pages"], pages["pages"]);
  EXPECT_GE(pages["pages"], 3);  // the cover page and two of text

  // What a send would refuse, a preview refuses for the same reason.
  const auto long_cover =
      client.Post("/api/preview",
                  httplib::MultipartFormDataItems{{"file", "x\n", "x.txt", ""},
                                                  {"cover", std::string(40, '\n') + "x", "", ""}});
  ASSERT_TRUE(long_cover);
  EXPECT_EQ(long_cover->status, 400) << long_cover->body;
  // The content begins like a PDF, so it is the reading of it that has to fail.
  const auto broken = client.Post(
      "/api/preview", httplib::MultipartFormDataItems{{"file", "%PDF-1.4\nnot a PDF at all\n",
                                                       "broken.pdf", "application/pdf"}});
  ASSERT_TRUE(broken);
  // The division accepts any status from 400 to 499, as the test does not fix which one is given.
  EXPECT_EQ(broken->status / 100, 4) << broken->body;
  EXPECT_TRUE(Json::parse(broken->body).contains("error"));
}

}  // namespace
}  // namespace casfax::tool::http
