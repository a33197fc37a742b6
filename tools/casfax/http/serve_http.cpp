/*
 * Turns serve's options into a running HTTP server and a webhook sender, and passes the line's
 * events to both. AddHttpOptions has the parser fill HttpServeOptions; the HttpSide constructor
 * then sets up the webhook first and the server second, either of which may be absent. Both
 * secrets come through LoadOrCreateToken. Publish tests the two pointers, so it may be called
 * whatever was asked for.
 */
#include "tools/casfax/http/serve_http.h"

#include <unistd.h>

#include <charconv>
#include <iostream>
#include <stdexcept>

#include "tools/casfax/formats.h"
#include "tools/casfax/http/manager_service.h"
#include "tools/casfax/http/security.h"
#include "tools/casfax/http/server.h"
#include "tools/casfax/http/webhooks.h"

namespace casfax::tool::http {
namespace {

namespace fs = std::filesystem;

void Say(const std::string& line) { std::cerr << "casfax serve: " << line << "\n" << std::flush; }

// "ADDRESS:PORT", "[IPv6]:PORT" or a port alone (on loopback).
std::pair<std::string, int> ParseListen(const std::string& text) {
  std::string address = "127.0.0.1";
  std::string port = text;
  if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
      address = address.substr(1, address.size() - 2);
    }
    if (address.empty()) address = "127.0.0.1";
  }
  int number = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first character that is no digit, so the test of end is what refuses
  // 80x. Port 0 is let through: the system then picks a free port, which server_->port() reports.
  if (error != std::errc{} || end != port.data() + port.size() || number < 0 || number > 65535) {
    throw UsageError("--http takes ADDRESS:PORT (a port from 0 to 65535), not '" + text + "'");
  }
  return {address, number};
}

// Turns the file's failure into a ToolError; `what` goes in front so that the user can tell which
// of the two secrets is meant.
TokenFile Secret(const fs::path& path, std::string_view what) {
  try {
    return LoadOrCreateToken(path);
  } catch (const std::runtime_error& error) {
    throw ToolError(std::string(what) + ": " + error.what());
  }
}

}  // namespace

void AddHttpOptions(CLI::App* serve, HttpServeOptions& options) {
  serve
      ->add_option("--http", options.listen,
                   "Answer the HTTP API on ADDRESS:PORT (loopback when "
                   "only a port is given)")
      ->type_name("ADDRESS:PORT");
  serve
      ->add_option("--http-token", options.token_file,
                   "The file of the API token, made (mode 0600) when missing (default: "
                   "http.token in the spool)")
      ->type_name("FILE");
  serve
      ->add_option("--cors-origin", options.cors_origin,
                   "The one web origin whose pages may call the API (default: none)")
      ->type_name("ORIGIN");
  serve
      ->add_option("--webhook", options.webhook,
                   "POST a signed JSON notice to URL when a fax is sent, fails or arrives")
      ->type_name("URL");
  serve
      ->add_option("--webhook-secret", options.webhook_secret_file,
                   "The file of the webhook's HMAC secret, made (mode 0600) when missing "
                   "(default: webhook.secret in the spool)")
      ->type_name("FILE");
}

HttpSide::HttpSide(Session& session, std::mutex& line, const HttpServeOptions& options) {
  const fs::path spool = session.manager().state_folder();
  if (options.webhook) {
    // Without a file option the secret lives in the manager's state folder, so later runs on the
    // same spool find the same one.
    const fs::path file = options.webhook_secret_file.value_or((spool / "webhook.secret").string());
    const TokenFile secret = Secret(file, "the webhook secret");
    if (secret.created) Say("a new webhook secret is in " + file.string() + " (mode 0600)");
    WebhookOptions hook;
    hook.url = *options.webhook;
    hook.secret = secret.token;
    hook.problems = Say;
    try {
      webhooks_ = std::make_unique<Webhooks>(hook);
    } catch (const std::invalid_argument& error) {
      throw UsageError(std::string("--webhook: ") + error.what());
    }
  }
  // Comes after the webhook's part, so --webhook works without --http; service_ and server_ then
  // stay null.
  if (!options.listen) return;
  const auto [address, port] = ParseListen(*options.listen);
  const fs::path file = options.token_file.value_or((spool / "http.token").string());
  const TokenFile token = Secret(file, "the API token");
  ServerOptions server;
  server.address = address;
  server.port = port;
  server.token = token.token;
  server.cors_origin = options.cors_origin;
  server.problems = Say;
  // The server keeps a reference to the service, so the service is made first. It is also declared
  // first in the class and is therefore destroyed after the server.
  service_ = std::make_unique<ManagerFaxService>(session, line);
  server_ = std::make_unique<HttpServer>(*service_, server);
  try {
    server_->Start();
  } catch (const std::runtime_error& error) {
    throw ToolError(error.what());
  }
  const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  const std::string url = "http://" + host + ":" + std::to_string(server_->port()) + "/";
  Say("HTTP API on " + url + " (token in " + file.string() + ")");
  if (token.created) {
    // The token itself is shown only on a terminal, never into a log.
    if (::isatty(STDERR_FILENO) == 1) Say("the new API token is " + token.token);
    Say("a new API token is in " + file.string() + " (mode 0600); send it as " +
        "'Authorization: Bearer TOKEN', e.g. curl -H \"Authorization: Bearer $(cat " +
        file.string() + ")\" " + url + "api/faxes");
  }
}

// The server is stopped before the members are destroyed, so no request is still using service_
// when that goes.
HttpSide::~HttpSide() {
  if (server_) server_->Stop();
}

void HttpSide::Publish(std::string_view kind, SHORT handle, const nlohmann::json& data) {
  if (server_) server_->Publish(kind, handle, data);
  // Progress events go to the event streams alone; the webhook gets just these three ends.
  if (webhooks_ && (kind == "fax.completed" || kind == "fax.failed" || kind == "fax.received")) {
    webhooks_->Notify(kind, handle, data);
  }
}

}  // namespace casfax::tool::http
