// The HTTP API as a client meets it, over a fake fax service that records what reached it: every
// route's security table, handles and bodies that are refused, uploads and their limits, the web
// page's login with its CSRF token, CORS, timeouts, the event stream and the OpenAPI document.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "tools/casfax/http/server.h"

namespace casfax::tool::http {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'k');
const std::string kPdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";

// Answers every call with what the test set, and keeps what it was asked.
class FakeService : public FaxService {
 public:
  std::vector<std::string> calls;
  std::vector<SendRequest> sends;
  std::vector<bool> files_existed;  // whether each send's files were there during the call
  std::optional<Refusal> refusal;   // answers every call when set

  SendResult Send(const SendRequest& request) override {
    calls.push_back("send");
    sends.push_back(request);
    bool there = true;
    for (const Upload& file : request.files) there = there && fs::is_regular_file(file.path);
    files_existed.push_back(there);
    return Made(request.numbers);
  }
  Answer<FaxList> List(const ListQuery& query) override {
    calls.push_back("list");
    if (refusal) return *refusal;
    FaxList list;
    list.total = 1;
    list.faxes.push_back({{"handle", 5}, {"number", "5550101"}, {"offset", query.offset}});
    return list;
  }
  Answer<Json> Detail(int handle) override { return Or("detail", Json{{"handle", handle}}); }
  Answer<std::string> CoverText(int) override { return Or("cover", std::string("Hello")); }
  Answer<PageFile> Pages(int, const PageRequest& request) override {
    page_requests.push_back(request);
    return Or("pages", PageFile{"application/pdf", kPdf});
  }
  Answer<Done> Cancel(int) override { return Or("cancel", Done{}); }
  Answer<Done> Delete(int) override { return Or("delete", Done{}); }
  Answer<Done> Reschedule(int, const std::string& when) override {
    return Or("reschedule " + when, Done{});
  }
  SendResult Resend(int, const std::vector<std::string>& numbers) override {
    calls.push_back("resend");
    return Made(numbers.empty() ? std::vector<std::string>{"5550101"} : numbers);
  }
  Answer<Done> MarkRead(int) override { return Or("read", Done{}); }
  Answer<PreviewPages> Preview(const PreviewRequest& request) override {
    previews.push_back(request);
    bool there = true;
    for (const Upload& file : request.files) there = there && fs::is_regular_file(file.path);
    files_existed.push_back(there);
    if (request.format == PageFormat::kPdf) {
      return Or("preview", PreviewPages{2, {{"application/pdf", kPdf}}});
    }
    return Or("preview", PreviewPages{2, {{"image/png", "page one"}, {"image/png", "page 2"}}});
  }

  std::vector<PageRequest> page_requests;
  std::vector<PreviewRequest> previews;

 private:
  template <typename T>
  Answer<T> Or(const std::string& call, T value) {
    calls.push_back(call);
    if (refusal) return *refusal;
    return value;
  }
  SendResult Made(const std::vector<std::string>& numbers) {
    SendResult result;
    if (refusal) {
      result.refusal = refusal;
      return result;
    }
    int handle = 10;
    for (const std::string& number : numbers) result.faxes.push_back({handle++, number, 2});
    return result;
  }
};

class HttpApi : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options = {}) {
    options.token = kToken;
    options.upload_parent = dir_.path();
    options.log = [this](const std::string& line) {
      const std::lock_guard lock(log_mutex_);
      log_ += line + "\n";
    };
    server_ = std::make_unique<HttpServer>(service_, options);
    server_->Start();
  }
  void SetUp() override { StartServer(); }

  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(30, 0);
    return client;
  }
  httplib::Headers Bearer(const std::string& token = kToken) const {
    return {{"Authorization", "Bearer " + token}};
  }
  std::string Log() {
    const std::lock_guard lock(log_mutex_);
    return log_;
  }

  // Sends raw bytes and returns what comes back until the server closes (bounded by `seconds`).
  std::string Raw(const std::string& bytes, int seconds = 30) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 1000) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
  }
  std::string HostHeader() const { return "Host: 127.0.0.1:" + std::to_string(server_->port()); }

  // The server goes first: its threads use the log, the fake and the folder until it stops.
  testing::TempDir dir_;
  FakeService service_;
  std::mutex log_mutex_;
  std::string log_;
  std::unique_ptr<HttpServer> server_;
};

