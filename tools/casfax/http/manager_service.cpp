/*
 * Carries out the HTTP server's fax requests on the fax manager, through its CAS-style FAX...
 * calls and through the session's manager object. Each public member takes the mutex the service
 * shares with other threads; most hold it to the end, while the two that render pages hold it just
 * long enough to look up what they need. Sending and resending both fill one internal fax
 * description and hand it to a common submit loop, which builds and submits a fax for each number.
 * Failures come back as refusals of a kind the server can turn into a status, with negative
 * manager codes and caught tool errors translated on the way.
 */
#include "tools/casfax/http/manager_service.h"

#include <png.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "casfax_fax.h"
#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/live.h"
#include "tools/casfax/queues.h"
#include "tools/casfax/submit.h"

namespace casfax::tool::http {
namespace {

namespace fs = std::filesystem;

// The return after the switch covers a value outside the enumerators, which is taken as the task
// queue.
BYTE QueueNumber(Queue queue) {
  switch (queue) {
    case Queue::kTasks:
      return kTaskQueue;
    case Queue::kReceived:
      return kReceiveQueue;
    case Queue::kLog:
      return kLogQueue;
  }
  return kTaskQueue;
}

// With no reason given the words read "no fax 12 in any queue"; with one they read "no fax 12: it
// has no cover page".
Refusal NotFound(int handle, const std::string& why = "") {
  return {RefusalKind::kNotFound,
          "no fax " + std::to_string(handle) + (why.empty() ? " in any queue" : ": " + why),
          std::nullopt};
}

// A manager's negative answer as a refusal of the kind it is.
Refusal CasRefusal(const std::string& what, LONG code) {
  // Codes the switch does not name stay kRefused, so a new manager error is still answered as
  // refused work.
  RefusalKind kind = RefusalKind::kRefused;
  switch (static_cast<CasError>(code)) {
    case CasError::BadPhoneNumber:
    case CasError::InvalidParameter:
      kind = RefusalKind::kBadRequest;
      break;
    case CasError::BadEventHandle:
      kind = RefusalKind::kNotFound;
      break;
    case CasError::BoardBusy:
      kind = RefusalKind::kConflict;
      break;
    case CasError::BadPcxHeader:
    case CasError::UnexpectedEndOfFile:
      kind = RefusalKind::kUnsupported;
      break;
    default:
      break;
  }
  // This code is put together from 0x0300 and the DOS error number for a full disk, so it is
  // compared on its own after the switch and overrides the kind chosen there.
  if (code == -(0x0300 | host::kDosDiskFull)) kind = RefusalKind::kTooLarge;
  std::string words = what + " failed: ";
  // CheckCas is called for the text of the ToolError it throws on a failure code; the plain
  // "failed" words above remain if it throws nothing.
  try {
    CheckCas(what, code);
  } catch (const ToolError& error) {
    words = error.what();
  }
  // The manager's codes are negative and Refusal carries them positive: -0x0209 becomes 0x0209,
  // which is 521.
  return {kind, words, static_cast<int>(-code) & 0xFFFF};
}

// The event of a handle in whichever queue holds it.
std::optional<Event> Locate(int handle) {
  // Empty both when no queue holds the handle and when the event cannot be read from the queue
  // that was found, so callers treat the two alike.
  const std::optional<BYTE> queue = FindQueue(handle);
  if (!queue) return std::nullopt;
  return TryReadEvent(handle, *queue);
}

// A row of a list: what a person looks for first.
Json Row(const Event& event, bool in_progress) {
  const ControlRecord& control = event.record.control;
  Json row = {
      {"handle", event.handle},
      {"queue", QueueName(event.queue)},
      {"when", FormatWhen(event.date, event.time)},
      {"status", Packed(control.EventStatus)},
      {"status_text", StatusWords(control.EventStatus)},
      {"number", TerminatedText(control.Phone)},
      {"remote_csid", TerminatedText(control.RemoteCsid)},
      {"to", TerminatedText(control.DestName)},
      {"from", TerminatedText(control.SenderName)},
      {"pages", Packed(control.TotalPages)},
      {"pages_sent", Packed(control.PagesSent)},
      {"in_progress", in_progress},
      {"cover", control.CoverFlag == 1},
  };
  // The key is left out for tasks and log rows, so a client can tell "not read" from "does not
  // apply".
  if (event.queue == kReceiveQueue) row["read"] = control.CoverReadFlag == 1;
  return row;
}

struct Document {
  std::string path;  // a manager path, 79 characters at most
  BYTE type = protocol::kTypeText;
};

// One fax as Send and Resend describe it to SubmitAll, whatever the numbers it goes to. An empty
// `at` means now, and Resend leaves it so.
struct Fax {
  std::vector<Document> files;
  std::optional<std::string> to_name, from_name, cover;
  bool fine = false;
  bool wide = false;
  std::optional<Schedule> at;
};

// Any extension other than these two, .pdf included, is submitted as kTypeText.
BYTE TypeOf(const fs::path& path) {
  if (path.extension() == ".pcx") return protocol::kTypePcx;
  if (path.extension() == ".dcx") return protocol::kTypeDcx;
  return protocol::kTypeText;
}

// Submits the fax to each number as a task; stops at the first refusal.
SendResult SubmitAll(const Fax& fax, const std::vector<std::string>& numbers,
                     const os::PrivateFolder& folder) {
  SendResult result;
  for (const std::string& number : numbers) {
    // Checked before FAXQCREATE, so a bad number starts no new fax. Faxes already made for earlier
    // numbers stay in the result beside the refusal.
    if (number.empty() || number.size() > protocol::kMaxPhoneLength) {
      result.refusal = Refusal{
          RefusalKind::kBadRequest,
          "a fax number has 1 to " + std::to_string(protocol::kMaxPhoneLength) + " characters",
          std::nullopt};
      return result;
    }
    // These calls take no handle: they build up one current fax inside the manager interface. The
    // whole set is therefore repeated for each number, and nothing else may build a fax between
    // FAXQCREATE and FAXQSUBMIT, which is why callers hold the line's lock.
    FAXQCREATE(View(fax.from_name), View(fax.to_name));
    // 0 is fine and 1 is standard, the same sense in which Detail and Resend read TransferType.
    FAXSETRES(fax.fine ? 0 : 1);
    FAXSETSIZE(fax.wide ? 1 : 0);
    if (fax.at) {
      FAXSETEVENT(fax.at->date, fax.at->time);
    } else {
      FAXSETEVENT();
    }
    if (fax.cover) {
      FAXSETCVRPGE(1, LayOutCover(*fax.cover));
    } else {
      FAXSETCVRPGE(0);
    }
    for (const Document& file : fax.files) {
      const SHORT added = FAXQFILE(file.path, file.type, fax.wide ? 1 : 0);
      if (added < 0) {
        // A list error comes back negative and shifted by LIST_ERROR_BASE, so a result of
        // -(LIST_ERROR_BASE + 2) is reported as error 2. It is not a CAS code, hence no cas_code.
        result.refusal = Refusal{RefusalKind::kRefused,
                                 "adding a file to the fax failed: transfer list error " +
                                     std::to_string(-added - LIST_ERROR_BASE),
                                 std::nullopt};
        return result;
      }
    }
    const SHORT handle = FAXQSUBMIT((folder.path() / "task.ctl").string(), number);
    if (handle < 0) {
      result.refusal = CasRefusal("sending to " + Printable(number), handle);
      return result;
    }
    // The page count is read back from the submitted event. The fax exists by now, so failing to
    // find or read it leaves the count at 0 and is no refusal.
    int pages = 0;
    if (const auto queue = FindQueue(handle)) {
      if (const auto event = TryReadEvent(handle, *queue)) {
        pages = static_cast<int>(event->record.control.TotalPages);
      }
    }
    result.faxes.push_back({handle, number, pages});
  }
  return result;
}

// Opened in binary so that no line-end translation alters the bytes. A file that cannot be opened
// gives an empty string.
std::string ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page scaled down to `width` pixels as 8-bit grey, each pixel the share of white in the
// box of page pixels it stands for. A row has 8 pixels a millimetre; a page 7.7 fine rows or
// 3.85 standard rows a millimetre.
std::optional<std::string> Thumbnail(const fax::Page& page, int width) {
  // Page pixels for each thumbnail pixel, across and then down. Rows and columns differ in
  // density, so the vertical step is corrected to keep the page's proportions. For a page 1728
  // pixels wide and a width of 400, step is 4.32 and row_step 4.158 for fine rows or 2.079 for
  // standard ones; 2200 fine rows and 1100 standard rows both give a height of 529. The width must
  // be at least 1.
  const double step = static_cast<double>(fax::kPageWidth) / width;
  const double row_step = step * (page.resolution == fax::Resolution::kFine ? 7.7 : 3.85) / 8.0;
  // At least one row, since a PNG cannot have a height of zero.
  const int height = std::max(1, static_cast<int>(page.rows / row_step));
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const int y0 = static_cast<int>(y * row_step);
    // The box covers at least one row even when row_step is below 1 and both ends truncate to the
    // same row, and it never runs past the last row of the page. The columns below are bounded in
    // the same way.
    const int y1 = std::min(page.rows, std::max(y0 + 1, static_cast<int>((y + 1) * row_step)));
    for (int x = 0; x < width; ++x) {
      const int x0 = static_cast<int>(x * step);
      const int x1 = std::min(fax::kPageWidth, std::max(x0 + 1, static_cast<int>((x + 1) * step)));
      int black = 0;
      for (int yy = y0; yy < y1; ++yy) {
        for (int xx = x0; xx < x1; ++xx) black += page.Black(xx, yy) ? 1 : 0;
      }
      // Zero for a page without rows, where the box is empty; the divisor is then raised to 1 and
      // the pixel comes out white.
      const int cells = (y1 - y0) * (x1 - x0);
      // Integer arithmetic: 5 black pixels in a box of 20 give 255 - 63 = 192.
      grey[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(255 - (255 * black) / std::max(cells, 1));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_GRAY;
  // libpng is called twice: with no buffer it only reports the size needed, then it writes into a
  // string of that size. A row stride of 0 means the rows lie next to each other without padding.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr)) {
    return std::nullopt;
  }
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, grey.data(), 0, nullptr)) {
    return std::nullopt;
  }
  // The second call sets size to the bytes really written, so anything left over is cut off.
  bytes.resize(size);
  return bytes;
}

// Why a preview could not be made, as the send of the same documents would be refused.
RefusalKind PreviewRefusalKind(fax::Error error) {
  switch (error) {
    case fax::Error::kUnknownFormat:
      return RefusalKind::kUnsupported;
    case fax::Error::kTooLarge:
      return RefusalKind::kTooLarge;
    default:
      return RefusalKind::kRefused;
  }
}

}  // namespace

