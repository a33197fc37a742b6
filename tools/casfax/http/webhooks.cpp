/*
 * Notify turns each event into a finished JSON body and queues it in pending_, and the one worker
 * thread running Work takes out whichever delivery is due first and posts it through Attempt.
 * mutex_ guards pending_, next_id_ and stopping_, and is released during the HTTP request, so
 * Notify does not wait for the network. A failed delivery goes back into the queue with a later
 * due time until its attempts run out.
 */
#include "tools/casfax/http/webhooks.h"

#include <httplib.h>

#include <algorithm>
#include <stdexcept>

#include "tools/casfax/http/security.h"

namespace casfax::tool::http {
namespace {

// Accepts bytes 0x21 to 0x7E only, so blanks, line breaks and non-ASCII bytes are refused. The
// cast keeps bytes above 0x7F from comparing as negative numbers.
bool Plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
}

}  // namespace

Webhooks::Webhooks(WebhookOptions options) : options_(std::move(options)) {
  const std::string& url = options_.url;
  const std::size_t scheme_end = url.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : url.substr(0, scheme_end);
  // Without "://" the scheme is empty and this throws, so scheme_end is a real position from here
  // on.
  if ((scheme != "http" && scheme != "https") || !Plain(url)) {
    throw std::invalid_argument("the webhook URL must be an http:// or https:// URL");
  }
  const std::size_t path_start = url.find('/', scheme_end + 3);
  const std::string authority =
      url.substr(scheme_end + 3,
                 path_start == std::string::npos ? std::string::npos : path_start - scheme_end - 3);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    throw std::invalid_argument("the webhook URL needs a host, and no user name in it");
  }
  origin_ = scheme + "://" + authority;
  path_ = path_start == std::string::npos ? "/" : url.substr(path_start);
  if (options_.secret.empty()) throw std::invalid_argument("the webhook needs a secret");
  if (options_.max_attempts == 0) options_.max_attempts = 1;
  // Started last, when nothing after it can throw and the fields Work reads are set.
  worker_ = std::thread([this] { Work(); });
}

Webhooks::~Webhooks() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void Webhooks::Notify(std::string_view event, int handle, const nlohmann::json& fax) {
  {
    const std::lock_guard lock(mutex_);
    Delivery delivery;
    delivery.id = std::to_string(next_id_++);
    delivery.event = std::string(event);
    // Serialised once, so every retry sends the same bytes and signature. Invalid UTF-8 is
    // replaced, where the default handler would throw.
    delivery.body = nlohmann::json{
        {"id", delivery.id},
        {"event", delivery.event},
        {"handle", handle},
        {"fax", fax}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    delivery.due = std::chrono::steady_clock::now();
    // The empty check keeps front() valid when the limit is 0.
    if (pending_.size() >= options_.queue_limit && !pending_.empty()) {
      Problem("webhook delivery " + pending_.front().id + " dropped: too many waiting");
      pending_.pop_front();
    }
    pending_.push_back(std::move(delivery));
  }
  wake_.notify_all();
}

void Webhooks::Work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      continue;
    }
    const auto earliest =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const Delivery& a, const Delivery& b) { return a.due < b.due; });
    if (earliest->due > std::chrono::steady_clock::now()) {
      // A wake-up for any reason goes back to the top, which looks again at stopping_ and at which
      // delivery is due first.
      wake_.wait_until(lock, earliest->due);
      continue;
    }
    // Taken out before unlocking, because a Notify during the attempt may change the deque and
    // invalidate the iterator.
    Delivery delivery = std::move(*earliest);
    pending_.erase(earliest);
    lock.unlock();
    const bool delivered = Attempt(delivery);
    lock.lock();
    if (delivered) continue;
    ++delivery.attempts;
    if (delivery.attempts >= options_.max_attempts) {
      Problem("webhook delivery " + delivery.id + " (" + delivery.event + ") given up after " +
              std::to_string(delivery.attempts) + " attempts");
      continue;
    }
    auto wait = options_.first_retry;
    // With first_retry at 1 s the waits are 1, 2, 4 s and so on. Doubling stops once the limit is
    // reached, and the min below trims any overshoot.
    for (unsigned i = 1; i < delivery.attempts && wait < options_.longest_retry; ++i) wait *= 2;
    wait = std::min(wait, options_.longest_retry);
    delivery.due = std::chrono::steady_clock::now() + wait;
    pending_.push_back(std::move(delivery));
  }
}

bool Webhooks::Attempt(const Delivery& delivery) {
  httplib::Client client(origin_);
  const auto seconds = static_cast<time_t>(options_.timeout.count());
  client.set_connection_timeout(seconds, 0);
  client.set_read_timeout(seconds, 0);
  client.set_write_timeout(seconds, 0);
  const httplib::Headers headers = {
      {"X-Casfax-Signature", "sha256=" + HmacSha256Hex(options_.secret, delivery.body)},
      {"X-Casfax-Event", delivery.event},
      {"X-Casfax-Delivery", delivery.id},
  };
  const httplib::Result result = client.Post(path_, headers, delivery.body, "application/json");
  // A result without a response is false, and a redirect counts as a failure like any other status
  // outside 2xx.
  if (result && result->status >= 200 && result->status < 300) return true;
  Problem(
      "webhook delivery " + delivery.id + " to " + origin_ + " failed (" +
      (result ? "status " + std::to_string(result->status) : httplib::to_string(result.error())) +
      "), attempt " + std::to_string(delivery.attempts + 1) + " of " +
      std::to_string(options_.max_attempts));
  return false;
}

// Notify and Work call this with mutex_ held, so the callback must not call Notify. Attempt calls
// it without the lock, so calls may come from two threads at once.
void Webhooks::Problem(const std::string& line) const {
  if (options_.problems) options_.problems(line);
}

}  // namespace casfax::tool::http
