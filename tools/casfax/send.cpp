// send and receive. A single file with neither sender, logo nor tag goes to the manager as one
// submission record (FAXSENDONEFILE); anything else becomes a task: a transfer list written into
// a control file in a private temporary folder and submitted with FAXQSUBMIT. receive plays the
// far end of an incoming call.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "casfax_fax.h"
#include "os/atomic_write.h"
#include "os/private_folder.h"
#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/interrupt.h"
#include "tools/casfax/live.h"
#include "tools/casfax/notify.h"
#include "tools/casfax/queues.h"
#include "tools/casfax/submit.h"

namespace casfax::tool {
namespace {

namespace fs = std::filesystem;

struct SendArgs {
  std::vector<std::string> files;
  std::vector<std::string> to;
  std::optional<std::string> name;
  std::optional<std::string> from;
  std::optional<std::string> logo;
  std::optional<std::string> tag;
  std::optional<std::string> cover;
  std::optional<std::string> cover_file;
  std::optional<std::string> cover_template;
  std::optional<std::string> regarding;
  bool fine = false;
  bool standard = false;
  bool wide = false;
  std::optional<fax::PaperSize> page_size;
  std::optional<std::string> at;
  bool allow_past = false;
  bool wait = false;
  std::optional<unsigned> max_dials;
  std::optional<unsigned> max_tries;
  std::optional<std::string> redial_wait;
  std::optional<std::string> give_up;
  std::optional<std::string> notify;
};

// "90", "90s", "5m", "3h", "1d": a span of time in seconds.
manager::LocalSeconds ParseSpan(const std::string& text, std::string_view option) {
  manager::LocalSeconds value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  const manager::LocalSeconds scale = unit.empty() || unit == "s" ? 1
                                      : unit == "m"               ? 60
                                      : unit == "h"               ? 3600
                                      : unit == "d"               ? 86400
                                                                  : 0;
  if (error != std::errc{} || end == text.data() || value < 0 || scale == 0 ||
      value > 365 * 86400 / scale) {
    throw UsageError(std::string(option) + " takes a time such as 90, 90s, 5m, 3h or 1d, not '" +
                     text + "'");
  }
  return value * scale;
}

// The record fields' limits (protocol::kMax...Length) are checked here because the library cuts
// longer texts silently, and a cut phone number dials someone else. Files over the manager's
// size limits (protocol::kMaxFileBytes, kMaxFaxBytes) it refuses as "insufficient memory"; the
// tool refuses them first, saying so.
constexpr std::size_t kCoverFileLimit = 64 * 1024;
constexpr std::uintmax_t kMiB = 1024 * 1024;

void CheckLength(const std::string& text, std::size_t limit, std::string_view what) {
  if (text.size() > limit) {
    throw UsageError(std::string(what) + " has " + std::to_string(text.size()) +
                     " characters; at most " + std::to_string(limit) + " fit");
  }
}

// Checks that a file the user named is a regular file this process can read, so that a missing
// or unreadable file is named to the user rather than turned into the manager's DOS error.
void CheckReadable(const std::string& name, std::string_view what) {
  std::error_code error;
  const fs::file_status status = fs::status(name, error);
  if (!fs::exists(status)) {
    throw UsageError(std::string(what) + " " + name + ": no such file");
  }
  if (!fs::is_regular_file(status)) {
    throw UsageError(std::string(what) + " " + name + ": not a regular file");
  }
  if (!std::ifstream(name, std::ios::binary)) {
    throw UsageError(std::string(what) + " " + name + ": cannot be read (" +
                     std::generic_category().message(errno) + ")");
  }
}

// An input file's manager path, after checking that it is there to be read.
std::string InputFile(const std::string& name, std::string_view what) {
  CheckReadable(name, what);
  return ManagerPath(name, std::string(what) + " " + name);
}

// The first bytes of a file, as many as tell its format.
std::vector<std::byte> Head(const std::string& file) {
  std::array<char, 1024> head{};
  std::ifstream in(file, std::ios::binary);
  in.read(head.data(), head.size());
  const auto bytes = std::as_bytes(std::span(head.data(), static_cast<std::size_t>(in.gcount())));
  return std::vector<std::byte>(bytes.begin(), bytes.end());
}

// Refuses files whose content is no kind the manager makes fax pages of (it would refuse them
// with a code that says less).
void CheckDocuments(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    if (fax::DetectFormat(Head(file)) == fax::Format::kUnknown) {
      throw ToolError(file +
                      " is not a document casfax can fax (text, PDF, PostScript, TIFF, PNG, "
                      "JPEG, PCX or DCX)");
    }
  }
}

// The record's file type, by the name's extension as the manager types a single file it is
// given: the documents are told by their content whatever type their records have.
BYTE FileType(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".pcx") return protocol::kTypePcx;
  if (extension == ".dcx") return protocol::kTypeDcx;
  return protocol::kTypeText;
}

std::string ReadCoverFile(const std::string& name) {
  CheckReadable(name, "cover file");
  std::ifstream in(name, std::ios::binary);
  std::string text;
  text.resize(kCoverFileLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) throw ToolError("reading the cover file " + name + " failed");
  if (text.size() > kCoverFileLimit) {
    throw ToolError("the cover file " + name + " is far longer than a cover page");
  }
  return text;
}

