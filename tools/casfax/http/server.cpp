/*
 * Serves the HTTP API, the web page and the live event stream on top of httplib, and hands the fax
 * work to a FaxService. Start sets up the library, binds the port and runs the accept loop in a
 * thread of its own; Screen then judges a request before its body is read, and a handler set in
 * Register checks the rest and calls the service. Handlers run on a pool of threads, so service
 * calls go one at a time under service_mutex, while EventHub guards its events with a mutex of its
 * own. Publish feeds the hub, from which the open streams read. Stop closes the hub before the
 * server, because waiting streams hold threads that the server has to get back.
 */
#include "tools/casfax/http/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "casfax_fax.h"
#include "os/private_folder.h"
#include "tools/casfax/http/embedded.h"
#include "tools/casfax/http/security.h"
#include "tools/casfax/http/shared_readings.h"

namespace casfax::tool::http {
namespace {

namespace fs = std::filesystem;

// The flag is false for just the four routes Screen lets through without a token or a session.
// Neither Register nor Screen reads this table, so a new route has to be entered here and in
// Register, and in Screen too when it needs no credentials or takes an upload.
constexpr std::array<HttpServer::Route, 19> kRoutes = {{
    {"GET", "/", false},
    {"GET", "/app.js", false},
    {"GET", "/app.css", false},
    {"GET", "/api/openapi.json", true},
    {"POST", "/api/login", false},
    {"POST", "/api/logout", true},
    {"GET", "/api/session", true},
    {"GET", "/api/faxes", true},
    {"POST", "/api/faxes", true},
    {"POST", "/api/preview", true},
    {"GET", "/api/faxes/{handle}", true},
    {"DELETE", "/api/faxes/{handle}", true},
    {"GET", "/api/faxes/{handle}/pages", true},
    {"GET", "/api/faxes/{handle}/cover", true},
    {"POST", "/api/faxes/{handle}/cancel", true},
    {"POST", "/api/faxes/{handle}/reschedule", true},
    {"POST", "/api/faxes/{handle}/resend", true},
    {"POST", "/api/faxes/{handle}/read", true},
    {"GET", "/api/events", true},
}};

constexpr std::string_view kCookie = "casfax_session";
constexpr std::size_t kSmallBody = 64 * 1024;  // every body but an upload's
constexpr std::size_t kFieldLimit = 8 * 1024;  // a form field of a send
constexpr std::size_t kMultipartSlack = kMiB;  // part headers and boundaries of a send
constexpr std::size_t kEventsKept = 256;       // for a stream that reconnects (Last-Event-ID)
constexpr std::size_t kListLimit = 1000;

// These words go out as `kind` in the JSON of a refusal, where a client can test them, so changing
// one changes the API. StatusOf maps the same kinds to statuses; a new kind needs a case in both.
constexpr std::string_view Words(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::kBadRequest:
      return "bad request";
    case RefusalKind::kNotFound:
      return "not found";
    case RefusalKind::kConflict:
      return "conflict";
    case RefusalKind::kTooLarge:
      return "too large";
    case RefusalKind::kUnsupported:
      return "unsupported document";
    case RefusalKind::kRefused:
      return "refused";
    case RefusalKind::kUnavailable:
      return "unavailable";
  }
  return "refused";
}

int StatusOf(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::kBadRequest:
      return 400;
    case RefusalKind::kNotFound:
      return 404;
    case RefusalKind::kConflict:
      return 409;
    case RefusalKind::kTooLarge:
      return 413;
    case RefusalKind::kUnsupported:
      return 415;
    case RefusalKind::kRefused:
      return 422;
    case RefusalKind::kUnavailable:
      return 503;
  }
  return 422;
}

// "64 MiB", "8 KiB", "100 bytes".
std::string Size(std::uint64_t bytes) {
  // The largest unit that divides the size exactly is used, so no limit is shown rounded: 1572864
  // bytes is not a whole number of MiB and reads 1536 KiB, and 1025 stays 1025 bytes.
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// File names and form fields come from clients and need not be valid UTF-8. With the replace
// handler a bad byte becomes U+FFFD, where the default handler would throw in the middle of an
// answer.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void SendJson(httplib::Response& res, int status, const Json& json) {
  res.status = status;
  res.set_content(Dump(json), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& words) {
  SendJson(res, status, {{"error", words}});
}

// "0285h", as the tool writes CAS codes.
std::string CasCode(int code) {
  char text[16];
  // The mask keeps the text to four digits, also for a negative code, which would otherwise print
  // as eight: 645 gives 0285h and -1 gives FFFFh.
  std::snprintf(text, sizeof text, "%04Xh", static_cast<unsigned>(code) & 0xFFFF);
  return text;
}

Json RefusalJson(const Refusal& refusal) {
  Json json = {{"error", refusal.words}, {"kind", Words(refusal.kind)}};
  // The code goes out twice, as a number for programs and as text for people. Both keys are left
  // out when the refusal did not come with a code.
  if (refusal.cas_code) {
    json["cas_code"] = *refusal.cas_code;
    json["cas_error"] = CasCode(*refusal.cas_code);
  }
  return json;
}

void SendRefusal(httplib::Response& res, const Refusal& refusal) {
  SendJson(res, StatusOf(refusal.kind), RefusalJson(refusal));
}

// Answers with an error and then ends the connection: the request's body was not read (or not
// all of it), so nothing after it on the connection could be told from the body. A content
// provider that has written the whole answer and then reports failure is how the library is told
// to close once the answer is out.
void Refuse(httplib::Response& res, int status, const std::string& words) {
  res.status = status;
  res.set_header("Connection", "close");
  // The provider runs after this function has returned, so the text is held by a shared pointer
  // that the lambda keeps alive.
  auto body = std::make_shared<const std::string>(Dump({{"error", words}}));
  res.set_content_provider(body->size(), "application/json",
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             sink.write(body->data() + offset, length);
                             return false;
                           });
}

std::optional<std::string> SessionCookie(const httplib::Request& req) {
  // A request may carry several Cookie headers, and each may hold several pairs split by
  // semicolons. The first pair with the right name wins: from "a=1; casfax_session=abc" comes abc.
  for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    const std::string header = req.get_header_value("Cookie", i);
    std::size_t at = 0;
    while (at < header.size()) {
      std::size_t end = header.find(';', at);
      if (end == std::string::npos) end = header.size();
      std::string_view pair(header.data() + at, end - at);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // The character after the name must be the equals sign, or a cookie such as casfax_session2
      // would be taken for this one.
      if (pair.starts_with(kCookie) && pair.size() > kCookie.size() &&
          pair[kCookie.size()] == '=') {
        return std::string(pair.substr(kCookie.size() + 1));
      }
      at = end + 1;
    }
  }
  return std::nullopt;
}

std::optional<std::string> BearerToken(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // A header with nothing after the scheme counts as no token at all, so Screen goes on to look
  // for a session cookie.
  if (header.size() <= kBearer.size() || !header.starts_with(kBearer)) return std::nullopt;
  return header.substr(kBearer.size());
}