// A route with its parameters filled in, as a request would name it.
std::string Concrete(std::string_view path, const std::string& handle = "5") {
  std::string text(path);
  if (const auto at = text.find("{handle}"); at != std::string::npos) {
    text.replace(at, 8, handle);
  }
  return text;
}

httplib::Result Request(httplib::Client& client, std::string_view method, const std::string& path,
                        const httplib::Headers& headers, const std::string& body = "{}",
                        const std::string& type = "application/json") {
  if (method == "GET") return client.Get(path, headers);
  if (method == "DELETE") return client.Delete(path, headers);
  return client.Post(path, headers, body, type);
}

TEST_F(HttpApi, EveryRouteRefusesRequestsWithoutTheRightTokenOrHost) {
  auto client = Client();
  for (const auto& route : HttpServer::Routes()) {
    const std::string path = Concrete(route.path);
    SCOPED_TRACE(std::string(route.method) + " " + path);
    if (route.path == "/api/login") {
      // The login takes the token in its body: a wrong one is refused like a missing one.
      const auto wrong = Request(client, route.method, path, {}, R"({"token":"nope"})");
      ASSERT_TRUE(wrong);
      EXPECT_EQ(wrong->status, 401);
      continue;
    }
    if (!route.needs_token) {
      // The page's files are the same for anyone, on the server's own host name only.
      const auto page = client.Get(path);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 200);
      EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"),
                std::string::npos);
      const auto rebound = client.Get(path, {{"Host", "evil.example"}});
      ASSERT_TRUE(rebound);
      EXPECT_EQ(rebound->status, 403);
      continue;
    }
    const struct {
      const char* what;
      httplib::Headers headers;
      int status;
    } cases[] = {
        {"no token", {}, 401},
        {"wrong token", Bearer(std::string(64, 'x')), 401},
        {"the token's prefix", Bearer(kToken.substr(0, 32)), 401},
        {"not a bearer token", {{"Authorization", "Basic " + kToken}}, 401},
        {"a made-up session", {{"Cookie", "casfax_session=" + kToken}}, 401},
        {"a rebound host name",
         {{"Authorization", "Bearer " + kToken}, {"Host", "evil.example"}},
         403},
    };
    for (const auto& c : cases) {
      const auto result = Request(client, route.method, path, c.headers);
      ASSERT_TRUE(result) << c.what;
      EXPECT_EQ(result->status, c.status) << c.what;
      EXPECT_EQ(result->body.find("5550101"), std::string::npos) << c.what;
      EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "") << c.what;
    }
  }
  // Unknown routes give nothing away either: without the token they are refused the same way.
  const auto unknown = client.Get("/api/secret-route");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 401);
  EXPECT_TRUE(service_.calls.empty());
  EXPECT_EQ(Log().find(kToken), std::string::npos);
}