// The mutex is the caller's own, not a copy, and must outlive the service. It is not recursive, so
// a member that holds it must not call another public member.
ManagerFaxService::ManagerFaxService(Session& session, std::mutex& line)
    : session_(session), line_(line) {}

SendResult ManagerFaxService::Send(const SendRequest& request) {
  // Held for the whole send, because both the fax being built and the redial limits changed below
  // are shared by everyone who uses the manager.
  const std::lock_guard lock(line_);
  SendResult result;
  // Records the refusal in result and returns a copy of it, so a check can refuse in one
  // statement.
  const auto refuse = [&](RefusalKind kind, const std::string& words) {
    result.refusal = Refusal{kind, words, std::nullopt};
    return result;
  };
  for (const auto& name : {request.to_name, request.from_name}) {
    if (name && name->size() > protocol::kMaxNameLength) {
      return refuse(
          RefusalKind::kBadRequest,
          "a name has at most " + std::to_string(protocol::kMaxNameLength) + " characters");
    }
  }
  Fax fax;
  fax.to_name = request.to_name;
  fax.from_name = request.from_name;
  fax.cover = request.cover_text;
  fax.fine = request.fine;
  fax.wide = request.wide;
  try {
    if (request.when) {
      const manager::LocalSeconds now = session_.Now();
      // A time is taken until 60 seconds after it. At 12:00:30 a request for 12:00:00 passes,
      // while one for 11:59:30 is refused, since 11:59:30 plus a minute is not later than now.
      fax.at = ParseWhen(*request.when, now);
      // The minute under way has not passed yet, as for `casfax send --at`.
      if (MomentOf(*fax.at) + 60 <= now) {
        return refuse(RefusalKind::kBadRequest, "the time '" + *request.when + "' has passed");
      }
    }
  } catch (const UsageError& error) {
    return refuse(RefusalKind::kBadRequest, error.what());
  }
  for (const Upload& file : request.files) {
    // The manager's paths hold 79 characters at most. The path is the server's own choice, so the
    // client is not told that its request was bad.
    if (file.path.string().size() > 79) {
      return refuse(RefusalKind::kRefused, "the upload folder's path is too long for the manager");
    }
    fax.files.push_back({file.path.string(), TypeOf(file.path)});
  }
  const os::PrivateFolder folder = MakePrivateFolder();
  // Redial limits of this send only: the manager's own are put back after it.
  const manager::Redials defaults = session_.manager().redials();
  // Tests whether a value was given, not what it is: max_tries of 0 still counts as a limit of
  // this send.
  const bool own_redials = request.max_dials || request.max_tries || request.redial_wait_seconds ||
                           request.give_up_seconds;
  if (own_redials) {
    // Starts from the manager's limits, so those the request leaves out keep their present values.
    // A max_dials of 0 is raised to 1.
    manager::Redials redials = defaults;
    if (request.max_dials) redials.max_dials = std::max(1u, *request.max_dials);
    if (request.max_tries) redials.max_tries = *request.max_tries;
    if (request.redial_wait_seconds) redials.wait_seconds = *request.redial_wait_seconds;
    if (request.give_up_seconds) redials.give_up_seconds = *request.give_up_seconds;
    session_.manager().SetRedials(redials);
  }
  result = SubmitAll(fax, request.numbers, folder);
  if (own_redials) session_.manager().SetRedials(defaults);
  return result;
}

