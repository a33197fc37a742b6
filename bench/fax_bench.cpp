// Fax pages: a 100-page text rendered to fine G4 fax pages in a TIFF, held against ghostscript
// making the same pages (its tiffg4 device at 204 x 196) from a PDF of the same text set in
// Courier. Ghostscript's time includes starting its process, which is part of what a conversion
// costs it; ours is reading, rendering and writing (goal: twice as fast).
//
// And that PDF made into the same fine G4 TIFF by RenderDocument (ghostscript's raw bitmaps,
// coded by the TIFF writer), start-up included, held against ghostscript's tiffg4 device writing
// the TIFF itself (goal: 0.6 of its time).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "casfax_fax.h"
#include "fax/internal.h"

namespace {

namespace fs = std::filesystem;
using namespace casfax::fax;

constexpr int kPages = 100;
constexpr int kLinesPerPage = 66;

std::string Line(int page, int line) {
  char text[96];
  std::snprintf(text, sizeof text,
                "%03d/%02d  Invoice item %05d: 12 x widget, part no. A-%04d, net 1,234.56 EUR",
                page + 1, line + 1, page * kLinesPerPage + line, (page * 37 + line * 11) % 10000);
  return text;
}

// Runs a program with an argument vector in `folder`, no shell, within limits on CPU time,
// address space and file size, and ends it by its pid after `seconds`. True when it exits 0.
bool Run(const std::vector<std::string>& arguments, const fs::path& folder, double seconds) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const rlimit cpu{120, 120}, memory{2ul << 30, 2ul << 30}, file{1ul << 30, 1ul << 30};
    if (chdir(folder.c_str()) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0 ||
        setrlimit(RLIMIT_AS, &memory) != 0 || setrlimit(RLIMIT_FSIZE, &file) != 0) {
      _exit(126);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The text and the PDF of it, made once in a private folder removed at exit.
class Documents {
 public:
  Documents() {
    std::ofstream text(folder() / "in.txt", std::ios::binary);
    // PostScript printing the same lines: Courier 12 pt at 6 lines per inch, 66 lines an A4 page.
    std::ofstream ps(folder() / "in.ps", std::ios::binary);
    ps << "%!PS\n/Courier findfont 12 scalefont setfont\n";
    for (int page = 0; page < kPages; ++page) {
      for (int line = 0; line < kLinesPerPage; ++line) {
        text << Line(page, line) << "\n";
        ps << "36 " << 815 - 12 * line << " moveto (" << Line(page, line) << ") show\n";
      }
      ps << "showpage\n";
    }
    text.close();
    ps.close();
    pdf_ok_ = Run({"gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-sPAPERSIZE=a4",
                   "-sDEVICE=pdfwrite", "-o", "in.pdf", "in.ps"},
                  folder(), 60);
  }
  const fs::path& folder() const { return folder_.path(); }
  bool pdf_ok() const { return pdf_ok_; }

 private:
  casfax::bench::TempFolder folder_;
  bool pdf_ok_ = false;
};

const Documents& TheDocuments() {
  static const Documents documents;
  return documents;
}

void TextToG4(benchmark::State& state) {
  const Documents& documents = TheDocuments();
  const fs::path out = documents.folder() / "ours.tif";
  RenderOptions options;
  for (auto _ : state) {
    std::ifstream file(documents.folder() / "in.txt", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    auto writer = OpenTiffWriter(out, Compression::kG4);
    const Status status =
        detail::RenderText(std::as_bytes(std::span(text.data(), text.size())), options,
                           [&](const Page& page) { return writer->Add(page); });
    if (!status.ok() || writer->pages() != kPages || !writer->Finish().ok()) {
      state.SkipWithError("rendering the text failed");
      return;
    }
  }
  state.counters["pages"] = kPages;
  state.counters["goal_ratio"] = 0.5;
}
BENCHMARK(TextToG4)
    ->Name("casfax/text_to_g4_100_pages")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void GhostscriptToG4(benchmark::State& state) {
  const Documents& documents = TheDocuments();
  if (!documents.pdf_ok()) {
    state.SkipWithError("ghostscript cannot make the PDF");
    return;
  }
  for (auto _ : state) {
    if (!Run({"gs", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dQUIET", "-sDEVICE=tiffg4", "-r204x196",
              "-o", "gs.tif", "in.pdf"},
             documents.folder(), 120)) {
      state.SkipWithError("ghostscript failed");
      return;
    }
  }
  if (CountTiffPages(documents.folder() / "gs.tif") != std::optional<std::uint32_t>(kPages)) {
    state.SkipWithError("ghostscript made another number of pages");
  }
  state.counters["pages"] = kPages;
}
BENCHMARK(GhostscriptToG4)
    ->Name("reference/text_to_g4_100_pages")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void PdfToG4(benchmark::State& state) {
  const Documents& documents = TheDocuments();
  if (!documents.pdf_ok()) {
    state.SkipWithError("ghostscript cannot make the PDF");
    return;
  }
  const fs::path out = documents.folder() / "ours-pdf.tif";
  RenderOptions options;
  options.work_folder = documents.folder();
  for (auto _ : state) {
    auto writer = OpenTiffWriter(out, Compression::kG4);
    const Status status = RenderDocument(documents.folder() / "in.pdf", options,
                                         [&](const Page& page) { return writer->Add(page); });
    if (!status.ok() || writer->pages() != kPages || !writer->Finish().ok()) {
      state.SkipWithError(("rendering the PDF failed: " + status.message).c_str());
      return;
    }
  }
  state.counters["pages"] = kPages;
  state.counters["goal_ratio"] = 0.6;
}
BENCHMARK(PdfToG4)
    ->Name("casfax/pdf_to_g4_100_pages")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same run of ghostscript as text_to_g4's reference: its tiffg4 device on the PDF.
BENCHMARK(GhostscriptToG4)
    ->Name("reference/pdf_to_g4_100_pages")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
