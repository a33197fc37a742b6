// export and preview: a fax's pages as files people open (PDF, TIFF, PNG), and documents rendered
// exactly as the manager would send them, without sending.
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "casfax_fax.h"
#include "os/umask.h"
#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"

namespace casfax::tool {
namespace {

namespace fs = std::filesystem;

std::vector<std::byte> ReadWholeFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  if (!in) throw UsageError("cannot read " + name);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto* begin = reinterpret_cast<const std::byte*>(bytes.data());
  return std::vector<std::byte>(begin, begin + bytes.size());
}

std::unique_ptr<fax::PageWriter> OpenOutput(const fs::path& out,
                                            const fax::PageFileInfo& info = {}) {
  auto writer = fax::OpenWriterFor(out, info);
  if (!writer) {
    throw UsageError("cannot tell what to write from '" + out.string() +
                     "': name it .pdf, .tif, .png or .dcx");
  }
  return writer;
}

void Check(const fax::Status& status, const std::string& what) {
  if (!status.ok()) throw ToolError(what + ": " + status.message);
}

// The file of page `page` when PNG pages each go to a file of their own: OUT-1.png, OUT-2.png.
fs::path PngPage(const fs::path& out, std::uint32_t page) {
  return out.parent_path() / (out.stem().string() + "-" + std::to_string(page) + ".png");
}

// "wrote 3 pages to out.pdf"; PNG pages each go to a file of their own.
void Report(const fax::PageWriter& writer, const fs::path& out) {
  const std::uint32_t pages = writer.pages();
  std::cout << "wrote " << pages << (pages == 1 ? " page" : " pages") << " to ";
  if (out.extension() == ".png" && pages > 0) {
    std::cout << PngPage(out, 1).string()
              << (pages > 1 ? " ... " + PngPage(out, pages).string() : "");
  } else {
    std::cout << out.string();
  }
  std::cout << "\n";
}

struct ExportArgs {
  LONG handle = 0;
  std::string out;
  bool force = false;
};

// Refuses to write over a file (or a link, even one that leads nowhere) an export would write,
// unless --force.
void CheckNotThere(const fs::path& out, const fs::path& pages_file) {
  std::vector<fs::path> files = {out};
  if (out.extension() == ".png") {
    files.clear();
    const std::uint32_t pages = fax::CountTiffPages(pages_file).value_or(1);
    for (std::uint32_t page = 1; page <= pages; ++page) files.push_back(PngPage(out, page));
  }
  for (const fs::path& file : files) {
    std::error_code error;
    if (fs::symlink_status(file, error).type() != fs::file_type::not_found) {
      throw ToolError(file.string() + " exists; add --force to write over it");
    }
  }
}

// What an exported file says of the fax: "Fax 12 from +1 555 0199" (or "to 5550123"), who sent
// it (the far end's ident for a received fax, this station's ident and number for a send), and
// the event's date.
fax::PageFileInfo ExportInfo(Session& session, SHORT handle) {
  const BYTE queue = LocateEvent(handle);
  const Event event = ReadEvent(handle, queue);
  const ControlRecord& control = event.record.control;
  fax::PageFileInfo info;
  info.time = MomentOf({event.date, event.time});
  const std::string title = "Fax " + std::to_string(handle);
  if (queue == kReceiveQueue) {
    info.sender = Printable(TerminatedText(control.RemoteCsid));
    info.title = info.sender.empty() ? title : title + " from " + info.sender;
  } else {
    const manager::Station& station = session.manager().station();
    info.sender =
        station.number.empty() ? station.csid : station.csid + " (" + station.number + ")";
    info.title = title + " to " + Printable(TerminatedText(control.Phone));
  }
  return info;
}

int Export(Session& session, const ExportArgs& args) {
  const auto pages = session.manager().FaxPages(static_cast<SHORT>(args.handle));
  if (!pages) {
    throw ToolError("event " + std::to_string(args.handle) +
                    " has no fax pages: it is not a received fax or a send that reached the far "
                    "end (see 'casfax show " +
                    std::to_string(args.handle) + "')");
  }
  if (!args.force) CheckNotThere(args.out, *pages);
  // The pages keep the access they have in the spool (private, or the spool's group), from the
  // first byte written: the usual umask would make them readable by everyone.
  struct stat spooled {};
  const mode_t mode = ::stat(pages->c_str(), &spooled) == 0 ? spooled.st_mode & 0660 : 0600;
  const os::ScopedUmask mask(~mode & 0777);
  auto writer = OpenOutput(args.out, ExportInfo(session, static_cast<SHORT>(args.handle)));
  Check(fax::ReadTiff(*pages, fax::RenderOptions{},
                      [&](const fax::Page& page) { return writer->Add(page); }),
        "cannot read the pages of event " + std::to_string(args.handle));
  Check(writer->Finish(), "cannot write " + args.out);
  Report(*writer, args.out);
  return 0;
}

struct PreviewArgs {
  std::vector<std::string> files;
  std::string out;
  bool fine = false;
  bool wide = false;
  std::optional<fax::PaperSize> page_size;
  std::optional<std::string> cover;
  std::optional<std::string> logo;
};

int Preview(Session& session, const PreviewArgs& args) {
  const manager::PageOptions& pages = session.manager().page_options();
  fax::RenderOptions render;
  render.resolution = args.fine ? fax::Resolution::kFine : fax::Resolution::kStandard;
  // As a send lays the pages out: the paper asked for, and text the length of its page.
  render.paper = args.page_size.value_or(pages.paper);
  const int eighths = PageEighths(args.page_size, pages);
  render.text = eighths == 0 ? fax::TextLayoutFor(args.wide ? 1 : 0)
                             : fax::TextLayoutFor(args.wide ? 1 : 0, eighths);
  render.ghostscript = pages.ghostscript;
  render.converter_seconds = pages.converter_seconds;
  render.converter_memory = pages.converter_memory;
  auto writer = OpenOutput(args.out);
  const fax::PageSink sink = [&](const fax::Page& page) { return writer->Add(page); };
  if (args.cover || args.logo) {
    fax::CoverPage cover;
    cover.text = args.cover.value_or("");
    if (args.logo) cover.logo = ReadWholeFile(*args.logo);
    Check(fax::RenderCover(cover, render, sink), "cannot lay out the cover page");
  }
  for (const std::string& file : args.files) {
    Check(fax::RenderDocument(fs::path(file), render, sink), "cannot make pages of " + file);
  }
  Check(writer->Finish(), "cannot write " + args.out);
  Report(*writer, args.out);
  return 0;
}

}  // namespace