TEST_F(HttpApi, EveryRouteAnswersWithTheToken) {
  auto client = Client();
  for (const auto& route : HttpServer::Routes()) {
    const std::string path = Concrete(route.path);
    SCOPED_TRACE(std::string(route.method) + " " + path);
    if (route.path == "/api/events") continue;  // a stream: its own test below
    const auto result = [&] {
      if (route.path == "/api/login") {
        return Request(client, route.method, path, {}, Json{{"token", kToken}}.dump());
      }
      if (route.method == "POST" && (route.path == "/api/faxes" || route.path == "/api/preview")) {
        const httplib::MultipartFormDataItems form = {{"file", kPdf, "a.pdf", "application/pdf"},
                                                      {"to", "5550101", "", ""}};
        return client.Post(path, Bearer(), form);
      }
      if (route.path.ends_with("/reschedule")) {
        return Request(client, route.method, path, Bearer(), R"({"when":"2030-01-01 10:00:00"})");
      }
      return Request(client, route.method, path, Bearer());
    }();
    ASSERT_TRUE(result);
    // The session route answers a session only; the token's request has none.
    EXPECT_EQ(result->status / 100 == 2, route.path != "/api/session") << result->body;
  }
  // A route the token reaches but the server has not.
  const auto unknown = client.Get("/api/secret-route", Bearer());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(HttpApi, BadHandlesAreRefusedBeforeTheService) {
  auto client = Client();
  for (const char* handle :
       {"0", "32768", "-1", "7FFF", "0x10", "1e3", "%2e%2e", "..", "5%2f6", "123456", "%00"}) {
    for (const auto& route : HttpServer::Routes()) {
      if (route.path.find("{handle}") == std::string_view::npos) continue;
      const std::string path = Concrete(route.path, handle);
      const auto result = Request(client, route.method, path, Bearer());
      ASSERT_TRUE(result) << path;
      EXPECT_TRUE(result->status == 400 || result->status == 404) << path << " " << result->status;
    }
  }
  EXPECT_TRUE(service_.calls.empty());
}

TEST_F(HttpApi, BadParametersAndBodiesAreRefused) {
  auto client = Client();
  const struct {
    std::string method;
    std::string path;
    std::string body;
    std::string type;
    int status;
  } cases[] = {
      {"GET", "/api/faxes?queue=everything", "", "", 400},
      {"GET", "/api/faxes?limit=0", "", "", 400},
      {"GET", "/api/faxes?limit=1001", "", "", 400},
      {"GET", "/api/faxes?offset=-1", "", "", 400},
      {"GET", "/api/faxes?sort=name", "", "", 400},
      {"GET", "/api/faxes/5?extra=1", "", "", 400},
      {"GET", "/api/faxes/5/pages?format=gif", "", "", 400},
      {"GET", "/api/faxes/5/pages?page=0", "", "", 400},
      {"GET", "/api/faxes/5/pages?format=pdf&thumbnail=100", "", "", 400},
      {"GET", "/api/faxes/5/pages?format=png&thumbnail=100000", "", "", 400},
      {"POST", "/api/faxes/5/reschedule", "{}", "application/json", 400},
      {"POST", "/api/faxes/5/reschedule", R"({"when":7})", "application/json", 400},
      {"POST", "/api/faxes/5/reschedule", "not json", "application/json", 400},
      {"POST", "/api/faxes/5/reschedule", R"({"when":"x"})", "text/plain", 415},
      {"POST", "/api/faxes/5/resend", R"({"to":"5550101"})", "application/json", 400},
      {"POST", "/api/faxes/5/resend", R"({"to":[1]})", "application/json", 400},
      {"POST", "/api/faxes/5/cancel", "[]", "application/json", 400},
      {"POST", "/api/faxes", R"({"to":["1"]})", "application/json", 415},
      {"POST", "/api/preview", R"({"to":["1"]})", "application/json", 415},
      {"POST", "/api/preview?format=tiff", "", "multipart/form-data; boundary=x", 400},
      {"POST", "/api/preview?format=pdf&thumbnail=100", "", "multipart/form-data; boundary=x", 400},
      {"POST", "/api/preview?thumbnail=8", "", "multipart/form-data; boundary=x", 400},
      {"POST", "/api/preview?page=1", "", "multipart/form-data; boundary=x", 400},
  };
  for (const auto& c : cases) {
    const auto result = Request(client, c.method, c.path, Bearer(), c.body, c.type);
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_TRUE(Json::parse(result->body, nullptr, false).contains("error")) << c.path;
  }
  EXPECT_TRUE(service_.calls.empty());
}

TEST_F(HttpApi, ASendHandsTheServiceItsFilesAndFieldsAndNamesTheFaxesMade) {
  auto client = Client();
  const httplib::MultipartFormDataItems form = {
      {"file", kPdf, "../../etc/passwd", "application/octet-stream"},
      {"file", "Hello, fax.\n", "note", "text/plain"},
      {"to", "5550101, 5550102", "", ""},
      {"to", "5550103", "", ""},
      {"cover", "Please call back", "", ""},
      {"to_name", "Ann", "", ""},
      {"resolution", "fine", "", ""},
      {"text_size", "wide", "", ""},
      {"when", "2030-01-01 10:00:00", "", ""},
      {"max_dials", "4", "", ""},
      {"redial_wait", "120", "", ""},
  };
  const auto result = client.Post("/api/faxes", Bearer(), form);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->status, 201) << result->body;
  const Json answer = Json::parse(result->body);
  ASSERT_EQ(answer["faxes"].size(), 3u);
  EXPECT_EQ(answer["faxes"][2]["number"], "5550103");
  EXPECT_EQ(answer["faxes"][0]["pages"], 2);

  ASSERT_EQ(service_.sends.size(), 1u);
  const SendRequest& send = service_.sends[0];
  EXPECT_TRUE(service_.files_existed[0]);
  ASSERT_EQ(send.files.size(), 2u);
  // The server's own names, by the bytes' kind; the client's name is only kept for messages.
  EXPECT_EQ(send.files[0].path.extension(), ".pdf");
  EXPECT_EQ(send.files[1].path.extension(), ".txt");
  EXPECT_EQ(send.files[0].name, "../../etc/passwd");
  for (const Upload& file : send.files) {
    EXPECT_EQ(file.path.parent_path().parent_path().parent_path(), dir_.path());
    EXPECT_FALSE(fs::exists(file.path));  // removed once the send was made
  }
  EXPECT_EQ(send.numbers, (std::vector<std::string>{"5550101", "5550102", "5550103"}));
  EXPECT_EQ(send.cover_text, "Please call back");
  EXPECT_EQ(send.to_name, "Ann");
  EXPECT_TRUE(send.fine);
  EXPECT_TRUE(send.wide);
  EXPECT_EQ(send.when, "2030-01-01 10:00:00");
  EXPECT_EQ(send.max_dials, 4u);
  EXPECT_EQ(send.redial_wait_seconds, 120);
  EXPECT_FALSE(send.max_tries);
}