Answer<FaxList> ManagerFaxService::List(const ListQuery& query) {
  const std::lock_guard lock(line_);
  const BYTE queue = QueueNumber(query.queue);
  StatusFilter filter;
  // Three states: unset keeps every row, true only the read ones, false only the unread ones. Read
  // and unread are handled apart from StatusFilter because they come from CoverReadFlag and not
  // from the event status.
  std::optional<bool> read;
  if (query.status == "read" || query.status == "unread") {
    if (queue != kReceiveQueue) {
      return Refusal{RefusalKind::kBadRequest, "only received faxes are read or unread",
                     std::nullopt};
    }
    read = query.status == "read";
  } else if (query.status) {
    try {
      filter = ParseStatusFilter(*query.status);
    } catch (const UsageError& error) {
      return Refusal{RefusalKind::kBadRequest, error.what(), std::nullopt};
    }
  }
  // Read once before the walk, so all rows are compared with the same current event. Only the task
  // queue can hold it.
  const std::optional<CurrentEvent> current =
      queue == kTaskQueue ? ReadCurrentEvent() : std::nullopt;
  // The handles with dial records are gathered up front, so the loop asks for dials only where
  // there are some. Received faxes are not looked up.
  std::set<SHORT> dialled;
  if (queue != kReceiveQueue) {
    for (const SHORT handle : session_.manager().EventsWithDials()) dialled.insert(handle);
  }
  FaxList list;
  for (const SHORT handle : WalkQueue(queue, filter.manager)) {
    std::optional<Event> event = TryReadEvent(handle, queue);
    if (!event) continue;  // it left the queue meanwhile
    // Called before the filters and Row look at the control record, so they see whatever progress
    // it puts there.
    const bool live = ApplyLiveProgress(handle, current, event->record.control);
    const ControlRecord& control = event->record.control;
    // Failed events have a negative status; this narrows what the manager's own filter has already
    // let through.
    if (filter.failed_only && control.EventStatus >= 0) continue;
    if (read && (control.CoverReadFlag == 1) != *read) continue;
    if (query.number) {
      // A received fax is matched on the remote CSID, the others on the number dialled. Matching
      // is by substring, so an empty filter text keeps every row.
      const std::string_view number = queue == kReceiveQueue ? TerminatedText(control.RemoteCsid)
                                                             : TerminatedText(control.Phone);
      if (number.find(*query.number) == std::string_view::npos) continue;
    }
    // Every row that passes the filters is counted, on the page or not. With an offset of 100 and
    // a limit of 50, indexes 100 to 149 become rows, and the loop goes on to the end of the queue
    // to complete total.
    const std::size_t index = list.total++;
    if (index < query.offset || index >= query.offset + query.limit) continue;
    Json row = Row(*event, live);
    if (dialled.contains(handle))
      row["dials"] = DialsJson(session_.manager().Dials(handle), *event);
    list.faxes.push_back(std::move(row));
  }
  return list;
}

