// send and receive. A single file with neither sender nor logo goes to the manager as one
// submission record (FAXSENDONEFILE); anything else becomes a task: a transfer list written into
// a control file in a private temporary folder and submitted with FAXQSUBMIT. receive plays the
// far end of an incoming call.
#include <stdlib.h>  // mkdtemp

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"

namespace casfax::tool {
namespace {

namespace fs = std::filesystem;

struct SendArgs {
  std::vector<std::string> files;
  std::string to;
  std::optional<std::string> name;
  std::optional<std::string> from;
  std::optional<std::string> logo;
  std::optional<std::string> cover;
  std::optional<std::string> cover_file;
  bool fine = false;
  bool standard = false;
  bool wide = false;
  std::optional<std::string> at;
};

// Limits of the manager's record fields, checked here because the library cuts longer texts
// silently, and a cut phone number dials someone else.
constexpr std::size_t kPhoneLimit = 46;
constexpr std::size_t kNameLimit = 31;
constexpr std::size_t kCsidLimit = 20;
constexpr std::size_t kCoverFileLimit = 64 * 1024;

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

BYTE FileType(const fs::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".pcx") return 1;
  if (extension == ".dcx") return 2;
  return 0;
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

// A folder of the tool's own (mode 0700) for the control file, removed with everything in it.
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    for (std::string base : {std::string(tmpdir != nullptr ? tmpdir : ""), std::string("/tmp")}) {
      if (base.empty() || base.front() != '/') continue;
      std::string pattern = base + "/casfax-XXXXXX";
      if (pattern.size() + std::string_view("/task.ctl").size() > 79) continue;
      if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
        return;
      }
    }
    throw ToolError("cannot make a private temporary folder for the control file");
  }
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The library's own FAXQSUBMIT results, which are not manager error codes.
std::optional<std::string> SubmitFailure(SHORT result) {
  switch (result) {
    case ERR_CTL_EXISTS: return "a file of the control file's name exists";
    case ERR_CTL_WRITE: return "the control record was not written in full";
    case ERR_FTR_WRITE: return "a file transfer record was not written in full";
    case ERR_CTL_CLOSE: return "closing the control file failed";
    case ERR_CTL_CREATE: return "the control file could not be created";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> View(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

int Send(const SendArgs& args) {
  if (args.to.empty()) throw UsageError("--to needs a fax number");
  CheckLength(args.to, kPhoneLimit, "the fax number");
  if (args.name) CheckLength(*args.name, kNameLimit, "--name");
  if (args.from) CheckLength(*args.from, kNameLimit, "--from");
  std::vector<std::string> files;
  for (const std::string& file : args.files) files.push_back(InputFile(file, "file"));
  std::optional<std::string> logo;
  if (args.logo) logo = InputFile(*args.logo, "logo");
  std::optional<std::string> cover;
  if (args.cover) cover = LayOutCover(*args.cover);
  if (args.cover_file) cover = LayOutCover(ReadCoverFile(*args.cover_file));
  std::optional<Schedule> at;
  if (args.at) at = ParseSchedule(*args.at);

  const BYTE resolution = args.fine ? 0 : 1;
  const BYTE text_size = args.wide ? 1 : 0;
  const auto settings = [&] {
    FAXSETRES(resolution);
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
  // for midnight goes as a task, which keeps it.
  const bool midnight = at && LONG2DOST(at->time) == 0;
  SHORT handle = 0;
  if (files.size() == 1 && !args.from && !logo && !midnight) {
    settings();
    FAXSETSIZE(text_size);
    handle = FAXSENDONEFILE(files.front(), args.to, View(args.name));
  } else {
    FAXQCREATE(View(args.from), View(args.name), View(logo));
    settings();
    for (const std::string& file : files) {
      const SHORT added = FAXQFILE(file, FileType(file), text_size);
      if (added < 0) {
        throw ToolError("adding " + file + " to the fax failed: transfer list error " +
                        std::to_string(-added - LIST_ERROR_BASE));
      }
    }
    PrivateFolder folder;
    handle = FAXQSUBMIT((folder.path() / "task.ctl").string(), args.to);
    if (std::optional<std::string> failure = SubmitFailure(handle)) {
      throw ToolError("send failed: " + *failure + " (error " + std::to_string(handle) + ")");
    }
  }
  CheckCas("send", handle);
  std::cout << handle << "\n";
  return 0;
}

struct ReceiveArgs {
  std::vector<std::string> files;
  std::string from;
};

int Receive(Session& session, const ReceiveArgs& args) {
  CheckLength(args.from, kCsidLimit, "--from");
  std::vector<fs::path> files;
  for (const std::string& file : args.files) files.emplace_back(InputFile(file, "file"));
  const SHORT handle = session.manager().Receive(args.from, files);
  CheckCas("receive", handle);
  std::cout << handle << "\n";
  return 0;
}

}  // namespace

void AddSendCommands(Commands& commands) {
  auto [send, send_args] = commands.Add<SendArgs>(
      {"send", "send FILE... --to NUMBER [OPTIONS]",
       "Send files as one fax and print the new event's handle.\n"
       "Text files go as text pages, .pcx files as one image page, .dcx files as the\n"
       "pages they hold. The fax goes out at once unless --at names a later time.",
       "  casfax send letter.txt --to 5550123\n"
       "  casfax send page1.txt scan.pcx --to 5550123 --name \"J. Smith\" --from Accounts\n"
       "  casfax send report.txt --to 5550123 --cover \"Quarterly report, 3 pages\" \\\n"
       "      --at \"2024-03-15 18:30\"\n"},
      Send);
  send->add_option("FILE", send_args->files, "Files to send, in order")
      ->required()
      ->type_name("");
  send->add_option("--to", send_args->to, "Fax number to dial (at most 46 characters)")
      ->required()
      ->type_name("NUMBER");
  send->add_option("--name", send_args->name, "Name of the person the fax is for")
      ->type_name("TO");
  send->add_option("--from", send_args->from, "Sender's name")->type_name("SENDER");
  send->add_option("--logo", send_args->logo, "PCX image printed as a logo")->type_name("PCX");
  CLI::Option* cover =
      send->add_option("--cover", send_args->cover,
                       "Send a cover page with this text (newlines start lines)")
          ->type_name("TEXT");
  send->add_option("--cover-file", send_args->cover_file,
                   "Send a cover page with this file's text")
      ->type_name("FILE")
      ->excludes(cover);
  CLI::Option* fine =
      send->add_flag("--fine", send_args->fine, "Fine resolution (200 x 200 dpi)");
  send->add_flag("--standard", send_args->standard,
                 "Standard resolution (100 x 200 dpi, the default)")
      ->excludes(fine);
  send->add_flag("--wide", send_args->wide, "Print text files 132 columns wide instead of 80");
  send->add_option("--at", send_args->at, "Send at this local time instead of now")
      ->type_name("\"YYYY-MM-DD HH:MM\"");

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
  receive->add_option("--from", receive_args->from,
                      "Station id (CSID) of the calling fax machine (at most 20 characters)")
      ->required()
      ->type_name("CSID");
}

}  // namespace casfax::tool