TEST_F(HttpApi, APreviewRendersASendsFormWithoutNumbersAndAnswersItsPages) {
  auto client = Client();
  const httplib::MultipartFormDataItems form = {
      {"file", kPdf, "report.pdf", "application/pdf"},
      {"cover", "Please call back", "", ""},
      {"to_name", "Ann", "", ""},
      {"resolution", "fine", "", ""},
      {"text_size", "wide", "", ""},
  };
  const auto pngs = client.Post("/api/preview?thumbnail=240", Bearer(), form);
  ASSERT_TRUE(pngs);
  ASSERT_EQ(pngs->status, 200) << pngs->body;
  const Json answer = Json::parse(pngs->body);
  EXPECT_EQ(answer["pages"], 2);
  EXPECT_EQ(answer["width"], 240);
  EXPECT_EQ(answer["media_type"], "image/png");
  // Base64 of each page's bytes, padded: "page one" and "page 2".
  EXPECT_EQ(answer["thumbnails"], (Json{"cGFnZSBvbmU=", "cGFnZSAy"}));
  ASSERT_EQ(service_.previews.size(), 1u);
  const PreviewRequest& preview = service_.previews[0];
  EXPECT_TRUE(service_.files_existed[0]);
  ASSERT_EQ(preview.files.size(), 1u);
  EXPECT_EQ(preview.files[0].path.extension(), ".pdf");
  EXPECT_FALSE(fs::exists(preview.files[0].path));
  EXPECT_EQ(preview.cover_text, "Please call back");
  EXPECT_TRUE(preview.fine);
  EXPECT_TRUE(preview.wide);
  EXPECT_EQ(preview.format, PageFormat::kPng);
  EXPECT_EQ(preview.thumbnail_width, 240);

  const auto pdf = client.Post("/api/preview?format=pdf", Bearer(), form);
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200);
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf->body, kPdf);
  EXPECT_EQ(service_.previews.at(1).format, PageFormat::kPdf);

  // The form's checks are the send's: a preview without a document is refused, and the
  // manager's refusal of one comes back in its words.
  const auto empty = client.Post("/api/preview", Bearer(),
                                 httplib::MultipartFormDataItems{{"cover", "x", "", ""}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 400);
  service_.refusal = Refusal{RefusalKind::kUnsupported, "no fax pages can be made", {}};
  const auto refused = client.Post("/api/preview", Bearer(), form);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  EXPECT_EQ(Json::parse(refused->body)["error"], "no fax pages can be made");
}

