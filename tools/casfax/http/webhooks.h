// Webhooks: a POST to a configured URL when a fax completes, fails or arrives, signed with an
// HMAC-SHA256 of its body under a configured secret, made by a worker thread of its own so the
// line never waits for it. A delivery that fails (no connection, no answer in time, a status
// other than 2xx) is made again with the same body, each wait twice the last, up to a limit.
#ifndef CASFAX_TOOLS_CASFAX_HTTP_WEBHOOKS_H_
#define CASFAX_TOOLS_CASFAX_HTTP_WEBHOOKS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

namespace casfax::tool::http {

struct WebhookOptions {
  std::string url;     // http://HOST[:PORT]/PATH or https://...
  std::string secret;  // the HMAC key; the receiver checks X-Casfax-Signature with it
  unsigned max_attempts = 8;
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds longest_retry{std::chrono::minutes(5)};
  std::chrono::seconds timeout{10};  // connecting, and each read and write of one attempt
  std::size_t queue_limit = 1000;    // deliveries waiting; beyond it the oldest is dropped
  // Hears a line for each failed attempt and each delivery given up (never the secret).
  std::function<void(const std::string&)> problems;
};

class Webhooks {
 public:
  // Throws std::invalid_argument when the URL is not an http or https URL, or the secret is
  // empty.
  explicit Webhooks(WebhookOptions options);
  // Ends the worker after the attempt in progress; deliveries still waiting are dropped.
  ~Webhooks();
  Webhooks(const Webhooks&) = delete;
  Webhooks& operator=(const Webhooks&) = delete;

  // Queues a delivery of {"id", "event", "handle", "fax"} and returns at once. `event` is
  // "fax.completed", "fax.failed" or "fax.received".
  void Notify(std::string_view event, int handle, const nlohmann::json& fax);

 private:
  struct Delivery {
    std::string id;
    std::string event;
    std::string body;
    unsigned attempts = 0;
    std::chrono::steady_clock::time_point due;
  };
  void Work();
  bool Attempt(const Delivery& delivery);
  void Problem(const std::string& line) const;

  WebhookOptions options_;
  std::string origin_;  // scheme://host[:port]
  std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Delivery> pending_;
  std::uint64_t next_id_ = 1;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_WEBHOOKS_H_