Answer<Json> ManagerFaxService::Detail(int handle) {
  const std::lock_guard lock(line_);
  std::optional<Event> event = Locate(handle);
  if (!event) return NotFound(handle);
  // The current event is only read for a task; for the other queues the test stops at the queue
  // and the record stays as stored.
  const bool live = event->queue == kTaskQueue &&
                    ApplyLiveProgress(event->handle, ReadCurrentEvent(), event->record.control);
  const ControlRecord& control = event->record.control;
  Json json = Row(*event, live);
  json["tag"] = TerminatedText(control.AppTag);
  json["resolution"] = control.TransferType == 0 ? "fine" : "standard";
  json["files_sent"] = Packed(control.FilesSent);
  json["connect_seconds"] = ConnectSeconds(control);
  Json files = Json::array();
  for (std::size_t i = 0; i < event->record.files.size(); ++i) {
    const FileTransferRecord& file = event->record.files[i];
    // Files are numbered from 1, as SubmittedFile counts them in Resend.
    files.push_back({{"number", i + 1},
                     {"type", FileTypeWords(file.FileType)},
                     {"status", FileStatusWords(file.FileStatus)},
                     {"bytes", Packed(file.FileSize)},
                     {"pages", Packed(file.PageCount)},
                     {"pages_sent", Packed(file.PagesSent)}});
  }
  json["files"] = files;
  const SHORT id = static_cast<SHORT>(handle);
  // Null says that dials do not apply to a received fax, which differs from a sent fax with no
  // dials recorded.
  json["dials"] = event->queue == kReceiveQueue ? Json(nullptr)
                                                : DialsJson(session_.manager().Dials(id), *event);
  // Stays null when the manager has no session report for the fax.
  json["session"] = nullptr;
  if (const auto report = session_.manager().Report(id)) {
    json["session"] = {
        {"completion", report->completion},    {"completion_text", report->completion_text},
        {"bit_rate", report->bit_rate},        {"ecm", report->ecm},
        {"bad_rows", report->bad_rows},        {"pages_received", report->pages_received},
        {"call_seconds", report->call_seconds}};
  }
  // Tells a client beforehand whether Pages will find anything, as both ask FaxPages.
  json["has_pages"] = session_.manager().FaxPages(id).has_value();
  if (!event->record.problem.empty()) json["problem"] = event->record.problem;
  return json;
}

