// What the HTTP server asks of a fax manager. The server parses and checks every request (the
// token, the handle, the upload) and then calls exactly one member of FaxService; an
// implementation never sees a path, a header or a file name from a request, only checked values
// and the server's own copies of uploaded files.
#ifndef CASFAX_TOOLS_CASFAX_HTTP_FAX_SERVICE_H_
#define CASFAX_TOOLS_CASFAX_HTTP_FAX_SERVICE_H_

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace casfax::tool::http {

using Json = nlohmann::json;

// Why a request was refused, which the server answers with an HTTP status of its kind.
enum class RefusalKind {
  kBadRequest,   // 400: a value the manager cannot take (a bad number, a time in the past)
  kNotFound,     // 404: no fax of that handle, or not one this action applies to
  kConflict,     // 409: the fax is in a state that forbids it (cancelling a finished fax)
  kTooLarge,     // 413: files larger than the manager takes
  kUnsupported,  // 415: a document casfax cannot make fax pages of
  kRefused,      // 422: the manager refused well-formed work (no free handle, a damaged file)
  kUnavailable,  // 503: the manager cannot answer now
};

struct Refusal {
  RefusalKind kind = RefusalKind::kRefused;
  std::string words;            // for a person: what was refused and why
  std::optional<int> cas_code;  // the manager's CAS error code (positive), when it gave one
};

// A document of a send, stored by the server in a private folder under a name of its own.
struct Upload {
  std::filesystem::path path;  // absolute; the file's extension tells its kind (.pdf, .txt, ...)
  std::string name;            // the name the client gave, for messages only
  std::uint64_t bytes = 0;
};

struct SendRequest {
  std::vector<Upload> files;         // at least one
  std::vector<std::string> numbers;  // at least one; one fax is made for each
  std::optional<std::string> to_name;
  std::optional<std::string> from_name;
  std::optional<std::string> cover_text;  // set: the fax gets a cover page with this text
  bool fine = false;                      // fine resolution instead of standard
  bool wide = false;                      // text in the wide size (FAXSETSIZE 1)
  std::optional<std::string> when;        // "YYYY-MM-DD HH:MM:SS" local time; none: now
  std::optional<unsigned> max_dials;
  std::optional<unsigned> max_tries;
  std::optional<std::int64_t> redial_wait_seconds;
  std::optional<std::int64_t> give_up_seconds;
};

struct MadeFax {
  int handle = 0;
  std::string number;
  int pages = 0;  // fax pages, the cover page included
};

// The faxes a send made, or why it made none. A send to several numbers stops at the first
// refusal; the faxes made before it stay made and are listed with the refusal.
struct SendResult {
  std::vector<MadeFax> faxes;
  std::optional<Refusal> refusal;
};

enum class Queue { kTasks, kReceived, kLog };

struct ListQuery {
  Queue queue = Queue::kTasks;
  std::optional<std::string> status;  // "completed", "failed", "unread", ... as the rows name it
  std::optional<std::string> number;  // rows whose number contains this
  std::size_t offset = 0;
  std::size_t limit = 100;
};

struct FaxList {
  std::size_t total = 0;       // rows the filters keep, before paging
  Json faxes = Json::array();  // the rows of the page, as objects with at least "handle"
};

enum class PageFormat { kPdf, kTiff, kPng };

struct PageRequest {
  PageFormat format = PageFormat::kPdf;
  std::optional<int> page;             // 1 on; none: every page (PNG needs a page)
  std::optional<int> thumbnail_width;  // PNG only: scaled to this width, in pixels
};

struct PageFile {
  std::string media_type;  // "application/pdf", "image/tiff", "image/png"
  std::string bytes;
};

// Documents rendered as a send of them would render them, without sending: the cover page first
// when there is cover text. The header line a session adds across each page is not on them.
struct PreviewRequest {
  std::vector<Upload> files;  // at least one
  std::optional<std::string> cover_text;
  bool fine = false;
  bool wide = false;
  PageFormat format = PageFormat::kPng;  // kPng: each page a PNG; kPdf: one PDF of them all
  int thumbnail_width = 400;             // kPng only: each page scaled to this width
};

struct PreviewPages {
  int pages = 0;
  std::vector<PageFile> files;  // a PNG for each page, or the one PDF
};

template <typename T>
using Answer = std::variant<T, Refusal>;

struct Done {};

// A fax manager behind the HTTP server. The server makes one call at a time; an implementation
// shares the manager with other threads of its program under a lock of its own. Handles are 1 to
// 7FFFh; a handle no queue holds is a kNotFound refusal.
class FaxService {
 public:
  virtual ~FaxService() = default;

  // Submits one fax for each number, with the files in order.
  virtual SendResult Send(const SendRequest& request) = 0;
  // The queue's rows that pass the filters, `limit` of them from `offset`, in queue order.
  virtual Answer<FaxList> List(const ListQuery& query) = 0;
  // One fax in detail: status, pages, dials, session result.
  virtual Answer<Json> Detail(int handle) = 0;
  // The fax's cover page text; kNotFound for a fax without a cover page.
  virtual Answer<std::string> CoverText(int handle) = 0;
  // The fax's pages in the asked format.
  virtual Answer<PageFile> Pages(int handle, const PageRequest& request) = 0;
  // Stops a fax that was not sent yet (hanging up when it is on the line).
  virtual Answer<Done> Cancel(int handle) = 0;
  // Removes a fax from its queue with its files.
  virtual Answer<Done> Delete(int handle) = 0;
  // Moves a waiting fax to another time, "YYYY-MM-DD HH:MM:SS" local time.
  virtual Answer<Done> Reschedule(int handle, const std::string& when) = 0;
  // Sends a logged fax again, to its own number or to these.
  virtual SendResult Resend(int handle, const std::vector<std::string>& numbers) = 0;
  // Marks a received fax read.
  virtual Answer<Done> MarkRead(int handle) = 0;
  // The pages a send of these documents would make, as the manager would render them.
  virtual Answer<PreviewPages> Preview(const PreviewRequest& request) = 0;
};

}  // namespace casfax::tool::http

#endif  // CASFAX_TOOLS_CASFAX_HTTP_FAX_SERVICE_H_