// The library's own FAXQSUBMIT results, which are not manager error codes.
std::optional<std::string> SubmitFailure(SHORT result) {
  switch (result) {
    case ERR_CTL_EXISTS:
      return "a file of the control file's name exists";
    case ERR_CTL_WRITE:
      return "the control record was not written in full";
    case ERR_FTR_WRITE:
      return "a file transfer record was not written in full";
    case ERR_CTL_CLOSE:
      return "closing the control file failed";
    case ERR_CTL_CREATE:
      return "the control file could not be created";
    default:
      return std::nullopt;
  }
}

std::string Mebibytes(std::uintmax_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / kMiB);
  return text;
}

// Refuses files the manager would refuse for their size, saying how large is allowed.
void CheckSizes(const std::vector<std::string>& files) {
  std::uintmax_t total = 0;
  for (const std::string& file : files) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) continue;  // the manager says what is wrong with it
    if (size > protocol::kMaxFileBytes) {
      throw ToolError("the file " + file + " is " + Mebibytes(size) +
                      "; the fax manager takes files of at most 64 MiB (split it into "
                      "smaller files)");
    }
    total += size;
  }
  if (total > protocol::kMaxFaxBytes) {
    throw ToolError("the files add up to " + Mebibytes(total) +
                    "; the fax manager takes at most 256 MiB for one fax (send them as "
                    "several faxes)");
  }
}

