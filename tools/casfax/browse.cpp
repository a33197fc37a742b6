// list, show and status: what is in the queues, one event in full, and the manager's state. Each
// prints a table or a page of text, or with --json the same facts as a JSON document.
#include <array>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string_view>

#include "casfax_fax.h"
#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/live.h"
#include "tools/casfax/queues.h"

namespace casfax::tool {
namespace {

namespace fs = std::filesystem;

// The facts of an event that the table and the JSON forms both carry.
Json EventSummary(const Event& event) {
  // The status_text set here comes from the record alone. List and Show overwrite it with
  // LiveStatusWords, which also takes into account whether the line has an owner, so a new caller
  // must do the same if it wants live wording.
  const ControlRecord& control = event.record.control;
  return {
      {"handle", event.handle},
      {"queue", QueueName(event.queue)},
      {"date", FormatDate(event.date)},
      {"time", host::FormatTime(event.time)},
      {"status", Packed(control.EventStatus)},
      {"status_text", StatusWords(control.EventStatus)},
      {"number", TerminatedText(control.Phone)},
      {"remote_csid", TerminatedText(control.RemoteCsid)},
      {"destination", TerminatedText(control.DestName)},
      {"pages_total", Packed(control.TotalPages)},
      {"pages_sent", Packed(control.PagesSent)},
      {"files", event.record.files.size()},
  };
}

// Builds on EventSummary, so "files" stays the number of files and the entries themselves go under
// "file_list". Show then replaces or adds keys on the result, such as status_text, dials and
// session.
Json EventDetail(const Event& event) {
  const ControlRecord& control = event.record.control;
  Json json = EventSummary(event);
  json["event_type"] = control.EventType;
  json["transfer_type"] = control.TransferType;
  json["sender"] = TerminatedText(control.SenderName);
  json["logo"] = TerminatedText(control.LogoPath);
  json["tag"] = TerminatedText(control.AppTag);
  json["files_sent"] = Packed(control.FilesSent);
  json["error_count"] = Packed(control.ErrorCount);
  json["connect_seconds"] = ConnectSeconds(control);
  // A null cover means the event has none; a cover page without text still comes out as an empty
  // string. Any flag value but 1 counts as no cover, as in the text form.
  json["cover"] = control.CoverFlag == 1 ? Json(event.record.cover) : Json(nullptr);
  json["cover_read"] = control.CoverReadFlag == 1;
  Json files = Json::array();
  // Numbers start at 1, the same numbering ReadPageFacts uses when it asks the manager for a
  // submitted file.
  for (std::size_t i = 0; i < event.record.files.size(); ++i) {
    const FileTransferRecord& file = event.record.files[i];
    files.push_back({
        {"number", i + 1},
        {"path", TerminatedText(file.QFileName)},
        {"type", FileTypeWords(file.FileType)},
        {"status", FileStatusWords(file.FileStatus)},
        {"size", Packed(file.FileSize)},
        {"bytes_sent", Packed(file.BytesSent)},
        {"pages", Packed(file.PageCount)},
        {"pages_sent", Packed(file.PagesSent)},
    });
  }
  // Entry i belongs to event.record.files[i]. Show relies on this when it adds the format to each
  // entry by index.
  json["file_list"] = files;
  // Unlike cover, this key is left out when there is nothing to tell, so a reader must test for
  // its presence and not for null.
  if (!event.record.problem.empty()) json["problem"] = event.record.problem;
  return json;
}

// A received event shows its total alone, "3"; the others show sent and total, "1/3".
std::string Pages(const Event& event) {
  const ControlRecord& control = event.record.control;
  if (event.queue == kReceiveQueue) return std::to_string(control.TotalPages);
  return std::to_string(control.PagesSent) + "/" + std::to_string(control.TotalPages);
}

using DialRecord = manager::DialRecord;

// The calls made for a send: "2/12 busy", the failed calls, the most there may be, and how the
// last one failed.
std::string DialWords(const std::optional<DialRecord>& dials) {
  // With no failed call there is no last failure to put into words, so a record with zero dials
  // gives the same empty cell as no record.
  if (!dials || dials->dials == 0) return "";
  return std::to_string(dials->dials) + "/" + std::to_string(dials->limits.max_dials) + " " +
         DialFailureWords(dials->last_failure);
}

// Holds the parsed command line of list. An absent status means no filter at all, and also chooses
// the wording printed when no row is left.
struct ListArgs {
  std::string queue = "tasks";
  std::optional<std::string> status;
  bool reverse = false;
  bool json = false;
};

// The status of an event as a list shows it: the call in progress with its pages, "sending 1/2".
std::string ListStatus(const Event& event, bool in_progress, bool line_owned) {
  const ControlRecord& control = event.record.control;
  std::string words = LiveStatusWords(control.EventStatus, line_owned);
  // A task that waits for an owner has no call under way, so it gets no page count, whatever
  // in_progress says.
  if (words == kWaitsForOwner) return words;
  if (in_progress) {
    words += " " + std::to_string(control.PagesSent) + "/" + std::to_string(control.TotalPages);
  }
  return words;
}

// Walks one queue and fills either the JSON array or the table rows, never both. Finding nothing
// is not a failure: an empty result also returns 0.
int List(Session& session, const ListArgs& args) {
  const BYTE queue = ParseQueue(args.queue);
  const StatusFilter filter = args.status ? ParseStatusFilter(*args.status) : StatusFilter{};
  // Read once, before the walk, so that every handle is compared with the same call in progress.
  // Queues other than the tasks have no current event.
  const std::optional<CurrentEvent> current =
      queue == kTaskQueue ? ReadCurrentEvent() : std::nullopt;
  const bool line_owned = ServeOwner(session.manager().state_folder()).has_value();
  // Sends show the calls that failed so far; a task with some waits for its next dial at its time.
  const bool sends = queue != kReceiveQueue;
  // The handles with a dial record are fetched in one go, so the manager is asked for a record
  // just for these and not for each event of a long log.
  std::set<SHORT> dialled;
  if (sends) {
    for (const SHORT handle : session.manager().EventsWithDials()) dialled.insert(handle);
  }
  // A handle outside the set gives an empty optional, which becomes null in JSON and an empty cell
  // in the table.
  const auto dials = [&](SHORT handle) {
    return dialled.contains(handle) ? session.manager().Dials(handle) : std::nullopt;
  };
  // Each event becomes its row (or JSON summary) as it is read: a queue of thousands is not
  // kept whole in memory.
  Json list = Json::array();
  std::vector<std::vector<std::string>> rows;
  // The filter works in two halves: filter.manager goes into the walk, while failed_only is tested
  // below, once the event has been read.
  for (SHORT handle : WalkQueue(queue, filter.manager, args.reverse)) {
    // The line keeps moving while the tool reads: a task that finished meanwhile has left.
    std::optional<Event> read = TryReadEvent(handle, queue);
    if (!read) continue;
    Event& event = *read;
    // This comes before the filter, the summary and the row. The control reference below points at
    // the same record, so all of them see the values as this call leaves them.
    const bool live = ApplyLiveProgress(handle, current, event.record.control);
    const ControlRecord& control = event.record.control;
    // Failures are the negative statuses: with failed_only set, an event of status 0 or above is
    // passed over.
    if (filter.failed_only && control.EventStatus >= 0) continue;
    if (args.json) {
      Json summary = EventSummary(event);
      // Replaces the text from EventSummary, which knows nothing of the line's owner.
      summary["status_text"] = LiveStatusWords(control.EventStatus, line_owned);
      summary["in_progress"] = live;
      // Received events get no dials key at all here, whereas show gives them a null one.
      if (sends) summary["dials"] = DialsJson(dials(event.handle), event);
      list.push_back(std::move(summary));
      continue;
    }
    // The cells must stay in the order of the header below: seven here, and an eighth for DIALS
    // when the queue holds sends. Text taken from the record goes through Printable before it
    // reaches the terminal; the JSON form carries it as it is.
    rows.push_back({std::to_string(event.handle), FormatWhen(event.date, event.time),
                    ListStatus(event, live, line_owned),
                    Printable(queue == kReceiveQueue ? TerminatedText(control.RemoteCsid)
                                                     : TerminatedText(control.Phone)),
                    Printable(TerminatedText(control.DestName)), Pages(event),
                    std::to_string(event.record.files.size())});
    if (sends) rows.back().push_back(DialWords(dials(event.handle)));
  }
  // This stands before the test for empty rows because rows is never filled in JSON mode. An empty
  // queue gives an empty events array and no sentence.
  if (args.json) {
    PrintJson({{"queue", QueueName(queue)}, {"events", list}});
    return 0;
  }
  if (rows.empty()) {
    const std::string phrase = QueuePhrase(queue);
    // The first letter is swapped for a capital T, so the phrase must begin with a small t: "the
    // log" would give "The log is empty." With a status given, the queue itself may well hold
    // events, so the sentence speaks of the status instead.
    std::cout << (args.status ? "No event with that status in " + phrase
                              : "T" + phrase.substr(1) + " is empty")
              << ".\n";
    return 0;
  }
  std::vector<std::string> header = {
      "HANDLE", "DATE       TIME", "STATUS", queue == kReceiveQueue ? "FROM" : "NUMBER",
      "TO",     "PAGES",           "FILES"};
  // Tied to the same flag as the extra cell in each row, so header and rows keep the same width.
  if (sends) header.push_back("DIALS");
  PrintTable(header, rows);
  return 0;
}

// Holds the parsed command line of show. Without a queue, Show looks through all three for the
// handle.
struct ShowArgs {
  LONG handle = 0;
  std::optional<std::string> queue;
  bool json = false;
};

// How the fax session of a finished send went, in words: "completed, 14400 bit/s, ECM, ...".
std::string SessionWords(const manager::CallReport& report) {
  return Printable(report.completion_text) + " (code " + std::to_string(report.completion) + "), " +
         std::to_string(report.bit_rate) + " bit/s, " + (report.ecm ? "ECM" : "no ECM") + ", " +
         std::to_string(report.bad_rows) + " bad rows, " + std::to_string(report.pages_received) +
         " pages received";
}

// An event's pages counted by resolution.
struct Resolutions {
  std::uint32_t standard = 0;
  std::uint32_t fine = 0;
  // Whatever is not kFine counts as standard. The default of one page serves the TIFF callback and
  // the cover; a drawn document passes its whole page count.
  void Add(fax::Resolution resolution, std::uint32_t pages = 1) {
    (resolution == fax::Resolution::kFine ? fine : standard) += pages;
  }
};

// The resolutions of the pages of a TIFF, as the manager reads it for a task of resolution
// `asked`; nothing when it cannot be read.
std::optional<Resolutions> TiffResolutions(const fs::path& tiff, fax::Resolution asked) {
  Resolutions counts;
  fax::RenderOptions options;
  options.resolution = asked;
  // The callback runs for each page while ReadTiff works through the file, so counts grows as it
  // goes; returning Ok lets the reading continue.
  const fax::Status status = fax::ReadTiff(tiff, options, [&](const fax::Page& page) {
    counts.Add(page.resolution);
    return fax::Status::Ok();
  });
  // Pages counted before an error are dropped, since a partial count would pass for the whole
  // document.
  if (!status.ok()) return std::nullopt;
  return counts;
}

// A document's format, told by its first bytes as the manager tells it; nothing when it cannot
// be read.
std::optional<fax::Format> FormatOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<char, 1024> head{};
  // A file shorter than the buffer ends the read early and sets the stream's fail state, which is
  // no error here: gcount tells how much arrived. A file of 300 bytes hands on 300, an empty one
  // an empty span.
  in.read(head.data(), head.size());
  return fax::DetectFormat(
      std::as_bytes(std::span(head.data(), static_cast<std::size_t>(in.gcount()))));
}

// Every type but 0 comes out as standard, those above 1 too. Callers that put a resolution into
// words must test for a type above 1 first, as ResolutionWords and Show do.
fax::Resolution AskedResolution(const ControlRecord& control) {
  return control.TransferType == 0 ? fax::Resolution::kFine : fax::Resolution::kStandard;
}

// What show tells of an event's documents beyond its record: each file's format, told by the
// content of the spool's copy (the record's type is text for every document but PCX and DCX),
// and the resolutions its pages really have. A TIFF of fax pages goes at its own resolution
// whatever the task asks; every other document is drawn at the task's.
struct PageFacts {
  // Has one entry for each file of the record, at the same index, even when nothing is known. Show
  // indexes it without a check and builds the same shape itself for a damaged record.
  std::vector<std::optional<fax::Format>> formats;  // per file; nothing without the spool's copy
  std::optional<Resolutions> resolutions;           // nothing when not known
};

// Takes the resolutions from one of two sources. If the manager has the fax's pages, they are
// counted directly; otherwise the cover and each submitted document are added up, and one document
// that can't be judged leaves the total unknown.
PageFacts ReadPageFacts(Session& session, const Event& event) {
  const ControlRecord& control = event.record.control;
  const fax::Resolution asked = AskedResolution(control);
  const bool send = event.queue != kReceiveQueue;
  const std::optional<fs::path> pages = session.manager().FaxPages(event.handle);
  PageFacts facts;
  Resolutions drawn;
  // Adding up documents makes sense for a send of type 0 or 1. A received event starts as not
  // known, so its resolutions can come from the fax's pages alone.
  bool known = send && control.TransferType <= 1;
  // The cover counts as one page at the task's resolution.
  if (control.CoverFlag == 1) drawn.Add(asked);
  for (std::size_t i = 0; i < event.record.files.size(); ++i) {
    const std::optional<fs::path> copy =
        send ? session.manager().SubmittedFile(event.handle, static_cast<unsigned>(i + 1))
             : std::nullopt;
    const std::optional<fax::Format> format = copy ? FormatOf(*copy) : std::nullopt;
    facts.formats.push_back(format);
    // The format is stored before this skip, so the list of formats stays complete even when the
    // counting is not needed.
    if (pages || !known) continue;
    if (!format) {
      // Once known is false it stays false, and the remaining files add their format but no pages.
      known = false;
    } else if (*format != fax::Format::kTiff) {
      // A text of 3 pages with a cover, in a task that asks for fine, makes 4 fine pages and no
      // standard ones.
      drawn.Add(asked, event.record.files[i].PageCount);
    } else if (const std::optional<Resolutions> tiff = TiffResolutions(*copy, asked)) {
      drawn.standard += tiff->standard;
      drawn.fine += tiff->fine;
    } else {
      known = false;
    }
  }
  // The fax's own pages have the last word. If they can't be read the resolutions stay empty;
  // falling back on drawn would be wrong, because the loop skipped the documents and it holds the
  // cover at most.
  if (pages) {
    facts.resolutions = TiffResolutions(*pages, asked);
  } else if (known) {
    facts.resolutions = drawn;
  }
  return facts;
}

std::string ResolutionName(fax::Resolution resolution) {
  return resolution == fax::Resolution::kFine ? "fine (204 x 196 dpi)" : "standard (204 x 98 dpi)";
}

// "standard (204 x 98 dpi)"; with pages of the other resolution, how many and why. A received
// fax has the resolutions its pages came in.
std::string ResolutionWords(const Event& event, const std::optional<Resolutions>& pages) {
  const ControlRecord& control = event.record.control;
  if (control.TransferType > 1) return "type " + std::to_string(control.TransferType);
  // Handles a received fax with both kinds of pages, so that below this point a received fax has
  // at most one count above zero.
  if (event.queue == kReceiveQueue && pages && pages->standard > 0 && pages->fine > 0) {
    return std::to_string(pages->standard) + " pages standard (204 x 98 dpi), " +
           std::to_string(pages->fine) + " fine (204 x 196 dpi)";
  }
  fax::Resolution asked = AskedResolution(control);
  // For a received fax the pages that came in replace the record's type. With no pages counted,
  // the type's resolution stands.
  if (event.queue == kReceiveQueue && pages && (pages->standard > 0 || pages->fine > 0)) {
    asked = pages->fine > 0 ? fax::Resolution::kFine : fax::Resolution::kStandard;
  }
  const bool fine = asked == fax::Resolution::kFine;
  // Counts the pages that differ from what was asked, or 0 when the pages are not known. Asked
  // fine with 2 standard and 3 fine pages, other is 2 and the text reads "fine, but 2 of 5 pages
  // are standard (204 x 98 dpi) as the TIFF has them". With 5 standard and none fine it reads
  // "fine, but the pages are standard ...".
  const std::uint32_t other = !pages ? 0 : fine ? pages->standard : pages->fine;
  if (event.queue == kReceiveQueue || other == 0) return ResolutionName(asked);
  const std::uint32_t total = pages->standard + pages->fine;
  return std::string(fine ? "fine" : "standard") + ", but " +
         (other == total ? std::string("the pages are ")
                         : std::to_string(other) + " of " + std::to_string(total) + " pages are ") +
         ResolutionName(fine ? fax::Resolution::kStandard : fax::Resolution::kFine) +
         " as the TIFF has them";
}

// A document sent from standard input went from a copy in the tool's private folder, which is
// removed once the send is done: it is named as standard input ("-" in JSON), not by a path
// that is gone.
bool FromStandardInput(std::string_view path) {
  // All three tests must hold: a file name starting with "stdin.", a parent folder starting with
  // "casfax-", and that folder gone. While the folder exists the real path is shown. The
  // error_code form of exists keeps a file system error from throwing; such an error counts as
  // gone.
  const fs::path file(path);
  std::error_code error;
  return file.filename().string().starts_with("stdin.") &&
         file.parent_path().filename().string().starts_with("casfax-") &&
         !fs::exists(file.parent_path(), error);
}

// Gathers everything first, then prints it in one of two forms. The live progress has to be
// applied before the facts are read, because page facts, JSON and text all draw on the same event.
int Show(Session& session, const ShowArgs& args) {
  std::optional<Event> read;
  if (args.queue) {
    read = ReadEvent(args.handle, ParseQueue(*args.queue));
  } else {
    // The first queue that has the handle wins, in the order tasks, received, log; the error comes
    // after all three have failed. Naming a queue skips this search.
    for (const BYTE queue : {kTaskQueue, kReceiveQueue, kLogQueue}) {
      if ((read = TryReadEvent(args.handle, queue))) break;
    }
    if (!read) throw ToolError("no event " + std::to_string(args.handle) + " in any queue");
  }
  Event event = std::move(*read);
  const BYTE queue = event.queue;
  // Just a task can be the call in progress, so events of the other queues are shown as recorded.
  if (queue == kTaskQueue) {
    ApplyLiveProgress(event.handle, ReadCurrentEvent(), event.record.control);
  }
  const bool line_owned = ServeOwner(session.manager().state_folder()).has_value();
  const auto report = session.manager().Report(static_cast<SHORT>(args.handle));
  const auto dials = queue == kReceiveQueue
                         ? std::nullopt
                         : session.manager().Dials(static_cast<SHORT>(args.handle));
  // A damaged record is shown as far as it goes, without asking the manager more about it.
  const PageFacts facts =
      event.record.problem.empty()
          ? ReadPageFacts(session, event)
          : PageFacts{std::vector<std::optional<fax::Format>>(event.record.files.size()),
                      std::nullopt};
  const ControlRecord& control = event.record.control;
  // What the file's content tells comes before the type in the record, which is the fallback when
  // there is no copy to look at. Both output forms use this, so they agree.
  const auto format_words = [&](std::size_t file) {
    const std::optional<fax::Format> format = facts.formats[file];
    return format ? std::string(fax::FormatName(*format))
                  : FileTypeWords(event.record.files[file].FileType);
  };
  if (args.json) {
    Json json = EventDetail(event);
    json["status_text"] = LiveStatusWords(control.EventStatus, line_owned);
    json["dials"] = DialsJson(dials, event);
    json["call_seconds"] = CallSeconds(control, report);
    // This is what the task asks for, null for a type above 1. What the pages really have is told
    // apart from it in pages_resolution.
    json["resolution"] = control.TransferType > 1    ? Json(nullptr)
                         : control.TransferType == 0 ? "fine"
                                                     : "standard";
    // Set to null first so that the key is present even when the resolutions are not known;
    // session below works the same way.
    json["pages_resolution"] = nullptr;
    if (facts.resolutions) {
      json["pages_resolution"] = {{"standard", facts.resolutions->standard},
                                  {"fine", facts.resolutions->fine}};
    }
    for (std::size_t i = 0; i < event.record.files.size(); ++i) {
      Json& file = json["file_list"][i];
      file["format"] = format_words(i);
      // The path is read back from the JSON before it is replaced, so this must run after
      // EventDetail has filled it in.
      if (FromStandardInput(file["path"].get<std::string>())) file["path"] = "-";
    }
    json["session"] = nullptr;
    if (report) {
      json["session"] = {
          {"completion", report->completion},    {"completion_text", report->completion_text},
          {"bit_rate", report->bit_rate},        {"ecm", report->ecm},
          {"bad_rows", report->bad_rows},        {"pages_received", report->pages_received},
          {"call_seconds", report->call_seconds}};
    }
    PrintJson(json);
    return 0;
  }
  const auto line = [](std::string_view label, const std::string& value) {
    PrintField(label, value, 14);
  };
  const auto print_cover = [](const std::string& cover) {
    // The cover is split so that each line gets its own margin and passes through Printable
    // without its line break. An empty cover prints no line.
    std::istringstream lines(cover);
    for (std::string text; std::getline(lines, text);) {
      std::cout << "    | " << Printable(text) << "\n";
    }
  };
  std::cout << "Event " << event.handle << " in " << QueuePhrase(queue) << "\n";
  // A dialled status without an owner means that nobody is there to make the call, so the text
  // says what to start instead of giving the plain status.
  if (!line_owned && control.EventStatus == protocol::kStatusDialled) {
    line("status", std::string(kWaitsForOwner) +
                       ": no casfax serve runs ('casfax serve' or 'casfax watch' makes the call)");
  } else {
    line("status", StatusWords(control.EventStatus));
  }
  line("date", FormatWhen(event.date, event.time));
  // Number, remote id, logo and tag are left out when empty, while "to" and "from" are printed
  // regardless.
  if (const std::string_view number = TerminatedText(control.Phone); !number.empty()) {
    line("number", Printable(number));
  }
  line("to", Printable(TerminatedText(control.DestName)));
  line("from", Printable(TerminatedText(control.SenderName)));
  if (const std::string_view csid = TerminatedText(control.RemoteCsid); !csid.empty()) {
    line("remote id", Printable(csid));
  }
  line("resolution", ResolutionWords(event, facts.resolutions));
  line("pages", std::to_string(control.PagesSent) + " of " + std::to_string(control.TotalPages) +
                    (queue == kReceiveQueue ? "" : " sent"));
  if (queue != kReceiveQueue) line("files sent", std::to_string(control.FilesSent));
  line("call time", FormatDuration(CallSeconds(control, report)));
  if (report) line("session", SessionWords(*report));
  if (dials) {
    // Two failed calls of 12 and no broken ones of 3 read "2 failed of at most 12, 0 broken after
    // pages of at most 3", followed by the last failure.
    std::string words = std::to_string(dials->dials) + " failed of at most " +
                        std::to_string(dials->limits.max_dials) + ", " +
                        std::to_string(dials->tries) + " broken after pages of at most " +
                        std::to_string(dials->limits.max_tries);
    if (dials->dials > 0) words += "; last: " + DialFailureWords(dials->last_failure);
    line("dials", words);
    // The event's own date and time serve as the time of the next dial. A finished event in the
    // log has no next dial, and a task without failed calls has its time in the date line already.
    if (queue == kTaskQueue && dials->dials > 0) {
      line("next dial", FormatWhen(event.date, event.time));
    }
  }
  line("errors", std::to_string(control.ErrorCount));
  if (const std::string_view logo = TerminatedText(control.LogoPath); !logo.empty()) {
    line("logo", Printable(logo));
  }
  if (const std::string_view tag = TerminatedText(control.AppTag); !tag.empty())
    line("tag", Printable(tag));
  if (control.CoverFlag == 1) {
    line("cover page", control.CoverReadFlag == 1 ? "yes, read" : "yes, not read");
    print_cover(event.record.cover);
  } else {
    line("cover page", "none");
  }
  // Progress in the fax's pages; the size is the document's, which is no measure of the call.
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < event.record.files.size(); ++i) {
    const FileTransferRecord& file = event.record.files[i];
    const std::string_view path = TerminatedText(file.QFileName);
    rows.push_back({std::to_string(i + 1), format_words(i), FileStatusWords(file.FileStatus),
                    std::to_string(file.PagesSent) + "/" + std::to_string(file.PageCount),
                    std::to_string(file.FileSize),
                    FromStandardInput(path) ? "standard input" : Printable(path)});
  }
  std::cout << "Files:\n";
  if (rows.empty()) {
    std::cout << "  none\n";
  } else {
    PrintTable({"#", "TYPE", "STATUS", "PAGES", "SIZE", "PATH"}, rows, "  ");
  }
  // Comes last, after whatever could be read of a damaged record, and doesn't change the return
  // value.
  if (!event.record.problem.empty()) {
    std::cout << "Warning: " << event.record.problem << "\n";
  }
  return 0;
}

