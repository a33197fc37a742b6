// The HTTP API of casfax serve. It answers on one address and port with a pool of threads; every
// request is checked before its body is read (its Host when bound to loopback, its token or the
// web page's session cookie with a CSRF token, its size) and then answered through one call of a
// FaxService. It also streams the line's progress to clients as Server-Sent Events.
//
// The server is built on cpp-httplib (Debian's libcpp-httplib-dev): a maintained library that
// brings the thread pool, per-read and per-write timeouts, a hook that runs before the body is
// read (where the token and size checks live), streamed multipart uploads and chunked responses
// for the event stream, which Boost.Beast would leave to this code to write on its own.
#ifndef CASFAX_TOOLS_CASFAX_HTTP_SERVER_H_
#define CASFAX_TOOLS_CASFAX_HTTP_SERVER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "casfax_protocol.h"
#include "tools/casfax/http/fax_service.h"

namespace casfax::tool::http {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;       // 0: a free port, which port() then tells
  std::string token;  // every route but the login needs it (or a session made with it)
  // The one origin whose pages may call the API from a browser (CORS); none: no CORS at all.
  std::optional<std::string> cors_origin;
  // Where the private folder for uploads is made; empty: $TMPDIR, else /tmp.
  std::filesystem::path upload_parent;
  std::uint64_t file_limit = protocol::kMaxFileBytes;  // one uploaded file, as the manager takes
  std::uint64_t fax_limit = protocol::kMaxFaxBytes;    // the files of one send together
  std::size_t max_files = 64;
  std::chrono::seconds io_timeout{10};         // a client that sends or takes nothing for this long
  std::size_t threads = 64;                    // a kept-alive connection holds one while it lasts
  std::size_t max_event_streams = 16;          // event streams at once; each holds a thread
  std::chrono::milliseconds keepalive{15000};  // a comment on an idle event stream this often
  // Hears a line for each request: method, path and status, never a header or a body.
  std::function<void(const std::string&)> log;
  // Hears a line for each request that failed inside the server or the fax service.
  std::function<void(const std::string&)> problems;
};

class HttpServer {
 public:
  HttpServer(FaxService& service, ServerOptions options);
  // Stops the server when it runs.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the address and serves on threads of its own. Throws std::runtime_error when the
  // address cannot be bound or the upload folder cannot be made.
  void Start();
  // Ends the event streams, stops taking requests, and waits for the ones in progress.
  void Stop();
  int port() const;

  // Sends an event to every event stream: `kind` is its SSE event name ("fax.queued",
  // "fax.dialling", "fax.page", "fax.redial", "fax.completed", "fax.failed", "fax.received").
  // Never blocks on a client.
  void Publish(std::string_view kind, int handle, const Json& data);

  struct Route {
    std::string_view method;
    std::string_view path;  // as the OpenAPI document writes it: /api/faxes/{handle}
    bool needs_token;
  };
  // Every route the server registers.
  static std::span<const Route> Routes();
  // The OpenAPI document of the /api/ routes (doc/openapi.json), served at /api/openapi.json.
  static std::string_view OpenApiDocument();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_SERVER_H_