// The document on standard input, copied into the private folder (mode 0600) for the manager
// to read. Its type is found from its first bytes: a DCX or PCX image, else text.
std::string ReadStandardInput(const os::PrivateFolder& folder) {
  const auto failed = [](const std::string& what, int error) {
    return ToolError(what + ": " + std::generic_category().message(error));
  };
  std::string bytes;
  std::array<char, 65536> chunk;
  for (;;) {
    // A read that waits for a pipe's writer ends when the user interrupts it.
    pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {Interruption::Descriptor(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      throw failed("reading standard input failed", errno);
    }
    if (Interruption::Received() != 0) throw ToolError("interrupted", Interruption::ExitStatus());
    if (waits[0].revents == 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) throw failed("reading standard input failed", errno);
    if (n == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
    if (bytes.size() > protocol::kMaxFileBytes) {
      throw ToolError(
          "standard input holds more than 64 MiB; the fax manager takes files of at "
          "most 64 MiB");
    }
  }
  if (bytes.empty()) throw UsageError("standard input ('-') was empty: there is nothing to send");
  const auto byte = [&](std::size_t at) {
    return at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0u;
  };
  const bool dcx = byte(0) == 0xB1 && byte(1) == 0x68 && byte(2) == 0xDE && byte(3) == 0x3A;
  const bool pcx = byte(0) == 0x0A && byte(1) <= 5 && byte(2) == 1;
  const std::string path = (folder.path() / (dcx   ? "stdin.dcx"
                                             : pcx ? "stdin.pcx"
                                                   : "stdin.txt"))
                               .string();
  const std::string keeping = "cannot keep standard input in " + path;
  const std::error_code error = os::WriteNewFile(
      {AT_FDCWD, path.c_str()}, std::as_bytes(std::span(bytes.data(), bytes.size())), {});
  if (error) throw failed(keeping, error.value());
  return path;
}

// What every copy of a fax shares, whichever number it goes to.
struct Fax {
  std::vector<std::string> files;  // manager paths
  std::optional<std::string> name, from, logo, tag;
  BYTE resolution = 1;
  BYTE text_size = 0;
  // The files' page length in eighths of an inch (PageEighths); 0: the manager's own paper.
  int page_eighths = 0;
};

// Submits one copy of the fax to `number` and returns its handle; throws ToolError when the
// manager refuses it.
SHORT SubmitFax(const Fax& fax, const std::string& number, const std::optional<std::string>& cover,
                const std::optional<Schedule>& at, const os::PrivateFolder& folder) {
  const auto settings = [&] {
    FAXSETRES(fax.resolution);
    if (at) {
      FAXSETEVENT(at->date, at->time);
    } else {
      FAXSETEVENT();
    }
    if (cover) {
      FAXSETCVRPGE(1, *cover);
    } else {
      FAXSETCVRPGE(0);
    }
  };
  // FAXSENDONEFILE reads a packed time of 0 as "not set" and sends at once, so a fax scheduled
  // for midnight goes as a task, which keeps it. It also writes the library's own tag, so a fax
  // with a tag of its own goes as a task too.
  const bool midnight = at && LONG2DOST(at->time) == 0;
  SHORT handle = 0;
  // Only a task's transfer records carry a page length.
  if (fax.files.size() == 1 && !fax.from && !fax.logo && !fax.tag && !midnight &&
      fax.page_eighths == 0) {
    settings();
    FAXSETSIZE(fax.text_size);
    handle = FAXSENDONEFILE(fax.files.front(), number, View(fax.name));
  } else {
    FAXQCREATE(View(fax.from), View(fax.name), View(fax.logo));
    if (fax.tag) {
      std::fill(std::begin(G_ECF.AppTag), std::end(G_ECF.AppTag), '\0');
      std::copy(fax.tag->begin(), fax.tag->end(), G_ECF.AppTag);
    }
    settings();
    for (const std::string& file : fax.files) {
      const SHORT added = fax.page_eighths == 0 ? FAXQFILE(file, FileType(file), fax.text_size)
                                                : FAXQFILE(file, FileType(file), fax.text_size,
                                                           static_cast<BYTE>(fax.page_eighths / 8),
                                                           static_cast<BYTE>(fax.page_eighths % 8));
      if (added < 0) {
        throw ToolError("adding " + file + " to the fax failed: transfer list error " +
                        std::to_string(-added - LIST_ERROR_BASE));
      }
    }
    handle = FAXQSUBMIT((folder.path() / "task.ctl").string(), number);
    if (std::optional<std::string> failure = SubmitFailure(handle)) {
      throw ToolError("send failed: " + *failure + " (error " + std::to_string(handle) + ")");
    }
  }
  return static_cast<SHORT>(CheckCas("send", handle));
}

// The pages the fax will have, as the manager counts them: a copy submitted for a moment no one
// reaches, read and withdrawn again.
LONG ManagerPageCount(const Fax& fax, const std::string& number, const os::PrivateFolder& folder) {
  const SHORT probe = SubmitFax(fax, number, std::nullopt, LastMoment(), folder);
  LONG pages = 0;
  try {
    pages = ReadEvent(probe, kTaskQueue).record.control.TotalPages;
  } catch (const ToolError&) {
    FAXDELETEONE(probe, kTaskQueue, 0);
    throw;
  }
  CheckCas("counting the pages", FAXDELETEONE(probe, kTaskQueue, 0));
  return pages;
}

// A --to: a number, or "NAME@NUMBER", the name of the person the fax to that number is for.
struct Recipient {
  std::optional<std::string> name;
  std::string number;
};

// Reads a --to. The text after the last '@' is the number when it is one as people dial it
// (digits, with blanks, + - ( ) * # and commas); otherwise the whole text is the number. Checks
// the lengths the records hold.
Recipient ParseRecipient(const std::string& text) {
  Recipient recipient{std::nullopt, text};
  if (const std::size_t at = text.rfind('@'); at != std::string::npos) {
    const std::string_view number = std::string_view(text).substr(at + 1);
    const bool dialled = number.find_first_of("0123456789") != std::string_view::npos &&
                         number.find_first_not_of("0123456789 +-()*#,") == std::string_view::npos;
    if (number.empty()) throw UsageError("--to needs a fax number after the name's '@'");
    if (dialled) {
      recipient.number = std::string(number);
      if (at > 0) recipient.name = text.substr(0, at);
    }
  }
  if (recipient.number.empty()) throw UsageError("--to needs a fax number");
  CheckLength(recipient.number, protocol::kMaxPhoneLength, "the fax number");
  if (recipient.name) CheckLength(*recipient.name, protocol::kMaxNameLength, "the name in --to");
  return recipient;
}

std::vector<Recipient> Recipients(const std::vector<std::string>& to) {
  std::vector<Recipient> recipients;
  for (const std::string& text : to) recipients.push_back(ParseRecipient(text));
  return recipients;
}

// The option checks that need no file: the texts' lengths, and standard input named once.
void CheckSendOptions(const SendArgs& args) {
  Recipients(args.to);
  if (args.name) CheckLength(*args.name, protocol::kMaxNameLength, "--name");
  if (args.from) CheckLength(*args.from, protocol::kMaxNameLength, "--from");
  if (args.tag) CheckLength(*args.tag, protocol::kMaxTagLength, "--tag");
  if (std::count(args.files.begin(), args.files.end(), "-") > 1) {
    throw UsageError("'-' (standard input) may be given once");
  }
}

// The --at time; nothing for now. A time that has passed is refused unless --allow-past.
std::optional<Schedule> SendTime(const SendArgs& args, manager::LocalSeconds now) {
  if (!args.at) return std::nullopt;
  const Schedule at = ParseWhen(*args.at, now);
  // The minute under way is not yet past: "--at 14:00" at 14:00:30 means now. A time that
  // has passed, when allowed, is kept as given: the fax is due at once.
  if (MomentOf(at) + 60 <= now && !args.allow_past) {
    throw UsageError("the time '" + *args.at + "' (" + FormatWhen(at.date, at.time) +
                     ") has passed; give a later one, or add --allow-past to send at once");
  }
  return at;
}

// Gives the faxes submitted from now on the redial limits the options change, the manager's
// own for the rest.
void SetRedialOptions(manager::Manager& manager, const SendArgs& args) {
  if (!args.max_dials && !args.max_tries && !args.redial_wait && !args.give_up) return;
  manager::Redials redials = manager.redials();
  if (args.max_dials) redials.max_dials = *args.max_dials;
  if (args.max_tries) redials.max_tries = *args.max_tries;
  if (args.redial_wait) redials.wait_seconds = ParseSpan(*args.redial_wait, "--redial-wait");
  if (args.give_up) redials.give_up_seconds = ParseSpan(*args.give_up, "--give-up");
  manager.SetRedials(redials);
}

// The fax the options describe: its files (standard input kept in `folder`), checked as the
// manager would check them, its names, logo and resolution.
Fax GatherFax(const SendArgs& args, const manager::PageOptions& pages,
              const os::PrivateFolder& folder) {
  Fax fax;
  for (const std::string& file : args.files) {
    fax.files.push_back(file == "-" ? ReadStandardInput(folder) : InputFile(file, "file"));
  }
  CheckSizes(fax.files);
  CheckDocuments(fax.files);
  fax.name = args.name;
  fax.from = args.from;
  fax.tag = args.tag;
  if (args.logo) fax.logo = InputFile(*args.logo, "logo");
  fax.resolution = args.fine ? 0 : 1;
  fax.text_size = args.wide ? 1 : 0;
  fax.page_eighths = PageEighths(args.page_size, pages);
  return fax;
}

// What each copy's cover page is made of: the message, or a template with the fields every copy
// shares; a copy's own fields are its number and name.
struct CoverPlan {
  std::optional<std::string> message;
  std::optional<std::string> form;  // the template
  std::optional<std::string> name;
  std::string from;
  std::string date;   // when the fax goes, to the minute
  std::string pages;  // filled in only when the template asks for them
  std::string regarding;
};

CoverPlan PlanCover(const SendArgs& args, const Fax& fax, const std::string& station,
                    const Schedule& goes, const os::PrivateFolder& folder) {
  CoverPlan plan;
  if (args.cover) plan.message = *args.cover;
  if (args.cover_file) plan.message = ReadCoverFile(*args.cover_file);
  if (args.cover_template) plan.form = ReadCoverFile(*args.cover_template);
  if (!plan.form && args.regarding) plan.form = std::string(kDefaultCoverTemplate);
  if (plan.form && plan.form->find("@PAGES@") != std::string::npos) {
    // The count and the cover page itself.
    plan.pages =
        std::to_string(ManagerPageCount(fax, ParseRecipient(args.to.front()).number, folder) + 1);
  }
  plan.name = args.name;
  plan.from = args.from.value_or(station);
  plan.date = FormatWhen(goes.date, goes.time).substr(0, 16);
  plan.regarding = args.regarding.value_or("");
  return plan;
}

std::optional<std::string> CoverFor(const CoverPlan& plan, const Recipient& to) {
  const std::string& number = to.number;
  if (plan.form) {
    return LayOutCover(
        FillCoverTemplate(*plan.form, {{"TO", to.name.value_or(plan.name.value_or(number))},
                                       {"FROM", plan.from},
                                       {"NUMBER", number},
                                       {"DATE", plan.date},
                                       {"PAGES", plan.pages},
                                       {"REGARDING", plan.regarding},
                                       {"MESSAGE", plan.message.value_or("")}}));
  }
  if (plan.message) return LayOutCover(*plan.message);
  return std::nullopt;
}

// Submits a copy of the fax to each number and prints its handle, with the pages the manager
// made of the documents; each handle goes into `handles` as it is made. Stops when interrupted.
void SubmitCopies(const Fax& fax, const std::vector<Recipient>& recipients, const CoverPlan& plan,
                  const std::optional<Schedule>& at, const os::PrivateFolder& folder,
                  std::set<SHORT>& handles) {
  for (const Recipient& to : recipients) {
    if (Interruption::Received() != 0) return;
    Fax copy = fax;
    if (to.name) copy.name = to.name;
    const SHORT handle = SubmitFax(copy, to.number, CoverFor(plan, to), at, folder);
    handles.insert(handle);
    // The handle first, for scripts; then the pages the manager made of the documents.
    std::cout << handle;
    if (const auto queue = FindQueue(handle)) {
      const ULONG total = ReadEvent(handle, *queue).record.control.TotalPages;
      std::cout << " (" << total << (total == 1 ? " page)" : " pages)");
    }
    std::cout << "\n" << std::flush;
  }
}

// An interrupted submission: the faxes it submitted are withdrawn, and the tool stops, saying
// so, with 128 + the signal as its status.
[[noreturn]] void StopInterrupted(const std::set<SHORT>& submitted) {
  std::string withdrawn, kept;
  for (const SHORT handle : submitted) {
    const LONG result = FAXDELETEONE(handle, kTaskQueue, 0);
    std::string& list = result < 0 ? kept : withdrawn;
    list += (list.empty() ? "" : ", ") + std::to_string(handle);
    if (result < 0) list += " (" + DescribeFailure(result) + ")";
  }
  std::string message = "interrupted: nothing was submitted";
  if (!withdrawn.empty()) message += "; withdrew event " + withdrawn;
  if (!kept.empty()) {
    message = "interrupted, but event " + kept + " could not be withdrawn ('casfax list' shows it)";
  }
  throw ToolError(message, Interruption::ExitStatus());
}

// --wait: follows the faxes until they left the task queue and says why any did not go through;
// with a notifier, runs its command for each of them. 1 when any failed.
int AwaitFaxes(Session& session, const std::set<SHORT>& handles, Notifier* notifier) {
  const FollowResult result = FollowLine(session, handles, 0);
  for (const auto& [handle, reason] : result.failed) {
    std::cerr << "casfax: event " << handle << " did not go through: " << reason << "\n";
  }
  if (notifier) {
    for (const SHORT handle : handles) {
      if (const std::optional<Notice> notice = SendNotice(handle)) notifier->Start(*notice);
    }
    notifier->WaitAll();
  }
  return result.failed.empty() ? 0 : 1;
}

int Send(Session& session, const SendArgs& args) {
  CheckSendOptions(args);
  const manager::LocalSeconds now = session.Now();
  const std::optional<Schedule> at = SendTime(args, now);
  std::optional<Notifier> notifier;
  if (args.notify) notifier.emplace(*args.notify);
  SetRedialOptions(session.manager(), args);
  // Held from before the private folder is made until after it is removed.
  const Interruption interruption;
  const os::PrivateFolder folder = MakePrivateFolder();
  std::set<SHORT> handles;
  try {
    const Fax fax = GatherFax(args, session.manager().page_options(), folder);
    const Schedule goes =
        at.value_or(Schedule{static_cast<LONG>(now / 86400), static_cast<LONG>(now % 86400)});
    const CoverPlan plan = PlanCover(args, fax, session.manager().station().csid, goes, folder);
    SubmitCopies(fax, Recipients(args.to), plan, at, folder, handles);
  } catch (const ToolError&) {
    if (Interruption::Received() != 0) StopInterrupted(handles);
    throw;
  }
  if (Interruption::Received() != 0) StopInterrupted(handles);
  if (!args.wait && !notifier) return 0;
  return AwaitFaxes(session, handles, notifier ? &*notifier : nullptr);
}

// A fax made again from what the spool kept of a send: copies of its files and logo in
// `folder`, its names, tag, resolution and text size. `what` says what is being done, for the
// refusal when a file is gone: "event 12 cannot be sent again".
Fax FaxFromSpool(Session& session, const Event& event, const os::PrivateFolder& folder,
                 const std::string& what) {
  const ControlRecord& control = event.record.control;
  Fax fax;
  for (std::size_t i = 0; i < event.record.files.size(); ++i) {
    const FileTransferRecord& file = event.record.files[i];
    const auto copy = session.manager().SubmittedFile(event.handle, static_cast<unsigned>(i + 1));
    if (!copy) {
      throw ToolError(what + ": file " + std::to_string(i + 1) + " (" +
                      Printable(TerminatedText(file.QFileName)) +
                      ") is no longer in the spool (it was deleted when the fax ended)");
    }
    const char* extension = file.FileType == protocol::kTypePcx   ? ".pcx"
                            : file.FileType == protocol::kTypeDcx ? ".dcx"
                                                                  : ".txt";
    fax.files.push_back(CopySubmitted(*copy, folder, "file-" + std::to_string(i + 1) + extension));
  }
  if (fax.files.empty()) throw ToolError(what + ": it has no files");
  if (!TerminatedText(control.LogoPath).empty()) {
    const auto logo = session.manager().SubmittedFile(event.handle, 0);
    if (!logo) throw ToolError(what + ": its logo is no longer in the spool");
    fax.logo = CopySubmitted(*logo, folder, "logo.pcx");
  }
  const auto field = [](std::string_view text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  fax.name = field(TerminatedText(control.DestName));
  fax.from = field(TerminatedText(control.SenderName));
  fax.tag = field(TerminatedText(control.AppTag));
  fax.resolution = control.TransferType;
  const FileTransferRecord& first = event.record.files.front();
  fax.text_size = first.TextSize;
  if (first.PageOpt60 >= 1 && first.PageOpt60 <= 0x7F) {
    fax.page_eighths = first.PageOpt60 * 8 + first.PageOpt5F;
  }
  return fax;
}

// Submits a fax made again from a spool's event, withdrawing it and stopping when interrupted.
SHORT SubmitAgain(const Fax& fax, const std::string& number, const Event& event,
                  const std::optional<Schedule>& at, const os::PrivateFolder& folder) {
  std::optional<std::string> cover;
  if (event.record.control.CoverFlag == 1) cover = LayOutCover(event.record.cover);
  SHORT sent = 0;
  try {
    sent = SubmitFax(fax, number, cover, at, folder);
  } catch (const ToolError&) {
    if (Interruption::Received() != 0) StopInterrupted({});
    throw;
  }
  if (Interruption::Received() != 0) StopInterrupted({sent});
  return sent;
}

struct ResendArgs {
  LONG handle = 0;
  std::optional<std::string> to;
  bool wait = false;
};

// A failed or aborted send submitted again from what the spool kept of it: its files, logo,
// cover text, names, tag and resolution, to its number or another.
int Resend(Session& session, const ResendArgs& args) {
  const auto handle = static_cast<SHORT>(args.handle);
  const std::optional<BYTE> queue = FindQueue(handle);
  if (!queue) throw ToolError("no event " + std::to_string(handle) + " in any queue");
  if (queue != kLogQueue) {
    throw ToolError("event " + std::to_string(handle) + " is in " + QueuePhrase(*queue) +
                    "; only a failed or aborted fax in the log can be sent again");
  }
  const Event event = ReadEvent(handle, kLogQueue);
  const ControlRecord& control = event.record.control;
  if (control.EventStatus == 0) {
    throw ToolError("event " + std::to_string(handle) +
                    " went through; send its files with 'casfax send' to fax them again");
  }
  if (control.EventType != 0 || control.TransferType > 1) {
    throw ToolError("event " + std::to_string(handle) + " is no fax casfax can send again");
  }
  const Recipient to = ParseRecipient(args.to.value_or(std::string(TerminatedText(control.Phone))));
  const Interruption interruption;
  const os::PrivateFolder folder = MakePrivateFolder();
  Fax fax = FaxFromSpool(session, event, folder,
                         "event " + std::to_string(handle) + " cannot be sent again");
  if (to.name) fax.name = to.name;
  // The new fax is dialled as often as the old one might have been.
  if (const auto dials = session.manager().Dials(handle)) {
    session.manager().SetRedials(dials->limits);
  }
  const SHORT sent = SubmitAgain(fax, to.number, event, std::nullopt, folder);
  std::cout << sent << "\n" << std::flush;
  if (!args.wait) return 0;
  return AwaitFaxes(session, {sent}, nullptr);
}

struct AlterArgs {
  LONG handle = 0;
  std::optional<std::string> to;
  std::optional<std::string> name;
  bool fine = false;
  bool standard = false;
  std::optional<unsigned> max_dials;
  std::optional<unsigned> max_tries;
  std::optional<std::string> redial_wait;
  std::optional<std::string> give_up;
};

// Changes a waiting fax. CAS has no call that changes a queued event's number, resolution or
// limits, so the fax is submitted again with the changes, for the same time, from the spool's
// copies of its files, and the old event is withdrawn once the new one is in: a change that fails
// leaves the fax as it was. The new event has a handle of its own, and its calls are counted
// afresh.
int Alter(Session& session, const AlterArgs& args) {
  const auto handle = static_cast<SHORT>(args.handle);
  const std::string what = "altering event " + std::to_string(handle) + " failed";
  if (!args.to && !args.name && !args.fine && !args.standard && !args.max_dials &&
      !args.max_tries && !args.redial_wait && !args.give_up) {
    throw UsageError(
        "alter: nothing to change (give --to, --name, --fine, --standard or a "
        "redial option)");
  }
  const std::optional<Recipient> to =
      args.to ? std::optional<Recipient>(ParseRecipient(*args.to)) : std::nullopt;
  if (args.name) CheckLength(*args.name, protocol::kMaxNameLength, "--name");
  const std::optional<BYTE> queue = FindQueue(handle);
  if (!queue) throw ToolError("no event " + std::to_string(handle) + " in any queue");
  if (queue != kTaskQueue) {
    throw ToolError(what + ": it is in " + QueuePhrase(*queue) +
                    "; only a fax waiting in the task queue can be altered");
  }
  const auto sending = [&] {
    const std::optional<CurrentEvent> current = ReadCurrentEvent();
    return current && current->handle == handle;
  };
  const std::string busy = ": it is being sent right now ('casfax abort' stops it)";
  if (sending()) throw ToolError(what + busy);
  const Event event = ReadEvent(handle, kTaskQueue);
  const ControlRecord& control = event.record.control;
  if (control.EventType != 0 || control.TransferType > 1) {
    throw ToolError(what + ": it is no fax casfax can alter");
  }
  manager::Redials redials = session.manager().redials();
  if (const auto dials = session.manager().Dials(handle)) redials = dials->limits;
  if (args.max_dials) redials.max_dials = *args.max_dials;
  if (args.max_tries) redials.max_tries = *args.max_tries;
  if (args.redial_wait) redials.wait_seconds = ParseSpan(*args.redial_wait, "--redial-wait");
  if (args.give_up) redials.give_up_seconds = ParseSpan(*args.give_up, "--give-up");

  const Interruption interruption;
  const os::PrivateFolder folder = MakePrivateFolder();
  Fax fax = FaxFromSpool(session, event, folder, what);
  if (to && to->name) fax.name = to->name;
  if (args.name) fax.name = args.name;
  if (args.fine) fax.resolution = 0;
  if (args.standard) fax.resolution = 1;
  const std::string number = to ? to->number : std::string(TerminatedText(control.Phone));
  session.manager().SetRedials(redials);
  const SHORT altered = SubmitAgain(fax, number, event, Schedule{event.date, event.time}, folder);
  if (const LONG result = FAXDELETEONE(handle, kTaskQueue, 0); result < 0) {
    FAXDELETEONE(altered, kTaskQueue, 0);
    throw ToolError(what + (sending() ? busy : ": " + DescribeFailure(result)));
  }
  std::cout << "event " << handle << " is now event " << altered << ": to " << Printable(number)
            << (fax.name ? " (" + Printable(*fax.name) + ")" : std::string()) << ", "
            << (fax.resolution == 0 ? "fine" : "standard") << ", at most " << redials.max_dials
            << (redials.max_dials == 1 ? " dial" : " dials") << ", at "
            << FormatWhen(event.date, event.time) << "\n";
  return 0;
}

struct ReceiveArgs {
  std::vector<std::string> files;
  std::string from;
};

int Receive(Session& session, const ReceiveArgs& args) {
  CheckLength(args.from, protocol::kMaxCsidLength, "--from");
  std::vector<fs::path> files;
  for (const std::string& file : args.files) files.emplace_back(InputFile(file, "file"));
  CheckDocuments(args.files);
  const SHORT handle = session.manager().Receive(args.from, files);
  CheckCas("receive", handle);
  std::cout << handle << "\n";
  return 0;
}

}  // namespace

// A folder of the tool's own (mode 0700) for the control file and a document read from standard
// input, removed with everything in it: in TMPDIR when that is absolute, else /tmp. Its names
// must fit the manager's 80-byte path fields.
os::PrivateFolder MakePrivateFolder() {
  const char* tmpdir = std::getenv("TMPDIR");
  for (std::string base : {std::string(tmpdir != nullptr ? tmpdir : ""), std::string("/tmp")}) {
    if (base.empty() || base.front() != '/') continue;
    if (base.size() + std::string_view("/casfax-XXXXXX/stdin.txt").size() > 79) continue;
    os::PrivateFolder folder;
    if (!folder.Create(base)) return folder;
  }
  throw ToolError("cannot make a private temporary folder for the fax");
}

// Copies the spool's copy of a submitted file into the private folder, under a name whose
// extension gives its type. The copy is read without following links, regular files only.
std::string CopySubmitted(const fs::path& from, const os::PrivateFolder& folder,
                          const std::string& name) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info {};
  if (in < 0 || ::fstat(in, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uintmax_t>(info.st_size) > protocol::kMaxFileBytes) {
    if (in >= 0) ::close(in);
    throw ToolError("the spool's copy " + from.string() + " cannot be read");
  }
  const std::string path = (folder.path() / name).string();
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  std::array<char, 65536> chunk;
  for (ssize_t n = 0; ok && (n = ::read(in, chunk.data(), chunk.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0 && ::write(out, chunk.data(), static_cast<std::size_t>(n)) == n;
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (!ok) throw ToolError("copying " + from.string() + " for the new fax failed");
  return path;
}

void AddSendCommands(Commands& commands) {
  auto [send, send_args] = commands.Add<SendArgs>(
      {"send", "send FILE... --to NUMBER... [OPTIONS]",
       "Send files as one fax and print the new event's handle.\n"
       "Each file is told by its content: text, PDF, PostScript, TIFF, PNG, JPEG, PCX\n"
       "or DCX; '-' reads a document from standard input. Each --to number gets a fax\n"
       "of its own, and its handle on a line; \"NAME@NUMBER\" names the person that copy\n"
       "is for. The fax goes out at once unless --at names a later time: \"HH:MM\" (today),\n"
       "\"tomorrow HH:MM\", \"now + 30 minutes\" (or seconds, hours, days), or\n"
       "\"YYYY-MM-DD HH:MM\". A cover template has its fields @TO@, @FROM@, @NUMBER@,\n"
       "@DATE@, @PAGES@ (this cover page included), @REGARDING@ and @MESSAGE@ (the\n"
       "--cover text) filled in; --regarding alone sends the default template. With\n"
       "--wait, the exit status says whether the fax went through (0) or not (1, with\n"
       "the reason). Interrupted while it submits (Ctrl-C), send submits nothing.",
       "  casfax send letter.txt --to 5550123\n"
       "  casfax send page1.txt scan.pcx --to 5550123 --name \"J. Smith\" --from Accounts\n"
       "  casfax send report.pdf --to \"Bob@5550123\" --to 5550124 --at \"tomorrow 08:00\"\n"
       "  casfax send report.txt --to 5550123 --regarding \"Quarterly report\" \\\n"
       "      --cover \"Figures as promised.\" --wait\n"
       "  date | casfax send - --to 5550123 --at \"now + 30 minutes\"\n"},
      Send);
  send->add_option("FILE", send_args->files, "Files to send, in order ('-': standard input)")
      ->required()
      ->type_name("");
  send->add_option("--to", send_args->to,
                   "Fax number to dial (at most 46 characters), or NAME@NUMBER to name the "
                   "person that copy is for; repeat it to send the fax to several numbers")
      ->required()
      ->allow_extra_args(false)
      ->type_name("NUMBER");
  send->add_option("--name", send_args->name,
                   "Name of the person the fax is for (a NAME@ in --to comes first)")
      ->type_name("TO");
  send->add_option("--from", send_args->from, "Sender's name")->type_name("SENDER");
  send->add_option("--logo", send_args->logo, "PCX image printed as a logo")->type_name("PCX");
  send->add_option("--tag", send_args->tag,
                   "Application tag the event carries (at most 63 characters)")
      ->type_name("TEXT");
  CLI::Option* cover = send->add_option("--cover", send_args->cover,
                                        "Send a cover page with this text (newlines start lines)")
                           ->type_name("TEXT");
  send->add_option("--cover-file", send_args->cover_file, "Send a cover page with this file's text")
      ->type_name("FILE")
      ->excludes(cover);
  send->add_option("--cover-template", send_args->cover_template,
                   "Send a cover page from this template, its @FIELDS@ filled in")
      ->type_name("FILE");
  send->add_option("--regarding", send_args->regarding,
                   "What the fax is about, for @REGARDING@; without --cover-template the "
                   "default cover page is sent")
      ->type_name("TEXT");
  CLI::Option* fine = send->add_flag("--fine", send_args->fine, "Fine resolution (204 x 196 dpi)");
  send->add_flag("--standard", send_args->standard,
                 "Standard resolution (204 x 98 dpi, the default)")
      ->excludes(fine);
  send->add_flag("--wide", send_args->wide, "Print text files 132 columns wide instead of 80");
  AddPageSizeOption(send, send_args->page_size);
  send->add_option("--at", send_args->at, "Send at this local time instead of now")
      ->type_name("TIME");
  send->add_flag("--allow-past", send_args->allow_past,
                 "Send at once when the --at time has passed, instead of refusing");
  send->add_flag("--wait", send_args->wait,
                 "Wait until the fax went through or failed, showing its progress");
  send->add_option("--notify", send_args->notify,
                   "Wait as --wait does, then run this command (split on blanks, no shell) for "
                   "each fax, with CASFAX_HANDLE, CASFAX_STATUS, CASFAX_NUMBER, CASFAX_PAGES "
                   "and CASFAX_REASON set")
      ->type_name("COMMAND");
  send->add_option("--max-dials", send_args->max_dials,
                   "Calls made at most before the fax fails: busy, no answer or a break before "
                   "the first page is dialled again (default 12; 1: no redial)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1000u));
  send->add_option("--max-tries", send_args->max_tries,
                   "Calls made at most that break after pages went through (default 3)")
      ->type_name("N")
      ->check(CLI::Range(1u, 1000u));
  send->add_option("--redial-wait", send_args->redial_wait,
                   "Wait between a failed call and the next dial (default 5m)")
      ->type_name("TIME");
  send->add_option("--give-up", send_args->give_up,
                   "Dial no more this long after the first dial (default 3h; 0: never give up)")
      ->type_name("TIME");

  auto [resend, resend_args] = commands.Add<ResendArgs>(
      {"resend", "resend HANDLE [--to NUMBER] [--wait]",
       "Send a failed or aborted fax of the log again and print the new handle.\n"
       "The new fax has the files, cover page, names and resolution the spool kept of\n"
       "the old one; --to sends it to another number.",
       "  casfax resend 12\n"
       "  casfax resend 12 --to 5550124 --wait\n"},
      Resend);
  AddHandle(resend, resend_args->handle, "Handle of the fax in the log");
  resend
      ->add_option("--to", resend_args->to,
                   "Fax number to dial instead of the old one, as NUMBER or NAME@NUMBER")
      ->type_name("NUMBER");
  resend->add_flag("--wait", resend_args->wait,
                   "Wait until the fax went through or failed, showing its progress");

  auto [alter, alter_args] = commands.Add<AlterArgs>(
      {"alter", "alter HANDLE [--to [NAME@]NUMBER] [--fine|--standard] [OPTIONS]",
       "Change the number, name, resolution or redial limits of a waiting fax.\n"
       "The fax is submitted again with the changes, for the same time, from the files,\n"
       "cover page (kept as it is) and names the spool kept, and the old event is\n"
       "withdrawn: the fax gets a new handle, which is printed, and its calls are counted\n"
       "afresh.",
       "  casfax alter 12 --to 5550124\n"
       "  casfax alter 12 --to \"Bob@5550124\" --fine\n"
       "  casfax alter 12 --max-dials 3 --redial-wait 10m\n"},
      Alter);
  AddHandle(alter, alter_args->handle, "The waiting fax's handle");
  alter->add_option("--to", alter_args->to, "Fax number to dial instead, as NUMBER or NAME@NUMBER")
      ->type_name("NUMBER");
  alter->add_option("--name", alter_args->name, "Name of the person the fax is for")
      ->type_name("TO");
  CLI::Option* alter_fine =
      alter->add_flag("--fine", alter_args->fine, "Fine resolution (204 x 196 dpi)");
  alter->add_flag("--standard", alter_args->standard, "Standard resolution (204 x 98 dpi)")
      ->excludes(alter_fine);
  alter->add_option("--max-dials", alter_args->max_dials, "Calls made at most before it fails")
      ->type_name("N")
      ->check(CLI::Range(1u, 1000u));
  alter
      ->add_option("--max-tries", alter_args->max_tries,
                   "Calls made at most that break after pages went through")
      ->type_name("N")
      ->check(CLI::Range(1u, 1000u));
  alter
      ->add_option("--redial-wait", alter_args->redial_wait,
                   "Wait between a failed call and the next dial")
      ->type_name("TIME");
  alter->add_option("--give-up", alter_args->give_up, "Dial no more this long after the first dial")
      ->type_name("TIME");

  auto [receive, receive_args] = commands.Add<ReceiveArgs>(
      {"receive", "receive FILE... --from CSID",
       "Play an incoming fax from station CSID and print its handle.\n"
       "The files arrive now, as if a remote fax machine had called. Nothing arrives\n"
       "while automatic answering is off.",
       "  casfax receive invoice.pcx --from \"+1 555 0199\"\n"
       "  casfax receive page1.txt page2.txt --from \"HEAD OFFICE\"\n"},
      Receive);
  receive->add_option("FILE", receive_args->files, "Files of the incoming fax")
      ->required()
      ->type_name("");
  receive
      ->add_option("--from", receive_args->from,
                   "Station id (CSID) of the calling fax machine (at most 20 characters)")
      ->required()
      ->type_name("CSID");
}

}  // namespace casfax::tool