TEST_F(HttpApi, BadSendsAreRefusedWithTheirReason) {
  auto client = Client();
  using Items = httplib::MultipartFormDataItems;
  const struct {
    const char* what;
    Items form;
    int status;
  } cases[] = {
      {"no file", {{"to", "5550101", "", ""}}, 400},
      {"no number", {{"file", kPdf, "a.pdf", ""}}, 400},
      {"an empty file", {{"file", "", "a.pdf", ""}, {"to", "1", "", ""}}, 400},
      {"no document",
       {{"file", std::string("\x00\x01\x02\x03\x00\xff", 6), "a.pdf", ""}, {"to", "1", "", ""}},
       415},
      {"an unknown field",
       {{"file", kPdf, "a.pdf", ""}, {"to", "1", "", ""}, {"tos", "", "", ""}},
       400},
      {"a file in another field", {{"doc", kPdf, "a.pdf", ""}, {"to", "1", "", ""}}, 400},
      {"a bad resolution",
       {{"file", kPdf, "a.pdf", ""}, {"to", "1", "", ""}, {"resolution", "high", "", ""}},
       400},
      {"a bad count",
       {{"file", kPdf, "a.pdf", ""}, {"to", "1", "", ""}, {"max_dials", "-2", "", ""}},
       400},
      {"a long field",
       {{"file", kPdf, "a.pdf", ""},
        {"to", "1", "", ""},
        {"cover", std::string(9000, 'c'), "", ""}},
       400},
      {"a number with a control character",
       {{"file", kPdf, "a.pdf", ""}, {"to", "555\n0101", "", ""}},
       400},
  };
  for (const auto& c : cases) {
    const auto result = client.Post("/api/faxes", Bearer(), c.form);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->status, c.status) << c.what << ": " << result->body;
    EXPECT_TRUE(Json::parse(result->body, nullptr, false).contains("error")) << c.what;
  }
  EXPECT_TRUE(service_.calls.empty());
}

TEST_F(HttpApi, RefusalsCarryTheirStatusAndCasCode) {
  auto client = Client();
  const struct {
    RefusalKind kind;
    int status;
  } cases[] = {
      {RefusalKind::kBadRequest, 400},  {RefusalKind::kNotFound, 404},
      {RefusalKind::kConflict, 409},    {RefusalKind::kTooLarge, 413},
      {RefusalKind::kUnsupported, 415}, {RefusalKind::kRefused, 422},
      {RefusalKind::kUnavailable, 503},
  };
  for (const auto& c : cases) {
    service_.refusal = Refusal{c.kind, "too many dialling retries", 0x0285};
    const httplib::MultipartFormDataItems form = {{"file", kPdf, "a.pdf", ""},
                                                  {"to", "5550101", "", ""}};
    const auto sent = client.Post("/api/faxes", Bearer(), form);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, c.status);
    const Json answer = Json::parse(sent->body);
    EXPECT_EQ(answer["error"], "too many dialling retries");
    EXPECT_EQ(answer["cas_code"], 0x0285);
    EXPECT_EQ(answer["cas_error"], "0285h");
    EXPECT_TRUE(answer["faxes"].empty());

    const auto cancelled = client.Post("/api/faxes/5/cancel", Bearer(), "", "application/json");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, c.status);
  }
}