bool ChangesState(const std::string& method) { return method != "GET" && method != "HEAD"; }

bool IsJson(const httplib::Request& req) {
  const std::string type = req.get_header_value("Content-Type");
  // Parameters such as a charset are let through after a semicolon, but a longer type that merely
  // begins with the same letters is not.
  return type == "application/json" || type.starts_with("application/json;");
}

std::optional<std::size_t> ParseCount(const std::string& text, std::size_t most) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or leading blank for an unsigned type and reports overflow as an
  // error; the test of end refuses text after the digits, as in 12x. `most` itself is still
  // accepted.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size() || value > most) {
    return std::nullopt;
  }
  return value;
}

// Standard base64 with padding, for images carried in JSON.
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    // The last group may hold one or two bytes. Missing bytes count as zero bits, and a group of
    // `left` bytes gives left + 1 letters and then padding: the single byte 4D gives the 24 bits
    // 4D0000, the indices 19 and 16, and so TQ==.
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const auto byte = i < left ? static_cast<unsigned char>(bytes[at + i]) : 0u;
      group = group << 8 | byte;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      text += i <= left ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  return text;
}

// A document's extension for the manager, from its first bytes.
std::optional<std::string_view> ExtensionFor(fax::Format format) {
  switch (format) {
    case fax::Format::kText:
      return ".txt";
    case fax::Format::kPcx:
      return ".pcx";
    case fax::Format::kDcx:
      return ".dcx";
    case fax::Format::kTiff:
      return ".tif";
    case fax::Format::kPng:
      return ".png";
    case fax::Format::kJpeg:
      return ".jpg";
    case fax::Format::kPdf:
      return ".pdf";
    case fax::Format::kPostScript:
      return ".ps";
    case fax::Format::kUnknown:
      return std::nullopt;
  }
  return std::nullopt;
}

// The events of the line, for the event streams: a numbered ring of the latest, and a wake-up
// for the streams when one arrives or the server stops.
class EventHub {
 public:
  // `data` must be a JSON object or null, since a key is set in it; a `handle` already there is
  // overwritten. Number and place in the queue are given under one lock, so events_ stays sorted
  // by id.
  void Publish(std::string_view kind, int handle, const Json& data) {
    {
      const std::lock_guard lock(mutex_);
      const std::uint64_t id = next_id_++;
      Json body = data;
      body["handle"] = handle;
      // The layout is that of server-sent events, where a blank line ends an event. Dump writes
      // JSON on a single line and escapes line breaks inside strings, so the data cannot break the
      // frame.
      events_.push_back({id, "id: " + std::to_string(id) + "\nevent: " + std::string(kind) +
                                 "\ndata: " + Dump(body) + "\n\n"});
      // The 257th event pushes out the oldest. A stream that has fallen further behind than the
      // ring reaches gets what is left and is not told of the gap.
      if (events_.size() > kEventsKept) events_.pop_front();
    }
    wake_.notify_all();
  }

  // Ends the streams for good: closed_ is not reset anywhere, so afterwards Next returns nothing
  // and TakeStream refuses. The flag is set under the lock so that a stream just about to wait
  // cannot miss the wake-up.
  void Close() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
  }

  std::uint64_t Latest() {
    const std::lock_guard lock(mutex_);
    // 0 before the first event, since ids start at 1.
    return next_id_ - 1;
  }

  // The events after `after`, waiting up to `wait` for one; nothing once closed.
  std::optional<std::string> Next(std::uint64_t& after, std::chrono::milliseconds wait) {
    // Three results: nothing when the hub is closed, an empty string when the wait ran out, and
    // otherwise the text of the events, several joined if they came close together. With after at
    // 5 and next_id_ at 8, events 6 and 7 are returned and after becomes 7.
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, wait, [&] { return closed_ || next_id_ - 1 > after; });
    if (closed_) return std::nullopt;
    std::string text;
    for (const auto& event : events_) {
      if (event.id > after) text += event.text;
    }
    after = next_id_ - 1;
    return text;
  }

  // The test and the count share one lock, so two requests arriving together cannot both take the
  // last place. Each true must be matched by one ReleaseStream, or the place stays taken.
  bool TakeStream(std::size_t most) {
    const std::lock_guard lock(mutex_);
    if (closed_ || streams_ >= most) return false;
    ++streams_;
    return true;
  }
  void ReleaseStream() {
    const std::lock_guard lock(mutex_);
    --streams_;
  }

 private:
  struct Event {
    std::uint64_t id;
    std::string text;
  };
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Event> events_;
  std::uint64_t next_id_ = 1;
  std::size_t streams_ = 0;
  bool closed_ = false;
};

// One send's upload as it streams in: each file to a file of the server's own, each field to a
// string, with the limits checked as the bytes arrive.
class UploadReader {
 public:
  // The folder and the options are held by reference and must outlive the reader. The library
  // calls Begin at the start of each part and Receive for its bytes, in pieces of whatever size
  // arrives; Finish comes once after the body.
  UploadReader(const fs::path& folder, const ServerOptions& options)
      : folder_(folder), options_(options) {}
  // Closes just the descriptor of an upload that broke off. The files stay in the folder, which
  // belongs to the caller.
  ~UploadReader() { CloseFile(); }
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  bool Begin(const httplib::MultipartFormData& part) {
    CloseFile();
    // A part named file counts as a document even without a file name, and a part with a file name
    // counts as one whatever its field, so that the wrong field is refused instead of being read
    // as text.
    const bool is_file = !part.filename.empty() || part.name == "file";
    if (is_file) {
      if (part.name != "file")
        return Fail(400, "a file goes in the field 'file', not '" + Printable(part.name) + "'");
      if (files_.size() >= options_.max_files) {
        return Fail(413, "at most " + std::to_string(options_.max_files) + " files to a fax");
      }
      File file;
      file.name = part.filename;
      // The name on disk comes from the count, 1.part for the first file and 2.part for the
      // second, and not from the client's file name, which is kept only as text for messages and
      // the service.
      file.part = folder_ / (std::to_string(files_.size() + 1) + ".part");
      fd_ = ::open(file.part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ < 0) return Fail(500, "the upload could not be stored");
      // The record is added after the open has succeeded, so the last entry of files_ belongs to
      // the descriptor in fd_.
      files_.push_back(std::move(file));
      // field_ tells Receive where bytes go: null means the file in fd_, otherwise the field it
      // points to.
      field_ = nullptr;
      return true;
    }
    // A pointer into the vector, which may move when it grows. That is harmless because the
    // pointer is set anew at each part and only the newest field is written.
    field_ = &fields_.emplace_back(part.name, std::string());
    return true;
  }