void AddPageCommands(Commands& commands) {
  {
    auto [command, args] = commands.Add<ExportArgs>(
        {"export", "export HANDLE -o OUT [--force]",
         "Write a fax's pages to a file people open.\n"
         "The pages of a received fax, or of a sent one as the far end received them, go to OUT "
         "in the format its extension names: .pdf, .tif (TIFF Class F), .dcx, or .png (one file "
         "per page, numbered: OUT-1.png, OUT-2.png, ...). A file that is there already is "
         "written over only with --force.",
         "  casfax export 2 -o received.pdf\n  casfax export 1 -o page.png\n"},
        Export);
    AddHandle(command, args->handle, "The fax to export");
    command->add_option("-o,--output", args->out, "Where to write the pages")
        ->required()
        ->type_name("OUT");
    command->add_flag("--force", args->force, "Write over files that are there already");
  }
  {
    auto [command, args] = commands.Add<PreviewArgs>(
        {"preview", "preview FILE... -o OUT [OPTIONS]",
         "Render documents exactly as they would be sent, without sending.\n"
         "Each FILE (text, PDF, PostScript, TIFF, PNG, JPEG, PCX or DCX, told by its content) "
         "becomes fax pages, written to OUT as export writes them; the session adds a header "
         "line across the top of each page when the fax is sent.",
         "  casfax preview report.pdf -o report-fax.pdf\n"
         "  casfax preview notes.txt --wide --fine -o notes.png\n"},
        Preview);
    command->add_option("FILE", args->files, "Documents to render")->required()->type_name("");
    command->add_option("-o,--output", args->out, "Where to write the pages")
        ->required()
        ->type_name("OUT");
    command->add_flag("--fine", args->fine,
                      "Fine resolution, as send --fine (standard by default)");
    command->add_flag("--wide", args->wide, "Text in 132 columns (80 by default)");
    AddPageSizeOption(command, args->page_size);
    command->add_option("--cover", args->cover, "A cover page with this text first")
        ->type_name("TEXT");
    command->add_option("--logo", args->logo, "The cover page's logo (PCX)")->type_name("PCX");
  }
}

}  // namespace casfax::tool