TEST_F(HttpApi, ListsPagesAndCoversComeFromTheService) {
  auto client = Client();
  const auto list = client.Get("/api/faxes?queue=received&offset=3&limit=10", Bearer());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200);
  const Json rows = Json::parse(list->body);
  EXPECT_EQ(rows["queue"], "received");
  EXPECT_EQ(rows["total"], 1);
  EXPECT_EQ(rows["limit"], 10);
  EXPECT_EQ(rows["faxes"][0]["offset"], 3);

  const auto pages = client.Get("/api/faxes/5/pages?format=png&page=2&thumbnail=200", Bearer());
  ASSERT_TRUE(pages);
  EXPECT_EQ(pages->status, 200);
  EXPECT_EQ(pages->body, kPdf);
  EXPECT_EQ(pages->get_header_value("Content-Disposition"),
            "inline; filename=\"fax-5-page-2.png\"");
  ASSERT_EQ(service_.page_requests.size(), 1u);
  EXPECT_EQ(service_.page_requests[0].format, PageFormat::kPng);
  EXPECT_EQ(service_.page_requests[0].page, 2);
  EXPECT_EQ(service_.page_requests[0].thumbnail_width, 200);

  const auto cover = client.Get("/api/faxes/5/cover", Bearer());
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->body, "Hello");
  EXPECT_EQ(cover->get_header_value("X-Content-Type-Options"), "nosniff");
}