  bool Receive(const char* data, std::size_t length) {
    if (field_ != nullptr) {
      // The check comes before the append, so a field holds at most 8192 bytes however it is cut
      // into pieces.
      if (field_->second.size() + length > kFieldLimit) {
        return Fail(400, "the field '" + Printable(field_->first) + "' is longer than " +
                             std::to_string(kFieldLimit) + " bytes");
      }
      field_->second.append(data, length);
      return true;
    }
    if (fd_ < 0 || files_.empty()) return Fail(400, "the form's parts are out of order");
    File& file = files_.back();
    // Counted before the write, so the piece that crosses a limit is not stored. total_ runs over
    // the files of this send, file.bytes over the current one.
    file.bytes += length;
    total_ += length;
    if (file.bytes > options_.file_limit) {
      return Fail(413, "a file may be at most " + Size(options_.file_limit));
    }
    if (total_ > options_.fax_limit) {
      return Fail(413,
                  "the files of one fax may be at most " + Size(options_.fax_limit) + " together");
    }
    // The first 1024 bytes are kept for Finish to tell the format from, which spares reading the
    // file again. With 1000 bytes held and a piece of 4096 arriving, 24 are added.
    if (file.head.size() < 1024) {
      file.head.append(data, std::min(length, 1024 - file.head.size()));
    }
    while (length > 0) {
      // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
      // from where it stopped. Leaving after one call would cut the document short.
      const ssize_t n = ::write(fd_, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(507, "the upload could not be stored: the disk may be full");
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // After the body: each file named by the kind of document its bytes show.
  bool Finish() {
    CloseFile();
    // A problem noted earlier keeps its own status and words; nothing is renamed then.
    if (status_ != 0) return false;
    for (File& file : files_) {
      if (file.bytes == 0) return Fail(400, "the file '" + Printable(file.name) + "' is empty");
      // The format comes from the bytes, not from the client's file name: a PDF sent as letter.txt
      // becomes 1.pdf. The extension matters because the service is given the path.
      const auto format = fax::DetectFormat(std::as_bytes(std::span(file.head)));
      const auto extension = ExtensionFor(format);
      if (!extension) {
        return Fail(415, "'" + Printable(file.name) +
                             "' is not a document casfax can fax (text, PDF, PostScript, TIFF, "
                             "PNG, JPEG, PCX or DCX)");
      }
      fs::path named = file.part;
      named.replace_extension(*extension);
      std::error_code error;
      fs::rename(file.part, named, error);
      if (error) return Fail(500, "the upload could not be stored");
      file.part = named;
    }
    return true;
  }

  int status() const { return status_; }
  const std::string& problem() const { return problem_; }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // Call it after a successful Finish: the paths then carry their final extensions, while before
  // that they still end in .part.
  std::vector<Upload> uploads() const {
    std::vector<Upload> uploads;
    for (const File& file : files_) uploads.push_back({file.part, file.name, file.bytes});
    return uploads;
  }

  // Marks the upload refused, once; returns false so the library stops reading.
  bool Fail(int status, const std::string& words) {
    // The first problem is the one reported. Later calls change nothing, so a failure that follows
    // from the first does not hide it.
    if (status_ == 0) {
      status_ = status;
      problem_ = words;
    }
    return false;
  }

  static std::string Printable(std::string_view text) {
    std::string out;
    // Control characters become question marks and the text is cut to 80 bytes, so a client's name
    // cannot break up or flood a message. Bytes from 0x80 up pass; if the cut falls inside a UTF-8
    // character, Dump replaces the broken rest.
    for (const char c : text.substr(0, 80)) {
      out += static_cast<unsigned char>(c) >= 0x20 && c != 0x7F ? c : '?';
    }
    return out;
  }

 private:
  struct File {
    std::string name;
    fs::path part;
    std::uint64_t bytes = 0;
    std::string head;
  };
  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  const fs::path& folder_;
  const ServerOptions& options_;
  std::vector<File> files_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::pair<std::string, std::string>* field_ = nullptr;
  std::uint64_t total_ = 0;
  int fd_ = -1;
  // 0 as long as nothing was refused, otherwise the HTTP status to answer with.
  int status_ = 0;
  std::string problem_;
};

// Fills a send from its form fields; the words of the first bad one otherwise. A preview takes
// the same form, so that what was previewed is sent as it is, and needs no number.
std::optional<std::string> ReadSendFields(
    const std::vector<std::pair<std::string, std::string>>& fields, SendRequest& send,
    bool needs_numbers) {
  // The bound 0x7FFFFFFF is the largest 32-bit int, so the cast keeps the value. decltype does not
  // evaluate its operand, so asking for the type of *into is allowed while the member is still
  // empty.
  const auto count = [](const std::string& name, const std::string& text,
                        auto& into) -> std::optional<std::string> {
    const auto value = ParseCount(text, 0x7FFFFFFF);
    if (!value) return "'" + name + "' must be a whole number, not '" + text + "'";
    into = static_cast<std::remove_reference_t<decltype(*into)>>(*value);
    return std::nullopt;
  };
  for (const auto& [name, value] : fields) {
    std::optional<std::string> problem;
    if (name == "to") {
      // One field may list several numbers, and the field may come more than once; the numbers add
      // up in order. "5550100, ,5550101" gives two, as blanks around a number are cut and an empty
      // one is skipped.
      std::size_t at = 0;
      while (at <= value.size()) {
        std::size_t end = std::min(value.find(',', at), value.size());
        std::string number = value.substr(at, end - at);
        // For a text of blanks find_first_not_of gives npos, and the erase empties the string. The
        // next line then gets npos + 1, which is 0, and leaves it empty.
        number.erase(0, number.find_first_not_of(' '));
        number.erase(number.find_last_not_of(' ') + 1);
        if (!number.empty()) send.numbers.push_back(number);
        at = end + 1;
      }
    } else if (name == "to_name") {
      send.to_name = value;
    } else if (name == "from_name") {
      send.from_name = value;
    } else if (name == "cover") {
      send.cover_text = value;
    } else if (name == "resolution") {
      if (value != "standard" && value != "fine") {
        problem = "'resolution' is standard or fine, not '" + value + "'";
      }
      send.fine = value == "fine";
    } else if (name == "text_size") {
      if (value != "normal" && value != "wide") problem = "'text_size' is normal or wide";
      send.wide = value == "wide";
    } else if (name == "when") {
      // Taken as it is: the time is not checked here but left to the service, whose refusal
      // reaches the client.
      send.when = value;
    } else if (name == "max_dials") {
      problem = count(name, value, send.max_dials);
    } else if (name == "max_tries") {
      problem = count(name, value, send.max_tries);
    } else if (name == "redial_wait") {
      problem = count(name, value, send.redial_wait_seconds);
    } else if (name == "give_up") {
      problem = count(name, value, send.give_up_seconds);
    } else {
      // An unknown field is an error, so a misspelt option does not go out as a fax with default
      // settings.
      problem = "no field '" + UploadReader::Printable(name) + "' in a send";
    }
    if (problem) return problem;
  }
  // A preview skips this test, but numbers it does carry are still checked below, so a form that
  // passes the preview does not fail on them when it is sent.
  if (needs_numbers && send.numbers.empty()) return "a send needs at least one number in 'to'";
  for (const std::string& number : send.numbers) {
    if (number.size() > 64 || !std::all_of(number.begin(), number.end(), [](char c) {
          return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
        })) {
      return "'" + UploadReader::Printable(number) + "' is not a fax number";
    }
  }
  return std::nullopt;
}

Json SendJsonOf(const SendResult& result) {
  Json faxes = Json::array();
  for (const MadeFax& fax : result.faxes) {
    faxes.push_back({{"handle", fax.handle}, {"number", fax.number}, {"pages", fax.pages}});
  }
  // Both parts can be present: when a send to several numbers is refused partway, the client sees
  // the refusal and the faxes that were made before it, and can avoid sending those again.
  Json json = result.refusal ? RefusalJson(*result.refusal) : Json::object();
  json["faxes"] = faxes;
  return json;
}

void SendResultTo(httplib::Response& res, const SendResult& result) {
  SendJson(res, result.refusal ? StatusOf(result.refusal->kind) : 201, SendJsonOf(result));
}

}  // namespace

httplib::Headers SecurityHeaders() {
  // Set as default headers for the server's answers. no-store keeps faxes and tokens out of
  // caches, nosniff keeps a browser from guessing another type than the one declared, and DENY
  // keeps the page out of frames.
  return {{"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"},
          {"X-Frame-Options", "DENY"}};
}

// The state behind HttpServer, shared by the threads that run the handlers. `service` is a
// reference and must outlive the server. The options, the port and the uploads folder are settled
// in Start before the accept loop begins and are only read by handlers afterwards. HttpServer's
// destructor calls Stop, which joins the thread, before these members go; a std::thread destroyed
// while still joinable would end the program.
struct HttpServer::Impl {
  Impl(FaxService& service, ServerOptions options)
      : service(service), options(std::move(options)) {}

  FaxService& service;
  ServerOptions options;
  std::mutex service_mutex;               // one call of the service at a time
  SharedReadings<Answer<Json>> readings;  // of a fax's details, by the clients that poll it
  httplib::Server server;
  std::thread thread;
  EventHub events;
  Sessions sessions;
  // The parent of the folders that single uploads get in ReadSendForm; made in Start and given up
  // in Stop.
  os::PrivateFolder uploads;
  // The port really bound, which differs from options.port when that is 0. Screen compares it with
  // the Host header.
  int port = 0;
  bool running = false;

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  void Problem(const std::string& line) const {
    if (options.problems) options.problems(line);
  }

  // Runs one call of the service under the lock; answers 503 when it throws.
  template <typename Fn>
  void Call(httplib::Response& res, Fn&& fn) {
    try {
      // `fn` also writes the answer, so the lock is held until that is built. Bodies are read
      // before Call, so a slow client does not hold up the others. The lock is released before
      // Failed runs, as the try block has then been left.
      const std::lock_guard lock(service_mutex);
      fn();
    } catch (const std::exception& error) {
      Failed(res, error);
    }
  }
  void Failed(httplib::Response& res, const std::exception& error) {
    // What went wrong is told to the operator; the client gets fixed words, since the exception's
    // text may name paths or other internals.
    Problem(std::string("fax service failed: ") + error.what());
    SendError(res, 503, "the fax manager could not answer");
  }

  // `ok` runs for a value only, so a handler spells out just its success, and refusals look the
  // same on all routes that come through here.
  template <typename T, typename Ok>
  void Reply(httplib::Response& res, const Answer<T>& answer, Ok&& ok) {
    if (const auto* refusal = std::get_if<Refusal>(&answer)) {
      SendRefusal(res, *refusal);
    } else {
      ok(std::get<T>(answer));
    }
  }

  // The checks every request passes before its body is read.
  httplib::Server::HandlerResponse Screen(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    // The Host check comes before the rest, so it also covers the page's files and the login,
    // which need no token.
    if (!HostAllowed(req.get_header_value("Host"), options.address, port)) {
      Refuse(res, 403, "this server answers only to its own host name");
      return R::Handled;
    }
    const std::string origin = req.get_header_value("Origin");
    // The origin must match the option exactly, scheme and port included. The headers are set
    // before the credentials are checked, so that a page of that origin can read a 401 too; Refuse
    // adds to the headers and does not clear them.
    const bool cors = options.cors_origin && !origin.empty() && origin == *options.cors_origin;
    if (cors) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }
    // Browsers send a preflight without credentials, so it has to be answered before the token is
    // asked for. X-CSRF-Token is not among the allowed headers: a page of the other origin is
    // meant to use the bearer token.
    if (req.method == "OPTIONS") {
      if (!cors) {
        Refuse(res, 403, "cross-origin requests are not allowed");
      } else {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE");
        res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
        res.set_header("Access-Control-Max-Age", "600");
      }
      return R::Handled;
    }
    const bool upload =
        req.method == "POST" && (req.path == "/api/faxes" || req.path == "/api/preview");
    if ((req.method == "POST" && req.path == "/api/login") ||
        (req.method == "GET" &&
         (req.path == "/" || req.path == "/app.js" || req.path == "/app.css"))) {
      // The login takes the token; the page's files carry nothing of a fax.
    } else if (const auto bearer = BearerToken(req)) {
      // A bearer token decides alone: a wrong one is refused even when a good session cookie came
      // along. No CSRF token is asked for here, because a browser does not add this header to a
      // request by itself.
      if (!SameSecret(*bearer, options.token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        Refuse(res, 401, "the token is wrong");
        return R::Handled;
      }
    } else if (const auto cookie = SessionCookie(req)) {
      const auto csrf = sessions.Csrf(*cookie);
      if (!csrf) {
        Refuse(res, 401, "the session has ended; log in again");
        return R::Handled;
      }
      // A browser attaches the cookie to requests by itself, so the cookie alone does not show
      // that the page made the request. The header has to be set by a script that knows the token.
      // A missing header reads as an empty string and does not match.
      if (ChangesState(req.method) && !SameSecret(req.get_header_value("X-CSRF-Token"), *csrf)) {
        Refuse(res, 403, "the request lacks the session's CSRF token");
        return R::Handled;
      }
    } else {
      res.set_header("WWW-Authenticate", "Bearer");
      Refuse(res, 401, "a token is needed (Authorization: Bearer TOKEN)");
      return R::Handled;
    }
    // A send may be larger than fax_limit by the slack for headers and boundaries, so files that
    // just fit are not refused for their wrapping; UploadReader counts the files' own bytes. For
    // the other routes 65536 bytes pass and 65537 do not.
    const std::uint64_t most = upload ? options.fax_limit + kMultipartSlack : kSmallBody;
    if (req.has_header("Content-Length")) {
      const auto length = ParseCount(req.get_header_value("Content-Length"), SIZE_MAX);
      if (!length) {
        Refuse(res, 400, "a bad Content-Length");
        return R::Handled;
      }
      if (*length > most) {
        Refuse(res, 413,
               upload
                   ? "the files of one fax may be at most " + Size(options.fax_limit) + " together"
                   : "the body is too large");
        return R::Handled;
      }
    } else if (req.has_header("Transfer-Encoding") && !upload) {
      Refuse(res, 411, "a body needs a Content-Length");
      return R::Handled;
    }
    // Unhandled tells the library to go on to the route's handler; Handled above means that the
    // answer is ready.
    return R::Unhandled;
  }

  std::optional<int> Handle(const httplib::Request& req, httplib::Response& res) {
    // matches[1] is the path segment captured by the pattern in Register. When nothing is
    // returned, the 400 is already in `res` and the caller must simply return.
    const auto handle = ParseHandle(req.matches[1].str());
    if (!handle) SendError(res, 400, "a fax handle is a number from 1 to 32767");
    return handle;
  }

  // Query parameters other than these are refused, so a misspelt filter is not ignored. Before
  // an upload's body is read, the refusal closes the connection.
  static bool OnlyParams(const httplib::Request& req, httplib::Response& res,
                         std::initializer_list<std::string_view> known, bool body_unread = false) {
    for (const auto& [name, value] : req.params) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        const std::string words = "no parameter '" + UploadReader::Printable(name) + "' here";
        if (body_unread) {
          Refuse(res, 400, words);
        } else {
          SendError(res, 400, words);
        }
        return false;
      }
    }
    return true;
  }