Answer<std::string> ManagerFaxService::CoverText(int handle) {
  const std::lock_guard lock(line_);
  const std::optional<Event> event = Locate(handle);
  if (!event) return NotFound(handle);
  // The cover flag decides, not the text: a cover page with empty text is answered with an empty
  // string and not with a refusal.
  if (event->record.control.CoverFlag != 1) return NotFound(handle, "it has no cover page");
  return event->record.cover;
}

Answer<PageFile> ManagerFaxService::Pages(int handle, const PageRequest& request) {
  // Only the lookup of the path happens under the lock; reading and converting the pages can take
  // long and would hold up the other users of the manager.
  std::optional<fs::path> tiff;
  {
    const std::lock_guard lock(line_);
    if (!FindQueue(handle)) return NotFound(handle);
    tiff = session_.manager().FaxPages(static_cast<SHORT>(handle));
  }
  if (!tiff) {
    return NotFound(handle, "it has no fax pages (it was not received, or not sent yet)");
  }
  // The pages file is the manager's finished copy, read without the line's lock.
  if (request.format == PageFormat::kTiff && !request.page) {
    // The whole fax as TIFF is the stored file itself, so nothing is decoded or written anew.
    return PageFile{"image/tiff", ReadBytes(*tiff)};
  }
  const os::PrivateFolder folder = MakePrivateFolder();
  const fs::path out = folder.path() / (request.format == PageFormat::kPdf    ? "pages.pdf"
                                        : request.format == PageFormat::kTiff ? "pages.tif"
                                                                              : "page.png");
  // The writer is chosen by the file's extension, which is why the name above follows the format.
  std::unique_ptr<fax::PageWriter> writer = fax::OpenWriterFor(out);
  int seen = 0;
  std::optional<std::string> thumbnail;
  bool thumbnail_failed = false;
  const fax::Status read = fax::ReadTiff(*tiff, fax::RenderOptions{}, [&](const fax::Page& page) {
    ++seen;
    // Pages that were not asked for are skipped but still counted, so after the read seen is the
    // page count of the fax.
    if (request.page && seen != *request.page) return fax::Status{};
    // A thumbnail is drawn straight from the page and bypasses the writer. A failure is only noted
    // here and is answered after the read.
    if (request.thumbnail_width) {
      thumbnail = Thumbnail(page, *request.thumbnail_width);
      thumbnail_failed = !thumbnail;
      return fax::Status{};
    }
    return writer->Add(page);
  });
  if (!read.ok()) {
    return Refusal{RefusalKind::kRefused, "the fax's pages cannot be read: " + read.message,
                   std::nullopt};
  }
  // Can only be judged once all pages were seen: page 5 of a fax with 3 pages is answered with "it
  // has 3 pages".
  if (request.page && *request.page > seen) {
    return NotFound(handle, "it has " + std::to_string(seen) + (seen == 1 ? " page" : " pages"));
  }
  if (thumbnail_failed) {
    return Refusal{RefusalKind::kRefused, "the thumbnail could not be made", std::nullopt};
  }
  // Returned before Finish, since the writer was given no page in this case.
  if (thumbnail) return PageFile{"image/png", *thumbnail};
  // The output must be finished before its bytes are read back below.
  if (const fax::Status finished = writer->Finish(); !finished.ok()) {
    return Refusal{RefusalKind::kRefused, "the pages cannot be written: " + finished.message,
                   std::nullopt};
  }
  // The name is page-1 whatever page was asked for: the writer was given only that page, so page 3
  // of the fax is the first one it writes.
  if (request.format == PageFormat::kPng) {
    return PageFile{"image/png", ReadBytes(folder.path() / "page-1.png")};
  }
  return PageFile{request.format == PageFormat::kPdf ? "application/pdf" : "image/tiff",
                  ReadBytes(out)};
}