TEST_F(HttpApi, APostWithoutContentLengthHasNoBody) {
  // As `curl -X POST` sends it: no Content-Length, no body.
  const std::string answer =
      Raw("POST /api/faxes/5/read HTTP/1.1\r\n" + HostHeader() + "\r\nAuthorization: Bearer " +
          kToken + "\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
  EXPECT_EQ(service_.calls, std::vector<std::string>{"read"});
}

TEST_F(HttpApi, UploadsOverTheLimitAre413BeforeTheBodyIsRead) {
  server_->Stop();
  ServerOptions options;
  options.file_limit = 4096;
  options.fax_limit = 8192;
  StartServer(options);
  // A Content-Length far over the limit and no body sent: the answer comes at once.
  const std::string headers = "POST /api/faxes HTTP/1.1\r\n" + HostHeader() +
                              "\r\nAuthorization: Bearer " + kToken +
                              "\r\nContent-Type: multipart/form-data; boundary=x\r\n"
                              "Content-Length: 100000000000\r\n\r\n";
  const std::string answer = Raw(headers);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
  EXPECT_NE(answer.find("at most 8 KiB"), std::string::npos) << answer;
  // A client that waits for "100 Continue" is refused instead, and never sends its body.
  const std::string waiting =
      Raw("POST /api/faxes HTTP/1.1\r\n" + HostHeader() + "\r\nAuthorization: Bearer " + kToken +
          "\r\nExpect: 100-continue\r\nContent-Length: 100000000\r\n\r\n");
  EXPECT_TRUE(waiting.starts_with("HTTP/1.1 413")) << waiting;
  // The same before the token is known: 401, not a hint about the limit.
  const std::string anonymous = Raw("POST /api/faxes HTTP/1.1\r\n" + HostHeader() +
                                    "\r\nContent-Length: 100000000000\r\n\r\n");
  EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401")) << anonymous;

  // One file over the limit within a body the whole of which is allowed.
  auto client = Client();
  const httplib::MultipartFormDataItems big = {{"file", std::string(5000, 'a'), "a.txt", ""},
                                               {"to", "5550101", "", ""}};
  const auto file = client.Post("/api/faxes", Bearer(), big);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 413);
  // Files each within the limit that are too many bytes together.
  const httplib::MultipartFormDataItems many = {{"file", std::string(3000, 'a'), "a.txt", ""},
                                                {"file", std::string(3000, 'b'), "b.txt", ""},
                                                {"file", std::string(3000, 'c'), "c.txt", ""},
                                                {"to", "5550101", "", ""}};
  const auto total = client.Post("/api/faxes", Bearer(), many);
  ASSERT_TRUE(total);
  EXPECT_EQ(total->status, 413);
  // A preview takes the same documents, within the same limits.
  const auto preview = client.Post("/api/preview", Bearer(), big);
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->status, 413);
  const std::string previewed =
      Raw("POST /api/preview HTTP/1.1\r\n" + HostHeader() + "\r\nAuthorization: Bearer " + kToken +
          "\r\nContent-Type: multipart/form-data; boundary=x\r\n"
          "Content-Length: 100000000000\r\n\r\n");
  EXPECT_TRUE(previewed.starts_with("HTTP/1.1 413")) << previewed;
  // Other routes take small bodies only.
  const auto other = client.Post("/api/faxes/5/resend", Bearer(), std::string(100 * 1024, ' '),
                                 "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 413);
  EXPECT_TRUE(service_.calls.empty());
  // Nothing of the refused uploads is left behind.
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(HttpApi, AStalledClientIsCutOff) {
  server_->Stop();
  ServerOptions options;
  options.io_timeout = std::chrono::seconds(1);
  StartServer(options);
  // Half a request line, then nothing: the server closes the connection (Raw returns when it
  // does; its own bound is far longer than the timeout).
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(Raw("GET /api/fa", 60), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  // A body promised and never sent.
  const std::string answer = Raw("POST /api/faxes/5/resend HTTP/1.1\r\n" + HostHeader() +
                                     "\r\nAuthorization: Bearer " + kToken +
                                     "\r\nContent-Type: application/json\r\nContent-Length: 10\r\n"
                                     "\r\n{",
                                 60);
  EXPECT_EQ(answer.find("204"), std::string::npos);
  EXPECT_TRUE(service_.calls.empty());
}

TEST_F(HttpApi, ThePageLogsInWithTheTokenAndNeedsTheCsrfTokenToChangeThings) {
  auto client = Client();
  const auto login = client.Post("/api/login", Json{{"token", kToken}}.dump(), "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200);
  const std::string cookie_header = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie_header.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie_header.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie_header.find(kToken), std::string::npos);
  const std::string cookie = cookie_header.substr(0, cookie_header.find(';'));
  const std::string csrf = Json::parse(login->body)["csrf"];
  EXPECT_EQ(login->body.find(kToken), std::string::npos);

  const httplib::Headers session = {{"Cookie", cookie}};
  const auto list = client.Get("/api/faxes", session);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  const auto again = client.Get("/api/session", session);
  ASSERT_TRUE(again);
  EXPECT_EQ(Json::parse(again->body)["csrf"], csrf);

  const struct {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no CSRF token", session, 403},
      {"a wrong CSRF token", {{"Cookie", cookie}, {"X-CSRF-Token", csrf + "0"}}, 403},
      {"the session id as CSRF token",
       {{"Cookie", cookie}, {"X-CSRF-Token", cookie.substr(cookie.find('=') + 1)}},
       403},
      {"the CSRF token", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}, 204},
  };
  for (const auto& c : cases) {
    const auto result = client.Post("/api/faxes/5/read", c.headers, "", "application/json");
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->status, c.status) << c.what;
  }
  EXPECT_EQ(service_.calls, std::vector<std::string>({"list", "read"}));

  const auto logout = client.Post("/api/logout", {{"Cookie", cookie}, {"X-CSRF-Token", csrf}}, "",
                                  "application/json");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 204);
  const auto after = client.Get("/api/faxes", session);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401);
  EXPECT_EQ(Log().find(kToken), std::string::npos);
  EXPECT_EQ(Log().find(csrf), std::string::npos);
}