  static std::optional<Json> JsonBody(const httplib::Request& req, const std::string& body,
                                      httplib::Response& res) {
    // No body counts as an empty object whatever the content type, so an action that needs no data
    // can be posted bare.
    if (body.empty()) return Json::object();
    if (!IsJson(req)) {
      SendError(res, 415, "the body must be application/json");
      return std::nullopt;
    }
    // The last argument turns exceptions off: text that is not JSON comes back as a discarded
    // value and gets a 400 instead of the 500 of the exception handler.
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
      SendError(res, 400, "the body is not a JSON object");
      return std::nullopt;
    }
    return json;
  }

  void Login(const httplib::Request& req, httplib::Response& res, const std::string& text) {
    const auto body = JsonBody(req, text, res);
    if (!body) return;
    const auto token = body->find("token");
    // A missing token, one that is no string and a wrong one get the same answer. The order
    // matters: get<std::string>() throws for other types.
    if (token == body->end() || !token->is_string() ||
        !SameSecret(token->get<std::string>(), options.token)) {
      SendError(res, 401, "the token is wrong");
      return;
    }
    const Sessions::Login login = sessions.Begin();
    // HttpOnly hides the cookie from scripts, which is why the CSRF token goes separately in the
    // JSON. Max-Age is 43200 seconds, 12 hours, the default lifetime in Sessions; the two should
    // change together.
    res.set_header("Set-Cookie", std::string(kCookie) + "=" + login.id +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=43200");
    SendJson(res, 200, {{"csrf", login.csrf}});
  }

  void Logout(const httplib::Request& req, httplib::Response& res) {
    // A caller that came with the bearer token has no session to end and still gets 204. The
    // cookie is cleared with the same name and path it was set with, as the browser would
    // otherwise keep the old one.
    if (const auto cookie = SessionCookie(req)) sessions.End(*cookie);
    res.set_header("Set-Cookie",
                   std::string(kCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    res.status = 204;
  }

  // Gives a reloaded page its CSRF token back: the cookie outlives the reload, but a script cannot
  // read it. The session is looked up again because a request with a bearer token passes Screen
  // without one.
  void Session(const httplib::Request& req, httplib::Response& res) {
    const auto cookie = SessionCookie(req);
    const auto csrf = cookie ? sessions.Csrf(*cookie) : std::nullopt;
    if (!csrf) {
      SendError(res, 404, "this request carries no session (it came with the token)");
      return;
    }
    SendJson(res, 200, {{"csrf", *csrf}});
  }

  void List(const httplib::Request& req, httplib::Response& res) {
    if (!OnlyParams(req, res, {"queue", "status", "number", "offset", "limit"})) return;
    ListQuery query;
    const std::string queue = req.has_param("queue") ? req.get_param_value("queue") : "tasks";
    if (queue == "tasks") {
      query.queue = Queue::kTasks;
    } else if (queue == "received") {
      query.queue = Queue::kReceived;
    } else if (queue == "log") {
      query.queue = Queue::kLog;
    } else {
      SendError(res, 400, "the queue is tasks, received or log");
      return;
    }
    if (req.has_param("status")) query.status = req.get_param_value("status");
    if (req.has_param("number")) query.number = req.get_param_value("number");
    if (req.has_param("offset")) {
      // The offset stops at 32767, the highest fax handle.
      const auto offset = ParseCount(req.get_param_value("offset"), 0x7FFF);
      if (!offset) return SendError(res, 400, "'offset' is a number from 0 to 32767");
      query.offset = *offset;
    }
    if (req.has_param("limit")) {
      const auto limit = ParseCount(req.get_param_value("limit"), kListLimit);
      // 0 is refused along with values above kListLimit, so an answer's size stays bounded;
      // without the parameter the default of ListQuery applies.
      if (!limit || *limit == 0) return SendError(res, 400, "'limit' is a number from 1 to 1000");
      query.limit = *limit;
    }
    // The lambdas run before Call returns, so they may hold the locals by reference. The offset
    // and limit in the answer are the ones used, defaults included, which lets a client work out
    // its next page.
    Call(res, [&] {
      Reply(res, service.List(query), [&](const FaxList& list) {
        SendJson(res, 200,
                 {{"queue", queue},
                  {"total", list.total},
                  {"offset", query.offset},
                  {"limit", query.limit},
                  {"faxes", list.faxes}});
      });
    });
  }

  // Reads a send's form into `send`, its files into `folder`; answers and returns false when the
  // form is refused.
  bool ReadSendForm(const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& content, os::PrivateFolder& folder,
                    SendRequest& send, bool needs_numbers) {
    // Until the body has been read, refusals go through Refuse, which ends the connection; once it
    // has been read to its end, SendError is enough and the connection can carry the next request.
    if (!req.is_multipart_form_data()) {
      Refuse(res, 415, "a send is multipart/form-data");
      return false;
    }
    // Create gives a true value on failure. A folder for each request keeps uploads that run at
    // the same time apart, as each of them starts with 1.part.
    if (folder.Create(uploads.path(), "")) {
      Refuse(res, 500, "the upload could not be stored");
      return false;
    }
    UploadReader reader(folder.path(), options);
    // The library reads the body and calls back for parts and bytes; false from either stops it.
    // read is then false and the reader holds the reason.
    const bool read =
        content([&](const httplib::MultipartFormData& part) { return reader.Begin(part); },
                [&](const char* data, std::size_t length) { return reader.Receive(data, length); });
    if (!read || !reader.Finish()) {
      // No status yet means that the reader refused nothing and the library itself gave up, for
      // instance on a malformed form or a broken connection. Without this the answer would go out
      // with status 0.
      if (reader.status() == 0) reader.Fail(400, "the form could not be read");
      Refuse(res, reader.status(), reader.problem());
      return false;
    }
    send.files = reader.uploads();
    if (send.files.empty()) {
      SendError(res, 400, "a send needs at least one file");
      return false;
    }
    if (const auto problem = ReadSendFields(reader.fields(), send, needs_numbers)) {
      SendError(res, 400, *problem);
      return false;
    }
    return true;
  }

  void Send(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader& content) {
    // Declared out here, and not in ReadSendForm, because the paths in send.files lead into this
    // folder and must last until the service has returned.
    os::PrivateFolder folder;
    SendRequest send;
    if (!ReadSendForm(req, res, content, folder, send, true)) return;
    Call(res, [&] { SendResultTo(res, service.Send(send)); });
  }

  void Preview(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader& content) {
    // The parameters are known before the body, so a bad one is refused without taking in the
    // whole upload; `true` makes that refusal close the connection.
    if (!OnlyParams(req, res, {"format", "thumbnail"}, true)) return;
    PreviewRequest preview;
    const std::string format = req.has_param("format") ? req.get_param_value("format") : "png";
    if (format != "png" && format != "pdf") {
      return Refuse(res, 400, "the format of a preview is png or pdf");
    }
    preview.format = format == "pdf" ? PageFormat::kPdf : PageFormat::kPng;
    if (req.has_param("thumbnail")) {
      const auto width = ParseCount(req.get_param_value("thumbnail"), 1728);
      // The test of !width comes before *width is read. With format=pdf a thumbnail is refused,
      // not ignored.
      if (preview.format != PageFormat::kPng || !width || *width < 16) {
        return Refuse(res, 400, "'thumbnail' is a PNG's width, 16 to 1728 pixels");
      }
      preview.thumbnail_width = static_cast<int>(*width);
    }
    os::PrivateFolder folder;
    SendRequest send;
    if (!ReadSendForm(req, res, content, folder, send, false)) return;
    // Only what shapes the pages is handed on. Numbers, names and times were checked with the form
    // but have no part in a preview.
    preview.files = send.files;
    preview.cover_text = send.cover_text;
    preview.fine = send.fine;
    preview.wide = send.wide;
    Call(res, [&] {
      Reply(res, service.Preview(preview), [&](const PreviewPages& pages) {
        // A PDF holds its pages in one file, so the first entry is the whole answer. PNGs are one
        // file to a page and travel together as base64 strings in JSON.
        if (preview.format == PageFormat::kPdf) {
          res.status = 200;
          res.set_header("Content-Disposition", "inline; filename=\"preview.pdf\"");
          res.set_content(pages.files.front().bytes, "application/pdf");
          return;
        }
        Json thumbnails = Json::array();
        for (const PageFile& page : pages.files) thumbnails.push_back(Base64(page.bytes));
        SendJson(res, 200,
                 {{"pages", pages.pages},
                  {"width", preview.thumbnail_width},
                  {"media_type", "image/png"},
                  {"thumbnails", thumbnails}});
      });
    });
  }

  void Detail(const httplib::Request& req, httplib::Response& res) {
    const auto handle = Handle(req, res);
    if (!handle || !OnlyParams(req, res, {})) return;
    try {
      // Call is not used here: the lock is taken inside the function given to Get, so it covers
      // just the reading itself and not the writing of the answer. Exceptions therefore have to be
      // caught here and passed to Failed.
      const Answer<Json> detail = readings.Get(*handle, [&] {
        const std::lock_guard lock(service_mutex);
        return service.Detail(*handle);
      });
      Reply(res, detail, [&](const Json& json) { SendJson(res, 200, json); });
    } catch (const std::exception& error) {
      Failed(res, error);
    }
  }

  void Pages(const httplib::Request& req, httplib::Response& res) {
    const auto handle = Handle(req, res);
    if (!handle || !OnlyParams(req, res, {"format", "page", "thumbnail", "download"})) return;
    PageRequest pages;
    const std::string format = req.has_param("format") ? req.get_param_value("format") : "pdf";
    if (format == "pdf") {
      pages.format = PageFormat::kPdf;
    } else if (format == "tiff") {
      pages.format = PageFormat::kTiff;
    } else if (format == "png") {
      pages.format = PageFormat::kPng;
      // A PNG shows a single page, so page 1 is preset and a `page` parameter below replaces it.
      // For PDF and TIFF no page is set unless the client names one.
      pages.page = 1;
    } else {
      return SendError(res, 400, "the format is pdf, tiff or png");
    }
    if (req.has_param("page")) {
      const auto page = ParseCount(req.get_param_value("page"), 9999);
      if (!page || *page == 0) return SendError(res, 400, "'page' is a number from 1 to 9999");
      pages.page = static_cast<int>(*page);
    }
    if (req.has_param("thumbnail")) {
      const auto width = ParseCount(req.get_param_value("thumbnail"), 1728);
      if (pages.format != PageFormat::kPng || !width || *width < 16) {
        return SendError(res, 400, "'thumbnail' is a PNG's width, 16 to 1728 pixels");
      }
      pages.thumbnail_width = static_cast<int>(*width);
    }
    // The presence of the parameter counts, not its value, so download=0 asks for an attachment as
    // well.
    const bool download = req.has_param("download");
    Call(res, [&] {
      Reply(res, service.Pages(*handle, pages), [&](const PageFile& file) {
        const std::string extension =
            format == "tiff" ? "tif" : format;  // fax-12.pdf, fax-12-page-2.png
        // The name is put together from the parsed handle, the page number and a checked format,
        // so no text of the client's gets into the header. Page 3 of fax 12 as TIFF is
        // fax-12-page-3.tif.
        const std::string name = "fax-" + std::to_string(*handle) +
                                 (pages.page ? "-page-" + std::to_string(*pages.page) : "") + "." +
                                 extension;
        res.set_header("Content-Disposition", std::string(download ? "attachment" : "inline") +
                                                  "; filename=\"" + name + "\"");
        res.status = 200;
        res.set_content(file.bytes, file.media_type.c_str());
      });
    });
  }

  void Cover(const httplib::Request& req, httplib::Response& res) {
    const auto handle = Handle(req, res);
    if (!handle || !OnlyParams(req, res, {})) return;
    Call(res, [&] {
      Reply(res, service.CoverText(*handle), [&](const std::string& text) {
        res.status = 200;
        // Sent as plain text, which together with the nosniff header keeps a browser from treating
        // markup in a cover text as a page.
        res.set_content(text, "text/plain; charset=utf-8");
      });
    });
  }

  // Serves cancel, delete and read, which differ only in the method called. JsonBody is called for
  // its check alone: a body that is not a JSON object is refused, and what a good one holds is not
  // used.
  void Action(const httplib::Request& req, httplib::Response& res, const std::string& body,
              Answer<Done> (FaxService::*action)(int)) {
    const auto handle = Handle(req, res);
    if (!handle || !OnlyParams(req, res, {}) || !JsonBody(req, body, res)) return;
    Call(res,
         [&] { Reply(res, (service.*action)(*handle), [&](const Done&) { res.status = 204; }); });
  }

  void Reschedule(const httplib::Request& req, httplib::Response& res, const std::string& text) {
    const auto handle = Handle(req, res);
    if (!handle || !OnlyParams(req, res, {})) return;
    const auto body = JsonBody(req, text, res);
    if (!body) return;
    const auto when = body->find("when");
    // Just the presence and the type are checked here. Whether the text is a time the fax can be
    // moved to is for the service to say, through its refusal.
    if (when == body->end() || !when->is_string()) {
      return SendError(res, 400, "a reschedule needs 'when': \"YYYY-MM-DD HH:MM:SS\"");
    }
    Call(res, [&] {
      Reply(res, service.Reschedule(*handle, when->get<std::string>()),
            [&](const Done&) { res.status = 204; });
    });
  }

  void Resend(const httplib::Request& req, httplib::Response& res, const std::string& text) {
    const auto handle = Handle(req, res);
    if (!handle || !OnlyParams(req, res, {})) return;
    const auto body = JsonBody(req, text, res);
    if (!body) return;
    std::vector<std::string> numbers;
    // Leaving out `to` and sending an empty list come to the same: the service gets no numbers.
    // Types are checked before the copy, because get<std::string>() would throw on a number
    // written without quotes.
    if (const auto to = body->find("to"); to != body->end()) {
      if (!to->is_array() || to->size() > 100 ||
          !std::all_of(to->begin(), to->end(), [](const Json& n) { return n.is_string(); })) {
        return SendError(res, 400, "'to' is a list of fax numbers");
      }
      for (const Json& number : *to) numbers.push_back(number.get<std::string>());
    }
    Call(res, [&] { SendResultTo(res, service.Resend(*handle, numbers)); });
  }

  void Events(const httplib::Request& req, httplib::Response& res) {
    if (!OnlyParams(req, res, {})) return;
    // The place is taken before the stream is set up and given back by the last lambda below,
    // which the library calls when it is done with the provider. A return added in between would
    // have to release it.
    if (!events.TakeStream(options.max_event_streams)) {
      return SendError(res, 503, "too many event streams; try again later");
    }
    std::uint64_t after = events.Latest();
    if (req.has_header("Last-Event-ID")) {
      if (const auto last = ParseCount(req.get_header_value("Last-Event-ID"), SIZE_MAX)) {
        // A client that reconnects names the last event it saw: with 10 given and 25 the latest,
        // 11 to 25 are sent as far as the ring still holds them. A number from an earlier run, say
        // 400 when the latest is 3, is brought down to 3; otherwise the stream would stay silent
        // until event 401.
        after = std::min<std::uint64_t>(*last, after);
      }
    }
    // Asks a proxy that knows this header to pass events on at once instead of collecting them.
    res.set_header("X-Accel-Buffering", "no");
    // The library stores the provider in a std::function, which copies it; the shared pointer
    // gives the copies one position that lasts from call to call.
    auto position = std::make_shared<std::uint64_t>(after);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, position](std::size_t offset, httplib::DataSink& sink) {
          // Offset 0 is the first call. The line sets the browser's pause before it reconnects to
          // 2000 ms and sends something at once, so that the client sees the stream open before an
          // event comes.
          if (offset == 0) {
            const std::string hello = "retry: 2000\n\n";
            if (!sink.write(hello.data(), hello.size())) return false;
          }
          // Waits in a thread of the pool, so an open stream occupies one for as long as it lasts.
          // Next moves the position on, and an event is not sent twice on one stream.
          const auto text = events.Next(*position, options.keepalive);
          if (!text) return false;
          // A line that starts with a colon is a comment in this format and is ignored by the
          // client. Writing it in quiet times shows whether the client is still there: a failed
          // write ends the stream and frees its place.
          const std::string chunk = text->empty() ? ": keepalive\n\n" : *text;
          return sink.write(chunk.data(), chunk.size());
        },
        [this](bool) { events.ReleaseStream(); });
  }

  void Register() {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    // The group takes one path segment, so /api/faxes/12/pages does not match the plain pattern.
    // It also takes text that is no number, which Handle answers with a 400 rather than a 404.
    const std::string handle = "/api/faxes/([^/]+)";
    // The page's own files only, and nothing from elsewhere; never inside another site's frame.
    // A preview's pages arrive in its JSON answer and are shown as data: images.
    const auto page = [](std::string_view text, const char* type) {
      // The view is kept by the handler and copied into the answer at each request, so its text
      // must last as long as the server; the three texts below are constants of the program.
      return [text, type](Req, Res res) {
        res.set_header(
            "Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
            "base-uri 'none'");
        res.set_content(std::string(text), type);
      };
    };
    server.Get("/", page(kPageHtml, "text/html; charset=utf-8"));
    server.Get("/app.js", page(kPageScript, "text/javascript; charset=utf-8"));
    server.Get("/app.css", page(kPageStyle, "text/css; charset=utf-8"));
    server.Get("/api/openapi.json", [](Req, Res res) {
      res.set_content(std::string(HttpServer::OpenApiDocument()), "application/json");
    });
    // A POST other than a send takes a small body, or none at all: read here, so that one sent
    // without a Content-Length (curl -X POST) is a request with no body rather than an error.
    using Small = std::function<void(Req, Res, const std::string&)>;
    const auto small = [](Small handler) {
      // Wraps a handler that wants its body as a string. The limit is counted here as well, since
      // the bytes that arrive, not a header, decide what is kept in memory.
      return [handler](Req req, Res res, const httplib::ContentReader& content) {
        std::string body;
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
          const bool read = content([&](const char* data, std::size_t length) {
            if (body.size() + length > kSmallBody) return false;
            body.append(data, length);
            return true;
          });
          if (!read)
            return Refuse(res, body.size() >= kSmallBody ? 413 : 400,
                          "the body could not be read, or is too large");
        }
        handler(req, res, body);
      };
    };
    server.Post("/api/login", small([this](Req req, Res res, const std::string& body) {
                  Login(req, res, body);
                }));
    server.Post("/api/logout",
                small([this](Req req, Res res, const std::string&) { Logout(req, res); }));
    server.Get("/api/session", [this](Req req, Res res) { Session(req, res); });
    server.Get("/api/faxes", [this](Req req, Res res) { List(req, res); });
    // With a ContentReader the library leaves the body unread, so Send and Preview stream it to
    // disk; the plain form of handler would hold a whole upload in memory.
    server.Post("/api/faxes", [this](Req req, Res res, const httplib::ContentReader& content) {
      Send(req, res, content);
    });
    server.Post("/api/preview", [this](Req req, Res res, const httplib::ContentReader& content) {
      Preview(req, res, content);
    });
    server.Get(handle, [this](Req req, Res res) { Detail(req, res); });
    server.Delete(handle,
                  [this](Req req, Res res) { Action(req, res, req.body, &FaxService::Delete); });
    server.Get(handle + "/pages", [this](Req req, Res res) { Pages(req, res); });
    server.Get(handle + "/cover", [this](Req req, Res res) { Cover(req, res); });
    server.Post(handle + "/cancel", small([this](Req req, Res res, const std::string& body) {
                  Action(req, res, body, &FaxService::Cancel);
                }));
    server.Post(handle + "/reschedule", small([this](Req req, Res res, const std::string& body) {
                  Reschedule(req, res, body);
                }));
    server.Post(handle + "/resend", small([this](Req req, Res res, const std::string& body) {
                  Resend(req, res, body);
                }));
    server.Post(handle + "/read", small([this](Req req, Res res, const std::string& body) {
                  Action(req, res, body, &FaxService::MarkRead);
                }));
    server.Get("/api/events", [this](Req req, Res res) { Events(req, res); });
  }
};