struct StatusArgs {
  bool json = false;
};

// The state is read once and then handed to one of the two printers, so both forms start from the
// same facts.
int Status(Session& session, const StatusArgs& args) {
  const ManagerState state = ReadManagerState(session);
  if (args.json) {
    PrintJson(StateJson(state));
    return 0;
  }
  PrintState(state);
  return 0;
}

}  // namespace

// Each Add ties a command's name, usage and help to its handler and gives back the command with
// its argument object. The options are bound to fields of that object, so its type must be the one
// the handler takes.
void AddBrowseCommands(Commands& commands) {
  auto [list, list_args] = commands.Add<ListArgs>(
      {"list", "list [tasks|received|log] [--status S] [--reverse] [--json]",
       "List the events of a queue.\n"
       "Faxes waiting to go out (tasks, the default), faxes that came in (received), or\n"
       "faxes that have finished (log), earliest first.",
       "  casfax list\n"
       "  casfax list log --status failed\n"
       "  casfax list received --reverse --json\n"},
      List);
  // Leaving QUEUE out keeps the default "tasks" from ListArgs. The usage line and help text are
  // written by hand, so a new option must be added there too.
  list->add_option("QUEUE", list_args->queue, "tasks, received or log")->type_name("");
  list->add_option("--status", list_args->status,
                   "Only events with this status: completed, waiting, dialling, sending, "
                   "receiving, aborted, failed, or an error code such as 0285h")
      ->type_name("S");
  list->add_flag("--reverse", list_args->reverse, "Latest first");
  AddJsonFlag(list, list_args->json);

  auto [show, show_args] =
      commands.Add<ShowArgs>({"show", "show HANDLE [--queue Q] [--json]",
                              "Show everything about one event.\n"
                              "Its schedule, status, names, cover page, and each of its files.",
                              "  casfax show 12\n  casfax show 12 --json\n"},
                             Show);
  AddHandle(show, show_args->handle, "The event's handle, as list shows it");
  // Has no default value: an unset queue is what makes Show search all three.
  AddQueueOption(show, show_args->queue);
  AddJsonFlag(show, show_args->json);

  auto [status, status_args] = commands.Add<StatusArgs>(
      {"status", "status [--json]",
       "Show the fax manager's state.\n"
       "Queue counts, automatic answering, the station, the hardware status and\n"
       "the event in progress.",
       "  casfax status\n  casfax status --json\n"},
      Status);
  AddJsonFlag(status, status_args->json);
}

// Shared by list and show. No record gives null, but a record with zero failed calls still gives
// an object with its limits, where DialWords would show an empty cell.
Json DialsJson(const std::optional<manager::DialRecord>& dials, const Event& event) {
  if (!dials) return nullptr;
  // A next dial exists for a task still in the queue with at least one failed call. With zero
  // dials last_failure is still written as a number, so a reader should go by last_failure_text,
  // which is then null.
  const bool redial = event.queue == kTaskQueue && dials->dials > 0;
  return {{"dials", dials->dials},
          {"tries", dials->tries},
          {"max_dials", dials->limits.max_dials},
          {"max_tries", dials->limits.max_tries},
          {"wait_seconds", dials->limits.wait_seconds},
          {"give_up_seconds", dials->limits.give_up_seconds},
          {"last_failure", dials->last_failure},
          {"last_failure_text",
           dials->dials > 0 ? Json(DialFailureWords(dials->last_failure)) : Json(nullptr)},
          {"next_dial", redial ? Json(FormatWhen(event.date, event.time)) : Json(nullptr)}};
}

}  // namespace casfax::tool
