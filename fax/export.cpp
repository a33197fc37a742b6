// Page files for people: PDF (each page a CCITT G4 image on a page of A4, Letter or Legal size)
// and PNG (a 1-bit file per page, square pixels), which write a page as it comes and remove what
// they wrote unless finished; and the writer a file name's extension asks for.
#include <png.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "fax/internal.h"
#include "fax/text_layout.h"

namespace casfax::fax {
namespace {

// Fax pages become files here through two PageWriter classes that are used alike: Add for each
// page in order, then Finish, with destruction before a successful Finish deleting the output. The
// PDF writer emits numbered objects in sequence and notes the byte offset of each, from which
// Finish builds the page tree and cross-reference table. The PNG writer completes one numbered
// file per Add, so its Finish only marks them as kept. In both, a file error is stored in status_
// and returned by later calls, while a page refused before anything is written leaves the writer
// usable. The functions at the end choose a writer by extension and copy a TIFF into a DCX.
double LinesPerMm(Resolution resolution) { return resolution == Resolution::kFine ? 7.7 : 3.85; }

void RemoveQuietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Closes a file written to and says whether everything reached it.
bool CloseWritten(File& file) {
  // The error flag of a FILE is sticky, so this one check also catches earlier fwrite calls whose
  // results nobody looked at. The fclose below stands first in its expression so that it runs even
  // when the flush failed, and release() keeps the deleter from closing the file a second time.
  const bool written = std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
  return std::fclose(file.release()) == 0 && written;
}

// A PDF point is 1/72 inch, so A4's 210 mm make about 595.28 points.
constexpr double kPointsPerMm = 72 / 25.4;

struct Paper {
  double width_mm, length_mm;
};
// By length, shortest first.
constexpr Paper kLetter{215.9, 279.4}, kA4{210.0, 297.0}, kLegal{215.9, 355.6};

// The paper a fax page `length_mm` long is printed on: the one of its length (within 2 %), else
// the shortest it fits on, else Legal.
Paper PaperFor(double length_mm) {
  // The tolerance pass must come first: a page of 297.5 mm is slightly longer than A4 and would go
  // to Legal by fit alone, but it is within A4's 5.94 mm. The three tolerance bands do not
  // overlap, so order matters only in the second pass, where 288 mm passes over Letter and takes
  // A4.
  for (const Paper& paper : {kLetter, kA4, kLegal}) {
    if (std::abs(length_mm - paper.length_mm) <= paper.length_mm * 0.02) return paper;
  }
  for (const Paper& paper : {kLetter, kA4, kLegal}) {
    if (length_mm <= paper.length_mm) return paper;
  }
  return kLegal;
}

// A PDF text string: UTF-16BE with its byte order mark, in hexadecimal, so that no character of
// the text can end the string or reach the file's syntax. What is no valid UTF-8 shows as U+FFFD.
std::string PdfText(std::string_view text) {
  std::string hex = "<FEFF";
  char unit[8];
  const auto put = [&](unsigned value) {
    std::snprintf(unit, sizeof unit, "%04X", value);
    hex += unit;
  };
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  for (std::size_t at = 0; at < bytes.size();) {
    // NextCharacter has to move `at` forward, as the loop has no step of its own.
    char32_t code = detail::NextCharacter(bytes, at);
    // UTF-16 cannot express codes past the last code point, so they are replaced before the
    // surrogate arithmetic.
    if (code > 0x10FFFF) code = 0xFFFD;
    if (code >= 0x10000) {
      // U+1F600, for example, leaves 0xF600 after the subtraction: its upper bits 0x3D give D83D
      // and its lower ten bits 0x200 give DE00.
      put(0xD800 + ((code - 0x10000) >> 10));
      put(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      put(static_cast<unsigned>(code));
    }
  }
  return hex + ">";
}

// Objects: 1 the catalog, 2 the page tree (written last, when its pages are known), 3 the
// document information, then three a page: the page, its content stream, its image.
class PdfWriter final : public PageWriter {
 public:
  // path_ is declared before file_, so it is already set when fopen reads it. A constructor has no
  // status to return; a failed open is kept in status_ for Add and Finish to report.
  PdfWriter(std::filesystem::path path, const PageFileInfo& info)
      : path_(std::move(path)), file_(std::fopen(path_.c_str(), "wb")), created_(file_ != nullptr) {
    if (!created_) {
      status_ = {Error::kIo, "cannot create " + path_.string()};
      return;
    }
    // The second line is a PDF comment of four bytes above 127, which tells transfer tools that
    // the file is binary.
    Write("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    // offsets_[n - 1] belongs to object n. Reserving all three slots now, with the page tree's
    // still 0, makes the first page object number 4.
    offsets_.assign(3, 0);
    offsets_[0] = written_;
    Write("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n");
    offsets_[2] = written_;
    std::string information = "3 0 obj\n<< /Producer (casfax)";
    if (!info.title.empty()) information += " /Title " + PdfText(info.title);
    if (!info.sender.empty()) information += " /Author " + PdfText(info.sender);
    if (info.time != 0) {
      information +=
          " /CreationDate (" + detail::FormatLocalSeconds(info.time, "D:%Y%m%d%H%M%S") + ")";
    }
    Write(information + " >>\nendobj\n");
  }
  ~PdfWriter() override {
    // When fopen failed, whatever stands at the path is not this writer's and stays. Otherwise the
    // file is closed before it is removed.
    if (finished_ || !created_) return;
    file_.reset();
    RemoveQuietly(path_);
  }

  Status Add(const Page& page) override {
    if (!status_.ok()) return status_;
    if (finished_) return {Error::kIo, path_.string() + " is already finished"};
    // Coding comes before any output, so a page that cannot be coded leaves no half-written object
    // behind.
    if (Status coded = detail::EncodeG4(page, coded_); !coded.ok()) return coded;
    // The numbers of all three objects are fixed here, 4 to 6 for the first page and 7 to 9 for
    // the second, so the page can refer to objects that follow it. The pushes to offsets_ below
    // must keep this order.
    const std::size_t first = offsets_.size() + 1;
    // The fax page (215 mm across) scaled to fit the paper, at its top, centred across.
    const double fax_width = kPageWidth / 8.0;
    const double fax_length = page.rows / LinesPerMm(page.resolution);
    const Paper paper = PaperFor(fax_length);
    // The smaller ratio wins, so neither side overflows the paper. With a 1728-pixel line, 2287
    // fine rows are 216 by about 297 mm: on A4 the width limits the scale to 210/216, left is 0
    // and about 23 points stay empty at the foot.
    const double scale =
        std::min(paper.width_mm / fax_width, paper.length_mm / fax_length) * kPointsPerMm;
    const double width = fax_width * scale, height = fax_length * scale;
    const double left = (paper.width_mm * kPointsPerMm - width) / 2;
    // PDF measures upwards from the lower left corner, so placing the image at the top means
    // lifting it by the unused height.
    const double bottom = paper.length_mm * kPointsPerMm - height;
    char text[512];
    offsets_.push_back(written_);
    std::snprintf(text, sizeof text,
                  "%zu 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %.2f %.2f] "
                  "/Resources << /XObject << /Im0 %zu 0 R >> >> /Contents %zu 0 R >>\nendobj\n",
                  first, paper.width_mm * kPointsPerMm, paper.length_mm * kPointsPerMm, first + 2,
                  first + 1);
    Write(text);
    char content[128];
    // The returned length includes the closing newline and becomes the stream's /Length, so text
    // and count must come from the same call.
    const int content_length =
        std::snprintf(content, sizeof content, "q %.2f 0 0 %.2f %.2f %.2f cm /Im0 Do Q\n", width,
                      height, left, bottom);
    offsets_.push_back(written_);
    std::snprintf(text, sizeof text, "%zu 0 obj\n<< /Length %d >>\nstream\n%sendstream\nendobj\n",
                  first + 1, content_length, content);
    Write(text);
    offsets_.push_back(written_);
    // /K -1 announces pure two-dimensional G4 coding. The filter by default yields 0 for black,
    // which is also black in DeviceGray, so no /Decode entry is needed.
    std::snprintf(text, sizeof text,
                  "%zu 0 obj\n<< /Type /XObject /Subtype /Image /Width %d /Height %d "
                  "/ColorSpace /DeviceGray /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                  "/DecodeParms << /K -1 /Columns %d /Rows %d >> /Length %zu >>\nstream\n",
                  first + 2, kPageWidth, page.rows, kPageWidth, page.rows, coded_.size());
    Write(text);
    // The explicit size matters, since coded data may contain zero bytes that would end a C
    // string.
    Write(std::string_view(reinterpret_cast<const char*>(coded_.data()), coded_.size()));
    Write("\nendstream\nendobj\n");
    page_objects_.push_back(first);
    if (std::ferror(file_.get())) {
      status_ = {Error::kIo, "cannot write a page to " + path_.string()};
      return status_;
    }
    return Status::Ok();
  }

  Status Finish() override {
    if (!status_.ok()) return status_;
    if (finished_) return Status::Ok();
    // This refusal is not stored in status_, so pages can still be added afterwards.
    if (page_objects_.empty())
      return {Error::kBadDocument, "no pages to write to " + path_.string()};
    // Object 2 is written after all the pages, but its offset goes into the slot reserved for it,
    // because the table below is ordered by object number.
    offsets_[1] = written_;
    std::string tree =
        "2 0 obj\n<< /Type /Pages /Count " + std::to_string(page_objects_.size()) + " /Kids [";
    for (const std::size_t object : page_objects_) {
      tree += ' ';
      tree += std::to_string(object);
      tree += " 0 R";
    }
    Write(tree + " ] >>\nendobj\n");
    const std::uint64_t xref = written_;
    // The count includes entry 0, the head of the free list: one page makes six objects and a
    // count of 7.
    Write("xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n");
    char entry[32];
    for (const std::uint64_t offset : offsets_) {
      // Readers find an entry by multiplication, so each must be exactly 20 bytes; the space
      // before the newline is part of that.
      std::snprintf(entry, sizeof entry, "%010" PRIu64 " 00000 n \n", offset);
      Write(entry);
    }
    Write("trailer\n<< /Size " + std::to_string(offsets_.size() + 1) +
          " /Root 1 0 R /Info 3 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    // finished_ is set only after the close succeeds, so a disk that fills up at the last flush
    // still leads to the file's removal.
    if (!CloseWritten(file_)) {
      status_ = {Error::kIo, "cannot complete " + path_.string()};
      return status_;
    }
    finished_ = true;
    return Status::Ok();
  }

  std::uint32_t pages() const override { return static_cast<std::uint32_t>(page_objects_.size()); }

 private:
  // Everything in the file must pass through here, because written_ serves as the current file
  // position for the offsets. Short writes are not reported at this point but found later through
  // ferror.
  void Write(std::string_view bytes) {
    written_ += std::fwrite(bytes.data(), 1, bytes.size(), file_.get());
  }

  std::filesystem::path path_;
  File file_;
  bool created_;  // so that only a file this writer made is removed
  Status status_;
  std::uint64_t written_ = 0;
  std::vector<std::uint64_t> offsets_;  // of objects 1, 2, ...
  std::vector<std::size_t> page_objects_;
  std::vector<std::byte> coded_;
  bool finished_ = false;
};

// libpng reports errors by longjmp, so everything that lives across the setjmp is plain data
// owned by the caller.
struct PngJob {
  // Stays the caller's to close, whether WritePng succeeds or not.
  std::FILE* file;
  const Page* page;
  const PageFileInfo* info;
  // True keeps one PNG row per fax row and records the unequal densities; false repeats rows until
  // the pixels are square.
  bool fax_grid;
  // Stays empty when a failure came without a message from libpng.
  char error[200];
};

// libpng requires that its error handler never return. The message is copied into the job, cut to
// 199 characters if need be, before the jump ends the calls below.
void OnPngError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->error, sizeof job->error, "%s", message);
  png_longjmp(png, 1);
}

// An empty handler is passed because libpng would otherwise print warnings to stderr.
void OnPngWarning(png_structp, png_const_charp) {}

bool WritePng(PngJob& job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, OnPngError, OnPngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // setjmp first returns 0 and the work goes on; an error in a later libpng call comes back here
  // with a non-zero value, so this branch cleans up for all of them.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const Page& page = *job.page;
  const double lines_per_mm = LinesPerMm(page.resolution);
  // Square pixels: as many rows as 8 a millimetre makes, each the page row it falls in.
  const auto rows = job.fax_grid
                        ? static_cast<png_uint_32>(page.rows)
                        : static_cast<png_uint_32>(std::lround(page.rows * 8 / lines_per_mm));
  png_init_io(png, job.file);
  png_set_IHDR(png, info, kPageWidth, rows, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Densities are per metre: 8 pixels a millimetre are 8000, and a standard fax grid has 3850
  // down, from which a viewer can restore the page's proportions.
  png_set_pHYs(png, info, 8000, job.fax_grid ? static_cast<png_uint_32>(lines_per_mm * 1000) : 8000,
               PNG_RESOLUTION_METER);
  const PageFileInfo& about = *job.info;
  // A named string, as add_text stores only a pointer to the characters, which must stay valid
  // until png_set_text copies them.
  const std::string when =
      about.time == 0 ? "" : detail::FormatLocalSeconds(about.time, "%Y-%m-%dT%H:%M:%S");
  std::vector<png_text> texts;
  const auto add_text = [&](const char* key, const std::string& value) {
    if (value.empty()) return;
    png_text text{};
    text.compression = PNG_ITXT_COMPRESSION_NONE;  // UTF-8, as the values are
    text.key = const_cast<char*>(key);
    text.text = const_cast<char*>(value.c_str());
    text.text_length = 0;
    text.itxt_length = value.size();
    texts.push_back(text);
  };
  add_text("Title", about.title);
  add_text("Author", about.sender);
  add_text("Creation Time", when);
  if (!texts.empty()) png_set_text(png, info, texts.data(), static_cast<int>(texts.size()));
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  png_set_invert_mono(png);  // PNG's grey 0 is black; a page's 1 is
  for (png_uint_32 r = 0; r < rows; ++r) {
    // Sampling at the middle of each output row, standard resolution maps rows 0 to 4 to page rows
    // 0, 0, 1, 1 and 2. The clamp keeps rounding at the last row from reading past the page.
    const int source =
        job.fax_grid ? static_cast<int>(r)
                     : std::min(page.rows - 1, static_cast<int>((r + 0.5) * lines_per_mm / 8));
    png_write_row(png, page.Row(source));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

class PngWriter final : public PageWriter {
 public:
  // No file is opened yet, so a path that cannot be written shows only at the first Add.
  PngWriter(std::filesystem::path path, PageFileInfo info, bool fax_grid)
      : path_(std::move(path)), info_(std::move(info)), fax_grid_(fax_grid) {}
  ~PngWriter() override {
    if (finished_) return;
    for (const auto& written : written_) RemoveQuietly(written);
  }

  Status Add(const Page& page) override {
    if (!status_.ok()) return status_;
    if (finished_) return {Error::kIo, path_.string() + " is already finished"};
    // Checked before the file is created, so a refused page takes no number and leaves nothing on
    // disk.
    if (Status bad = detail::CheckPage(page); !bad.ok()) return bad;
    // The second page for out/fax.png goes to out/fax-2.png; a single page gets its -1 as well.
    const std::filesystem::path name =
        path_.parent_path() / (path_.stem().string() + "-" + std::to_string(written_.size() + 1) +
                               path_.extension().string());
    File file(std::fopen(name.c_str(), "wb"));
    if (!file) {
      status_ = {Error::kIo, "cannot create " + name.string()};
      return status_;
    }
    // Listed only once fopen has succeeded, yet before the page is written, so that the destructor
    // also removes a partly written file but never one this writer could not open.
    written_.push_back(name);
    PngJob job{file.get(), &page, &info_, fax_grid_, ""};
    // If WritePng fails, CloseWritten is skipped and `file` closes itself on return.
    if (!WritePng(job) || !CloseWritten(file)) {
      status_ = {Error::kIo,
                 "cannot write " + name.string() + (*job.error ? ": " : "") + job.error};
      return status_;
    }
    return Status::Ok();
  }

  Status Finish() override {
    if (!status_.ok()) return status_;
    if (written_.empty()) return {Error::kBadDocument, "no pages to write as " + path_.string()};
    // Add has already closed and checked every file, so nothing is left to write.
    finished_ = true;
    return Status::Ok();
  }

  std::uint32_t pages() const override { return static_cast<std::uint32_t>(written_.size()); }

 private:
  std::filesystem::path path_;
  PageFileInfo info_;
  bool fax_grid_;
  std::vector<std::filesystem::path> written_;
  Status status_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<PageWriter> OpenPdfWriter(const std::filesystem::path& path,
                                          const PageFileInfo& info) {
  return std::make_unique<PdfWriter>(path, info);
}

std::unique_ptr<PageWriter> OpenPngWriter(const std::filesystem::path& path,
                                          const PageFileInfo& info, bool fax_grid) {
  return std::make_unique<PngWriter>(path, info, fax_grid);
}

std::unique_ptr<PageWriter> OpenWriterFor(const std::filesystem::path& path,
                                          const PageFileInfo& info) {
  std::string extension = path.extension().string();
  // Makes .PDF match as .pdf does. The cast to unsigned char is needed because tolower is
  // undefined for negative values.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".tif" || extension == ".tiff") {
    return OpenTiffWriter(path, Compression::kG4, info);
  }
  if (extension == ".dcx") return OpenDcxWriter(path);
  if (extension == ".pdf") return OpenPdfWriter(path, info);
  if (extension == ".png") return OpenPngWriter(path, info);
  // An unknown or absent extension gives a null pointer rather than a Status, which callers must
  // test for.
  return nullptr;
}

Status MakeDcx(const std::filesystem::path& tiff, const std::filesystem::path& dcx) {
  auto writer = OpenDcxWriter(dcx);
  if (!writer) return {Error::kIo, "cannot create " + dcx.string()};
  Status status =
      ReadTiff(tiff, RenderOptions{}, [&](const Page& page) { return writer->Add(page); });
  // After a failed read or Add, Finish is skipped and the writer is destroyed unfinished.
  if (status.ok()) status = writer->Finish();
  return status;
}

}  // namespace casfax::fax