// Opens nothing yet: the folder, the port and the thread come with Start.
HttpServer::HttpServer(FaxService& service, ServerOptions options)
    : impl_(std::make_unique<Impl>(service, std::move(options))) {}

// Stop does nothing when the server is not running, so an explicit Stop beforehand does no harm.
HttpServer::~HttpServer() { Stop(); }

// Does nothing when already running. Failures are thrown before `running` is set, so a Stop after
// a failed Start returns at once. The handlers are in place before the port is bound, so the first
// connection finds them.
void HttpServer::Start() {
  Impl& impl = *impl_;
  if (impl.running) return;
  // An empty token would equal an empty one sent to the login, so the server does not start
  // without one.
  if (impl.options.token.empty()) throw std::runtime_error("the HTTP server needs a token");
  fs::path parent = impl.options.upload_parent;
  if (parent.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is used; a relative one would depend on the folder the program was
    // started in.
    parent = tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
  }
  if (impl.uploads.Create(parent, "casfax-http-")) {
    throw std::runtime_error("cannot make a private folder for uploads in " + parent.string());
  }

  httplib::Server& server = impl.server;
  // At least two threads, because an open event stream holds one: with a single thread one stream
  // would keep the server from answering anything else.
  const std::size_t threads = std::max<std::size_t>(impl.options.threads, 2);
  server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  const auto timeout = static_cast<time_t>(impl.options.io_timeout.count());
  server.set_read_timeout(timeout, 0);
  server.set_write_timeout(timeout, 0);
  // An idle connection also holds a thread of the pool, so it is given up after at most five
  // seconds even when the timeout for reading is longer.
  server.set_keep_alive_timeout(std::min<time_t>(timeout, 5));
  // A client that polls keeps its connection for a hundred requests rather than the library's
  // five: fewer new connections, which its listening queue of five drops when they come at once.
  server.set_keep_alive_max_count(100);
  // An answer's headers and body go out in separate writes: without this, Nagle's algorithm
  // holds the body back until the client's delayed acknowledgement, some 40 ms later.
  server.set_tcp_nodelay(true);
  // The library's own limit is set to the largest body Screen lets through. It also holds for a
  // chunked upload, which has no length for Screen to check.
  server.set_payload_max_length(impl.options.fax_limit + kMultipartSlack);
  server.set_default_headers(SecurityHeaders());
  // A client that waits for "100 Continue" before it sends the body is refused (the token, the
  // size) before it sends any of it.
  server.set_expect_100_continue_handler(
      [&impl](const httplib::Request& req, httplib::Response& res) {
        // Screened into a separate answer, so `res` stays untouched when the client may go on. The
        // request is screened again before routing, which sets the CORS headers on the real
        // answer. The default headers are not in a new Response, so they are put in by hand.
        httplib::Response refusal;
        refusal.headers = SecurityHeaders();
        if (impl.Screen(req, refusal) == httplib::Server::HandlerResponse::Unhandled) return 100;
        res = refusal;
        return res.status;
      });
  server.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
    return impl.Screen(req, res);
  });
  // The library's own refusals (no such route, a request it cannot read) in the API's words;
  // the server's own answers are left as they are.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        using R = httplib::Server::HandlerResponse;
        // An answer counts as the server's own when it has a body or, as Refuse makes it, a
        // content provider. Without the second test Refuse's words would be replaced and its
        // closing of the connection lost.
        if (!res.body.empty() || res.content_provider_) return R::Unhandled;
        SendError(res, res.status, res.status == 404 ? "no such route" : "the request failed");
        return R::Handled;
      }));
  server.set_exception_handler(
      [&impl](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        // Catches what a handler throws outside Call and Detail. The details go to the operator
        // and the client gets fixed words.
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& what) {
          impl.Problem(std::string("internal error: ") + what.what());
        } catch (...) {
          impl.Problem("internal error");
        }
        SendError(res, 500, "internal error");
      });
  server.set_logger([&impl](const httplib::Request& req, const httplib::Response& res) {
    // Method, path and status are all that is logged; headers and bodies, which carry tokens and
    // faxes, are left out.
    impl.Log(req.method + " " + req.path + " " + std::to_string(res.status));
  });
  impl.Register();

  // Binding happens here and not in the thread, so that a port already in use is reported to the
  // caller as an exception. A failed bind leaves the port at 0 or below, which the test after this
  // catches for both ways.
  if (impl.options.port == 0) {
    impl.port = server.bind_to_any_port(impl.options.address);
  } else if (server.bind_to_port(impl.options.address, impl.options.port)) {
    impl.port = impl.options.port;
  }
  if (impl.port <= 0) {
    throw std::runtime_error("cannot listen on " + impl.options.address + ":" +
                             std::to_string(impl.options.port));
  }
  // The thread refers to the server inside impl_, which stays in place until Stop has joined it.
  impl.thread = std::thread([&server] { server.listen_after_bind(); });
  impl.running = true;
  // A stop before the listening loop began would not end it: wait for the loop (it begins at
  // once; the bound is for a machine under load).
  for (int i = 0; i < 10000 && !server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The order matters. Closing the hub wakes the streams that wait in Next, which would otherwise
// keep their threads until the keepalive runs out. stop() then ends the accept loop, and join
// waits until it has wound up. `running` is a plain bool without a lock, so Start and Stop belong
// to one thread.
void HttpServer::Stop() {
  Impl& impl = *impl_;
  if (!impl.running) return;
  impl.events.Close();
  impl.server.stop();
  impl.thread.join();
  impl.running = false;
  // Given up last, when no handler can still be writing an upload into it.
  impl.uploads = os::PrivateFolder();
}

int HttpServer::port() const { return impl_->port; }

// Takes just the hub's own lock and not service_mutex, so it can be called from another thread
// while a request is with the service. With no stream open the event still goes into the ring.
void HttpServer::Publish(std::string_view kind, int handle, const Json& data) {
  impl_->events.Publish(kind, handle, data);
}

std::span<const HttpServer::Route> HttpServer::Routes() { return kRoutes; }

std::string_view HttpServer::OpenApiDocument() { return kOpenApiDocument; }

}  // namespace casfax::tool::http
