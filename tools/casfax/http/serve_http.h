// casfax serve's HTTP side: the API server over the manager and the webhooks, started from
// serve's options, and the line's changes handed to them.
#ifndef CASFAX_TOOLS_CASFAX_HTTP_SERVE_HTTP_H_
#define CASFAX_TOOLS_CASFAX_HTTP_SERVE_HTTP_H_

#include <CLI/CLI.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tools/casfax/session.h"

namespace casfax::tool::http {

class HttpServer;
class ManagerFaxService;
class Webhooks;

struct HttpServeOptions {
  std::optional<std::string> listen;      // ADDRESS:PORT; none: no HTTP API
  std::optional<std::string> token_file;  // none: http.token in the spool
  std::optional<std::string> cors_origin;
  std::optional<std::string> webhook;              // URL
  std::optional<std::string> webhook_secret_file;  // none: webhook.secret in the spool
};

// --http, --http-token, --cors-origin, --webhook, --webhook-secret.
void AddHttpOptions(CLI::App* serve, HttpServeOptions& options);

class HttpSide {
 public:
  // Starts what the options ask for: nothing without --http and --webhook. `line` is the lock
  // serve holds while it uses the FAX... functions. Throws UsageError for a bad option and
  // ToolError when the server cannot start. Tells the user on standard error where it listens and
  // where its token is.
  HttpSide(Session& session, std::mutex& line, const HttpServeOptions& options);
  ~HttpSide();
  HttpSide(const HttpSide&) = delete;
  HttpSide& operator=(const HttpSide&) = delete;

  // A change of the line ("fax.queued", "fax.dialling", "fax.page", "fax.redial") or an end
  // ("fax.completed", "fax.failed", "fax.received"): to the event streams, and ends to the
  // webhook. Never waits for a client.
  void Publish(std::string_view kind, SHORT handle, const nlohmann::json& data);

 private:
  std::unique_ptr<ManagerFaxService> service_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<Webhooks> webhooks_;
};

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_SERVE_HTTP_H_