Answer<Done> ManagerFaxService::Cancel(int handle) {
  const std::lock_guard lock(line_);
  const std::optional<BYTE> queue = FindQueue(handle);
  if (!queue) return NotFound(handle);
  if (*queue != kTaskQueue) {
    return Refusal{RefusalKind::kConflict,
                   "fax " + std::to_string(handle) + " is in " + QueuePhrase(*queue) +
                       ": only a fax waiting to be sent can be cancelled",
                   std::nullopt};
  }
  // A fax being worked on right now has to be aborted; one still waiting is simply deleted from
  // the task queue. The lock keeps other users of the line out between this look and the call that
  // follows.
  if (const auto current = ReadCurrentEvent(); current && current->handle == handle) {
    const LONG aborted = FAXABORTCEVENT();
    if (aborted < 0) return CasRefusal("cancelling fax " + std::to_string(handle), aborted);
    return Done{};
  }
  const LONG removed = FAXDELETEONE(handle, kTaskQueue, 0);
  if (removed < 0) return CasRefusal("cancelling fax " + std::to_string(handle), removed);
  return Done{};
}

Answer<Done> ManagerFaxService::Delete(int handle) {
  const std::lock_guard lock(line_);
  const std::optional<BYTE> queue = FindQueue(handle);
  if (!queue) return NotFound(handle);
  const LONG result = FAXDELETEONE(handle, *queue, 0);
  // CasRefusal would make a conflict of this code too; it is caught here for words that tell the
  // client what to do first.
  if (result == static_cast<SHORT>(CasError::BoardBusy)) {
    return Refusal{RefusalKind::kConflict,
                   "fax " + std::to_string(handle) + " is being sent right now; cancel it first",
                   0x0209};
  }
  if (result < 0) return CasRefusal("deleting fax " + std::to_string(handle), result);
  return Done{};
}

