// send and receive. A single file with neither sender nor logo goes to the manager as one
// submission record (FAXSENDONEFILE); anything else becomes a task: a transfer list written into
// a control file in a private temporary folder and submitted with FAXQSUBMIT. receive plays the
// far end of an incoming call.
#include <stdlib.h>  // mkdtemp

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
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
constexpr std::size_t kCoverFileLimit = 64 * 1024;

void CheckLength(const std::string& text, std::size_t limit, std::string_view what) {
  if (text.size() > limit) {
    throw UsageError(std::string(what) + " has " + std::to_string(text.size()) +
                     " characters; at most " + std::to_string(limit) + " fit");
  }
}

// An input file's manager path, after checking that it is there to be read.
std::string InputFile(const std::string& name, std::string_view what) {
  std::error_code error;
  if (!fs::is_regular_file(name, error)) {
    throw UsageError(std::string(what) + " " + name + ": " +
                     (fs::exists(name, error) ? "not a regular file" : "no such file"));
  }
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
  std::ifstream in(name, std::ios::binary);
  if (!in) throw ToolError("cannot read the cover file " + name);
  std::string text;
  text.resize(kCoverFileLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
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
  std::vector<fs::path> files;
  for (const std::string& file : args.files) files.emplace_back(InputFile(file, "file"));
  const SHORT handle = session.manager().Receive(args.from, files);
  CheckCas("receive", handle);
  std::cout << handle << "\n";
  return 0;
}

}  // namespace

void AddSendCommands(Commands& commands) {
  auto send = std::make_shared<SendArgs>();
  CLI::App* app = commands.Add(
      {"send", "send FILE... --to NUMBER [OPTIONS]",
       "Send files as one fax and print the new event's handle.\n"
       "Text files go as text pages, .pcx files as one image page, .dcx files as the pages\n"
       "they hold. The fax goes out at once unless --at names a later time.",
       "  casfax send letter.txt --to 5550123\n"
       "  casfax send page1.txt scan.pcx --to 5550123 --name \"J. Smith\" --from \"Accounts\"\n"
       "  casfax send report.txt --to 5550123 --cover \"Quarterly report, 3 pages\" "
       "--at \"2024-03-15 18:30\"\n"},
      [send](Session&) { return Send(*send); });
  app->add_option("FILE", send->files, "Files to send, in order")->required()->type_name("FILE");
  app->add_option("--to", send->to, "Fax number to dial (at most 46 characters)")
      ->required()
      ->type_name("NUMBER");
  app->add_option("--name", send->name, "Name of the person the fax is for")->type_name("TO");
  app->add_option("--from", send->from, "Sender's name")->type_name("SENDER");
  app->add_option("--logo", send->logo, "PCX image printed as a logo")->type_name("PCX");
  CLI::Option* cover = app->add_option("--cover", send->cover,
                                       "Send a cover page with this text (newlines start lines)")
                           ->type_name("TEXT");
  app->add_option("--cover-file", send->cover_file, "Send a cover page with this file's text")
      ->type_name("FILE")
      ->excludes(cover);
  CLI::Option* fine = app->add_flag("--fine", send->fine, "Fine resolution (200 x 200 dpi)");
  app->add_flag("--standard", send->standard,
                "Standard resolution (100 x 200 dpi, the default)")
      ->excludes(fine);
  app->add_flag("--wide", send->wide, "Print text files 132 columns wide instead of 80");
  app->add_option("--at", send->at, "Send at this local time instead of now")
      ->type_name("\"YYYY-MM-DD HH:MM\"");

  auto receive = std::make_shared<ReceiveArgs>();
  app = commands.Add(
      {"receive", "receive FILE... --from CSID",
       "Play an incoming fax from station CSID and print its handle.\n"
       "The files arrive now, as if a remote fax machine had called. Nothing arrives while\n"
       "automatic answering is off.",
       "  casfax receive invoice.pcx --from \"+1 555 0199\"\n"
       "  casfax receive page1.txt page2.txt --from \"HEAD OFFICE\"\n"},
      [receive](Session& session) { return Receive(session, *receive); });
  app->add_option("FILE", receive->files, "Files of the incoming fax")->required()->type_name(
      "FILE");
  app->add_option("--from", receive->from, "Station id (CSID) of the calling fax machine")
      ->required()
      ->type_name("CSID");
}

}  // namespace casfax::tool