TEST_F(HttpApi, CrossOriginRequestsOnlyFromTheConfiguredOrigin) {
  auto client = Client();
  const auto closed = client.Options(
      "/api/faxes", {{"Origin", "http://app.example"}, {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 403);
  EXPECT_FALSE(closed->has_header("Access-Control-Allow-Origin"));
  httplib::Headers headers = Bearer();
  headers.emplace("Origin", "http://app.example");
  const auto plain = client.Get("/api/faxes", headers);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));

  server_->Stop();
  ServerOptions options;
  options.cors_origin = "http://app.example";
  StartServer(options);
  auto open = Client();
  const auto preflight = open.Options(
      "/api/faxes", {{"Origin", "http://app.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 204);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "http://app.example");
  const auto other = open.Options(
      "/api/faxes", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
  const auto allowed = open.Get("/api/faxes", headers);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "http://app.example");
  // CORS opens no door without the token.
  const auto anonymous = open.Get("/api/faxes", {{"Origin", "http://app.example"}});
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
}

TEST_F(HttpApi, TheEventStreamCarriesTheLinesProgress) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::string received;
  bool stop = false;
  std::thread reader([&] {
    auto client = Client();
    client.Get("/api/events", Bearer(), [&](const char* data, std::size_t length) {
      const std::lock_guard lock(mutex);
      received.append(data, length);
      arrived.notify_all();
      return !stop;
    });
  });
  const auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, std::chrono::seconds(30),
                            [&] { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for("retry:"));  // the stream is open
  server_->Publish("fax.page", 12, {{"page", 1}, {"pages", 3}});
  server_->Publish("fax.completed", 12, {{"pages", 3}});
  ASSERT_TRUE(wait_for("event: fax.completed"));
  {
    const std::lock_guard lock(mutex);
    EXPECT_NE(received.find("event: fax.page\ndata: {\"handle\":12,\"page\":1,\"pages\":3}\n\n"),
              std::string::npos)
        << received;
    stop = true;
  }
  // Stopping the server ends the stream; the reader returns.
  server_->Stop();
  reader.join();
}

TEST_F(HttpApi, TheEventStreamsAreLimited) {
  server_->Stop();
  ServerOptions options;
  options.max_event_streams = 1;
  StartServer(options);
  std::mutex mutex;
  std::condition_variable arrived;
  bool open = false;
  std::thread reader([&] {
    auto client = Client();
    client.Get("/api/events", Bearer(), [&](const char*, std::size_t) {
      const std::lock_guard lock(mutex);
      open = true;
      arrived.notify_all();
      return true;
    });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return open; }));
  }
  auto client = Client();
  const auto second = client.Get("/api/events", Bearer());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 503);
  server_->Stop();
  reader.join();
}

TEST(HttpOpenApi, TheDocumentNamesExactlyTheRegisteredRoutes) {
  const Json document = Json::parse(HttpServer::OpenApiDocument(), nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  std::set<std::pair<std::string, std::string>> documented;
  for (const auto& [path, item] : document["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      if (method == "parameters") continue;
      std::string upper = method;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      documented.insert({upper, path});
      // A route without the token says so, and only such a route.
      const bool open = operation.contains("security") && operation["security"].empty();
      bool needs_token = true;
      for (const auto& route : HttpServer::Routes()) {
        if (route.method == upper && route.path == path) needs_token = route.needs_token;
      }
      EXPECT_EQ(open, !needs_token) << upper << " " << path;
    }
  }
  std::set<std::pair<std::string, std::string>> registered;
  for (const auto& route : HttpServer::Routes()) {
    if (!route.path.starts_with("/api/")) continue;  // the web page's files
    registered.insert({std::string(route.method), std::string(route.path)});
  }
  EXPECT_EQ(documented, registered);
}

TEST_F(HttpApi, TheServerServesItsOpenApiDocument) {
  auto client = Client();
  const auto result = client.Get("/api/openapi.json", Bearer());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, HttpServer::OpenApiDocument());
}

}  // namespace
}  // namespace casfax::tool::http