// As `casfax reschedule` does it: the task is parked at a moment no one reaches, so it cannot
// fall due between the two calls that set its date and its time, then given its time and date.
Answer<Done> ManagerFaxService::Reschedule(int handle, const std::string& text) {
  const std::lock_guard lock(line_);
  const manager::LocalSeconds now = session_.Now();
  Schedule when;
  try {
    when = ParseWhen(text, now);
  } catch (const UsageError& error) {
    return Refusal{RefusalKind::kBadRequest, error.what(), std::nullopt};
  }
  // A moment already past becomes now, where Send refuses it. A Schedule is a day count and the
  // seconds within that day: 172805 splits into day 2 and second 5.
  if (MomentOf(when) < now) when = {static_cast<LONG>(now / 86400), static_cast<LONG>(now % 86400)};
  const std::optional<BYTE> queue = FindQueue(handle);
  if (!queue) return NotFound(handle);
  if (*queue != kTaskQueue) {
    return Refusal{RefusalKind::kConflict,
                   "fax " + std::to_string(handle) + " is in " + QueuePhrase(*queue) +
                       ": only a fax waiting in the task queue can be rescheduled",
                   std::nullopt};
  }
  const std::string what = "rescheduling fax " + std::to_string(handle);
  // The old date and time are kept for undoing a half-made change. The getters report failure in
  // AX and not in their result, so AX must be tested before the next call overwrites it.
  const LONG old_date = FAXGETEVENTD(handle, kTaskQueue);
  if (static_cast<SHORT>(REGISTERS.AX) < 0)
    return CasRefusal(what, static_cast<SHORT>(REGISTERS.AX));
  const LONG old_time = FAXGETEVENTT(handle, kTaskQueue);
  if (static_cast<SHORT>(REGISTERS.AX) < 0)
    return CasRefusal(what, static_cast<SHORT>(REGISTERS.AX));
  // Without this step a change of time alone could make the task due. At noon, with a fax set for
  // 18:00 today and moved to 09:00 tomorrow, setting the time first would leave it at 09:00 today,
  // which has passed.
  if (const LONG result = FAXSETEVENTD(handle, LastMoment().date); result < 0) {
    return CasRefusal(what, result);
  }
  // If this fails the time is still the old one, so only the date needs to be put back.
  if (const LONG result = FAXSETEVENTT(handle, when.time); result < 0) {
    FAXSETEVENTD(handle, old_date);
    return CasRefusal(what, result);
  }
  // On failure the old time is restored while the date is still parked, and the old date last, for
  // the same reason as on the way in.
  if (const LONG result = FAXSETEVENTD(handle, when.date); result < 0) {
    FAXSETEVENTT(handle, old_time);
    FAXSETEVENTD(handle, old_date);
    return CasRefusal(what, result);
  }
  return Done{};
}

