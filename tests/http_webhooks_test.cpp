// Webhooks against a small receiver in the test: the signature, the retries with the same body,
// giving up, and that a receiver that never answers holds up nobody but the worker.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/casfax/http/security.h"
#include "tools/casfax/http/webhooks.h"

namespace casfax::tool::http {
namespace {

using Json = nlohmann::json;

// Answers the first `failures` deliveries with 500 and the rest with 200; while `hold` is set, a
// delivery waits until the test releases it.
class Receiver {
 public:
  // What one POST carried. A header that was not sent is an empty string here.
  struct Delivery {
    std::string body;
    std::string signature;
    std::string event;
    std::string id;
  };

  explicit Receiver(int failures) : failures_(failures) {
    server_.Post("/hook", [this](const httplib::Request& req, httplib::Response& res) {
      // The lock is held for the whole handler except while it waits below, so deliveries are
      // recorded and counted one at a time.
      std::unique_lock lock(mutex_);
      // Recorded before the wait, so that WaitFor can see a delivery that is still being held.
      deliveries_.push_back({req.body, req.get_header_value("X-Casfax-Signature"),
                             req.get_header_value("X-Casfax-Event"),
                             req.get_header_value("X-Casfax-Delivery")});
      changed_.notify_all();
      // Passes at once when nothing is held. The bound keeps a forgotten Release from blocking the
      // server for good.
      changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !hold_; });
      // The count includes this delivery: with `failures` 2, the first and second get 500 and the
      // third gets 200.
      res.status = static_cast<int>(deliveries_.size()) <= failures_ ? 500 : 200;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Receiver() {
    // A handler still waiting on `hold_` would delay the end of the server's thread, and with it
    // the join.
    Release();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hook"; }

  // The deliveries once there are `count` of them (or what came within a generous bound).
  std::vector<Delivery> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // When the time runs out the list may be shorter than `count`, so callers check its size
    // before they index it.
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return deliveries_.size() >= count; });
    return deliveries_;
  }
  // Has to come before the Notify whose delivery is to be held, as a handler that finds `hold_`
  // false answers at once.
  void Hold() {
    const std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void Release() {
    {
      // The inner block gives up the lock before the notification, so a woken handler can take it
      // straight away.
      const std::lock_guard lock(mutex_);
      hold_ = false;
    }
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  const int failures_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> deliveries_;
  bool hold_ = false;
};

WebhookOptions Options(const std::string& url, std::vector<std::string>* problems,
                       std::mutex* problems_mutex) {
  WebhookOptions options;
  options.url = url;
  options.secret = "s3cret";
  // Waits of milliseconds let all four attempts pass quickly.
  options.first_retry = std::chrono::milliseconds(5);
  options.longest_retry = std::chrono::milliseconds(40);
  options.max_attempts = 4;
  // The lines may come from the worker's thread while the test has the same vector, hence the
  // mutex. Only pointers are captured, so both must outlive the Webhooks, and the tests declare
  // them before it.
  options.problems = [problems, problems_mutex](const std::string& line) {
    const std::lock_guard lock(*problems_mutex);
    problems->push_back(line);
  };
  return options;
}

TEST(HttpWebhooks, ADeliveryIsSignedAndRetriedWithTheSameBody) {
  Receiver receiver(2);
  std::vector<std::string> problems;
  std::mutex problems_mutex;
  {
    // The block destroys the Webhooks before the problems are counted below.
    Webhooks hooks(Options(receiver.url(), &problems, &problems_mutex));
    hooks.Notify("fax.completed", 12, {{"number", "5550101"}, {"pages", 3}});
    const auto deliveries = receiver.WaitFor(3);
    ASSERT_EQ(deliveries.size(), 3u);
    for (const auto& delivery : deliveries) {
      EXPECT_EQ(delivery.body, deliveries[0].body);
      EXPECT_EQ(delivery.signature, "sha256=" + HmacSha256Hex("s3cret", delivery.body));
      EXPECT_EQ(delivery.event, "fax.completed");
      // A retry keeps the id of the first attempt, by which a receiver can tell it from a new
      // event.
      EXPECT_EQ(delivery.id, deliveries[0].id);
    }
    const Json body = Json::parse(deliveries[0].body);
    EXPECT_EQ(body["event"], "fax.completed");
    EXPECT_EQ(body["handle"], 12);
    EXPECT_EQ(body["fax"]["pages"], 3);
    EXPECT_EQ(body["id"], deliveries[0].id);
  }
  const std::lock_guard lock(problems_mutex);
  ASSERT_EQ(problems.size(), 2u);  // the two failed attempts, none given up
  EXPECT_NE(problems[0].find("status 500"), std::string::npos);
  for (const std::string& line : problems) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

TEST(HttpWebhooks, ADeliveryIsGivenUpAfterItsAttempts) {
  // Far more failures than the four attempts allowed, so each attempt is answered with 500.
  Receiver receiver(1000);
  std::vector<std::string> problems;
  std::mutex problems_mutex;
  {
    Webhooks hooks(Options(receiver.url(), &problems, &problems_mutex));
    hooks.Notify("fax.failed", 3, Json::object());
    EXPECT_EQ(receiver.WaitFor(4).size(), 4u);
  }
  // Asked again after the Webhooks is gone. WaitFor returns everything received, so a further
  // attempt would make the size 5.
  EXPECT_EQ(receiver.WaitFor(4).size(), 4u);  // no fifth attempt
  const std::lock_guard lock(problems_mutex);
  // back() on an empty vector is undefined, so this has to stop the test.
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems.back().find("given up after 4 attempts"), std::string::npos);
}

TEST(HttpWebhooks, AStalledReceiverDoesNotHoldUpTheCaller) {
  Receiver receiver(0);
  receiver.Hold();
  std::vector<std::string> problems;
  std::mutex problems_mutex;
  Webhooks hooks(Options(receiver.url(), &problems, &problems_mutex));
  hooks.Notify("fax.received", 1, Json::object());
  ASSERT_EQ(receiver.WaitFor(1).size(), 1u);  // the worker is inside the first delivery
  // These return while the receiver still holds the first: the caller never waits for it.
  hooks.Notify("fax.received", 2, Json::object());
  hooks.Notify("fax.received", 3, Json::object());
  receiver.Release();
  const auto deliveries = receiver.WaitFor(3);
  ASSERT_EQ(deliveries.size(), 3u);
  // Deliveries arrive in the order of the Notify calls, so the third one carries handle 3.
  EXPECT_EQ(Json::parse(deliveries[2].body)["handle"], 3);
}

TEST(HttpWebhooks, RefusesUrlsItCannotPostTo) {
  // In turn: no URL, another scheme, no host, a user and password, a space in the host, and a
  // file.
  for (const char* url : {"", "ftp://host/x", "http://", "http://user:pw@host/x", "http://h /x",
                          "file:///etc/passwd"}) {
    WebhookOptions options;
    options.url = url;
    options.secret = "s";
    // The braces matter: with parentheses the statement would declare a variable named `options`
    // instead of constructing from it.
    EXPECT_THROW(Webhooks{options}, std::invalid_argument) << url;
  }
  WebhookOptions unsigned_hook;
  // The URL is a good one, so the secret left unset is what the constructor refuses.
  unsigned_hook.url = "http://127.0.0.1:9/hook";
  EXPECT_THROW(Webhooks{unsigned_hook}, std::invalid_argument);
}

}  // namespace
}  // namespace casfax::tool::http