SendResult ManagerFaxService::Resend(int handle, const std::vector<std::string>& numbers) {
  const std::lock_guard lock(line_);
  SendResult result;
  const auto refuse = [&](Refusal refusal) {
    result.refusal = std::move(refusal);
    return result;
  };
  const std::optional<BYTE> queue = FindQueue(handle);
  if (!queue || *queue != kLogQueue) {
    return refuse(NotFound(handle, "only a fax in the log can be sent again"));
  }
  const std::optional<Event> event = TryReadEvent(handle, kLogQueue);
  if (!event) return refuse(NotFound(handle));
  const ControlRecord& control = event->record.control;
  // Only events of type 0 with a transfer type of 0 (fine) or 1 (standard) can be described by the
  // Fax built below.
  if (control.EventType != 0 || control.TransferType > 1) {
    return refuse(
        {RefusalKind::kConflict, "this event is no fax that can be sent again", std::nullopt});
  }
  const os::PrivateFolder folder = MakePrivateFolder();
  Fax fax;
  const SHORT id = static_cast<SHORT>(handle);
  // All files are copied before anything is submitted, so a file missing from the spool refuses
  // the whole resend and leaves no fax made.
  for (std::size_t i = 0; i < event->record.files.size(); ++i) {
    const FileTransferRecord& file = event->record.files[i];
    const auto copy = session_.manager().SubmittedFile(id, static_cast<unsigned>(i + 1));
    // The copy's extension follows the type recorded with the fax, and the same type is passed on
    // to the submit.
    const char* extension = file.FileType == protocol::kTypePcx   ? ".pcx"
                            : file.FileType == protocol::kTypeDcx ? ".dcx"
                                                                  : ".txt";
    if (!copy) {
      return refuse({RefusalKind::kConflict,
                     "file " + std::to_string(i + 1) + " of the fax is no longer in the spool",
                     std::nullopt});
    }
    try {
      fax.files.push_back(
          {CopySubmitted(*copy, folder, "file-" + std::to_string(i + 1) + extension),
           file.FileType});
    } catch (const ToolError& error) {
      return refuse({RefusalKind::kRefused, error.what(), std::nullopt});
    }
  }
  if (fax.files.empty()) return refuse({RefusalKind::kConflict, "the fax has no files", {}});
  // An empty field in the record means that no name was given, so it becomes an unset name and not
  // an empty one.
  const auto field = [](std::string_view text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  fax.to_name = field(TerminatedText(control.DestName));
  fax.from_name = field(TerminatedText(control.SenderName));
  fax.fine = control.TransferType == 0;
  // The first file's text size stands for the whole fax, since SubmitAll uses one size for all
  // files. The record has at least one file here, as an empty list was refused above.
  fax.wide = event->record.files.front().TextSize == 1;
  if (control.CoverFlag == 1) fax.cover = event->record.cover;
  // Without numbers the fax goes to the one it was logged with.
  const std::vector<std::string> to =
      numbers.empty() ? std::vector<std::string>{std::string(TerminatedText(control.Phone))}
                      : numbers;
  const manager::Redials defaults = session_.manager().redials();
  // The new faxes are made under the redial limits the original had; with no dial record the
  // manager's present limits apply.
  const auto dials = session_.manager().Dials(id);
  if (dials) session_.manager().SetRedials(dials->limits);
  result = SubmitAll(fax, to, folder);
  if (dials) session_.manager().SetRedials(defaults);
  return result;
}

Answer<Done> ManagerFaxService::MarkRead(int handle) {
  const std::lock_guard lock(line_);
  // FindQueue gives an empty optional for an unknown handle, which never equals a queue number, so
  // one test covers both an unknown fax and one in another queue.
  if (FindQueue(handle) != kReceiveQueue) return NotFound(handle, "no received fax has it");
  const LONG result = FAXSETCVRSTAT(handle, 1);
  if (result < 0) return CasRefusal("marking fax " + std::to_string(handle) + " read", result);
  return Done{};
}

// As the manager renders a task's pages (its page options, the cover form the send lays out),
// without the line's lock but for reading those options.
Answer<PreviewPages> ManagerFaxService::Preview(const PreviewRequest& request) {
  fax::RenderOptions render;
  {
    const std::lock_guard lock(line_);
    // This is a reference into the manager, so the options are copied out while the lock is held;
    // rendering then uses the copies alone.
    const manager::PageOptions& pages = session_.manager().page_options();
    render.paper = pages.paper;
    render.ghostscript = pages.ghostscript;
    render.converter_seconds = pages.converter_seconds;
    render.converter_memory = pages.converter_memory;
  }
  render.resolution = request.fine ? fax::Resolution::kFine : fax::Resolution::kStandard;
  render.text = fax::TextLayoutFor(request.wide ? 1 : 0);
  std::optional<std::string> cover;
  if (request.cover_text) {
    try {
      cover = LayOutCover(*request.cover_text);
    } catch (const ToolError& error) {
      return Refusal{RefusalKind::kBadRequest, error.what(), std::nullopt};
    }
  }
  PreviewPages preview;
  const os::PrivateFolder folder = MakePrivateFolder();
  const fs::path pdf = folder.path() / "preview.pdf";
  // Stays null for PNG, and the sink below tells the two formats apart by that.
  std::unique_ptr<fax::PageWriter> writer;
  if (request.format == PageFormat::kPdf) writer = fax::OpenWriterFor(pdf);
  // One sink takes the cover page and all documents, so the page count and the list of files run
  // on across them.
  const fax::PageSink sink = [&](const fax::Page& page) {
    ++preview.pages;
    if (writer) return writer->Add(page);
    auto thumbnail = Thumbnail(page, request.thumbnail_width);
    // Returned as a failure of the render, which ends in a kRefused answer.
    if (!thumbnail) return fax::Status{fax::Error::kIo, "a page could not be drawn"};
    preview.files.push_back({"image/png", std::move(*thumbnail)});
    return fax::Status{};
  };
  const auto refused = [](const fax::Status& status, const std::string& what) {
    return Refusal{PreviewRefusalKind(status.error), what + ": " + status.message, std::nullopt};
  };
  // The cover goes through the sink first, so it is page 1 of the preview as it is of the fax.
  if (cover) {
    const fax::Status made = fax::RenderCover(fax::CoverPage{*cover, {}}, render, sink);
    if (!made.ok()) return refused(made, "the cover page cannot be laid out");
  }
  for (const Upload& file : request.files) {
    // The first document that fails refuses the whole preview, and the pages already made are
    // dropped. The message uses the client's name for the file, not the server's path.
    const fax::Status made = fax::RenderDocument(file.path, render, sink);
    if (!made.ok()) return refused(made, "no fax pages can be made of '" + file.name + "'");
  }
  if (writer) {
    // The PDF must be finished before it is read. It is a single entry in files while pages counts
    // what is in it: a cover and three document pages give 4 pages and 1 file.
    if (const fax::Status finished = writer->Finish(); !finished.ok()) {
      return refused(finished, "the pages cannot be written");
    }
    preview.files.push_back({"application/pdf", ReadBytes(pdf)});
  }
  return preview;
}

}  // namespace casfax::tool::http
