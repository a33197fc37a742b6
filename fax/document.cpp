// Rendering any document into fax pages: its format told from its content, then handed to the
// reader for it; and the cover page, a logo above the cover text.
//
// A file is read only when it is a regular file of at most kMaxDocumentBytes. TIFF, PDF and
// PostScript files are read from where they are, DCX files a page at a time; the others are read
// into memory, which a PCX, image or text file of a fax's size fits easily. Each document's
// decoding is held to one Budget: its images' pixels together and its time. An empty file is no
// document: it is refused rather than sent as a blank page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "fax/documents.h"
#include "fax/internal.h"
#include "os/atomic_write.h"

namespace casfax::fax {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxDocumentBytes = 256ull << 20;
constexpr std::size_t kHeadBytes = 1024;
constexpr int kLogoMaxWidth = kPageWidth;
constexpr int kLogoMaxHeight = 800;
constexpr int kCoverLines = 36;

Status TooBig(std::uint64_t size) {
  return {Error::kTooLarge, "the document is " + std::to_string(size) +
                                " bytes, more than the limit of " +
                                std::to_string(kMaxDocumentBytes)};
}

// Passes pages on to the caller's sink, refusing those past options.max_pages, and tells the
// sink's own refusals (passed back as they are) from the readers' (which get the file's name).
class Delivery {
 public:
  Delivery(const PageSink& sink, std::uint32_t max_pages) : sink_(sink), max_pages_(max_pages) {}
  PageSink sink() {
    return [this](const Page& page) -> Status {
      if (pages_ == max_pages_) {
        return {Error::kTooLarge,
                "the document has more than " + std::to_string(max_pages_) + " pages"};
      }
      ++pages_;
      Status s = sink_(page);
      sink_refused_ = !s.ok();
      return s;
    };
  }
  Status Finish(Status s, const std::string& name) const {
    if (!s.ok() && !sink_refused_ && s.message.find(name) == std::string::npos) {
      s.message = name + ": " + s.message;
    }
    return s;
  }

 private:
  const PageSink& sink_;
  std::uint32_t max_pages_;
  std::uint32_t pages_ = 0;
  bool sink_refused_ = false;
};

Status RenderImage(Status (*decode)(std::span<const std::byte>, detail::Budget&,
                                    detail::GreyImage&),
                   std::span<const std::byte> bytes, const RenderOptions& options,
                   detail::Budget& budget, const PageSink& sink) {
  detail::GreyImage image;
  if (Status s = decode(bytes, budget, image); !s.ok()) return s;
  return detail::PlaceGreyOnPages(image, options, sink);
}

// A PCX stays the bitmap it is: its pixels as fax pages have them when it has the fax's size.
Status RenderPcx(std::span<const std::byte> bytes, const RenderOptions& options,
                 detail::Budget& budget, const PageSink& sink) {
  detail::Bitmap image;
  if (Status s = detail::DecodePcx(bytes, budget, image); !s.ok()) return s;
  return detail::PlaceOnPages(image, options, sink);
}

Status RenderThroughFile(std::span<const std::byte> bytes, Format format,
                         const RenderOptions& options, const PageSink& sink) {
  os::PrivateFolder folder;
  if (Status s = detail::MakeWorkFolder(options.work_folder, folder); !s.ok()) return s;
  const fs::path file = folder.path() / (format == Format::kPdf ? "document.pdf" : "document.ps");
  if (const std::error_code error = os::WriteNewFile({AT_FDCWD, file.c_str()}, bytes, {})) {
    return {Error::kIo, file.string() + ": cannot write: " + error.message()};
  }
  return detail::RenderThroughGhostscript(file, options, sink);
}

Status Unknown() {
  return {Error::kUnknownFormat,
          "not a document this fax can send (text, PCX, DCX, TIFF, PNG, JPEG, PDF or "
          "PostScript)"};
}

Status Empty() { return {Error::kBadDocument, "the document is empty: it has nothing to send"}; }

// A text with a PDF header after its start (a letter that quotes one, or a PDF behind a few
// lines of mail) is a PDF when ghostscript renders it, and laid out as text when it does not.
Status RenderTextOrPdf(std::span<const std::byte> bytes, const RenderOptions& options,
                       const PageSink& sink) {
  if (detail::HasLatePdfHeader(bytes.first(std::min(bytes.size(), kHeadBytes)))) {
    bool delivered = false;
    const Status pdf = RenderThroughFile(bytes, Format::kPdf, options, [&](const Page& page) {
      delivered = true;
      return sink(page);
    });
    const bool refused = pdf.error == Error::kBadDocument || pdf.error == Error::kConverterFailed;
    if (!refused || delivered) return pdf;
  }
  return detail::RenderText(bytes, options, sink);
}

// The document in memory, its format known.
Status RenderBytes(std::span<const std::byte> bytes, Format format, const RenderOptions& options,
                   detail::Budget& budget, const PageSink& sink) {
  if (bytes.empty()) return Empty();
  switch (format) {
    case Format::kText:
      return RenderTextOrPdf(bytes, options, sink);
    case Format::kPcx:
      return RenderPcx(bytes, options, budget, sink);
    case Format::kDcx:
      return detail::RenderDcx(bytes, options, budget, sink);
    case Format::kTiff:
      return detail::ReadTiff(bytes, options, budget, sink);
    case Format::kPng:
      return RenderImage(detail::DecodePng, bytes, options, budget, sink);
    case Format::kJpeg:
      return RenderImage(detail::DecodeJpeg, bytes, options, budget, sink);
    case Format::kPdf:
    case Format::kPostScript:
      return RenderThroughFile(bytes, format, options, sink);
    case Format::kUnknown:
      break;
  }
  return Unknown();
}

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Fills `into` with the bytes at `offset`: how many there were (fewer at the file's end), or -1.
ssize_t ReadAt(int fd, std::uint64_t offset, std::span<std::byte> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n =
        ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

Status RenderFile(const fs::path& path, const RenderOptions& options, const PageSink& sink) {
  const OpenFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  auto io_failure = [] {
    return Status{Error::kIo, std::string("cannot read it: ") + std::strerror(errno)};
  };
  const Status changed{Error::kIo, "the file changed while it was read"};
  if (file.fd() < 0) return io_failure();
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return io_failure();
  if (!S_ISREG(st.st_mode)) return {Error::kIo, "not a regular file"};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kMaxDocumentBytes) return TooBig(size);
  if (size == 0) return Empty();
  std::vector<std::byte> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes)));
  const ssize_t head = ReadAt(file.fd(), 0, bytes);
  if (head < 0) return io_failure();
  bytes.resize(static_cast<std::size_t>(head));
  const Format format = DetectFormat(bytes);
  detail::Budget budget(options);
  switch (format) {
    case Format::kTiff:
      return detail::ReadTiff(path, options, budget, sink);
    case Format::kPdf:
    case Format::kPostScript:
      return detail::RenderThroughGhostscript(path, options, sink);
    case Format::kDcx: {
      // Page by page: a DCX of many pages is never held whole.
      const detail::ReadAt read_at = [&](std::uint64_t offset, std::span<std::byte> into) {
        const ssize_t n = ReadAt(file.fd(), offset, into);
        if (n < 0) return io_failure();
        return static_cast<std::size_t>(n) == into.size() ? Status::Ok() : changed;
      };
      return detail::RenderDcx(size, read_at, options, budget, sink);
    }
    case Format::kUnknown:
      return Unknown();
    default:
      break;
  }
  // One byte more than it had tells a file that grew since it was measured.
  bytes.resize(static_cast<std::size_t>(size) + 1);
  const ssize_t n = ReadAt(file.fd(), 0, bytes);
  if (n < 0) return io_failure();
  if (static_cast<std::uint64_t>(n) != size) return changed;
  bytes.resize(static_cast<std::size_t>(n));
  return RenderBytes(bytes, format, options, budget, sink);
}

}  // namespace

Status RenderDocument(const fs::path& path, const RenderOptions& options, const PageSink& sink) {
  Delivery delivery(sink, options.max_pages);
  return delivery.Finish(RenderFile(path, options, delivery.sink()), path.string());
}

Status RenderDocument(std::span<const std::byte> bytes, const RenderOptions& options,
                      const PageSink& sink) {
  Delivery delivery(sink, options.max_pages);
  detail::Budget budget(options);
  Status s = bytes.size() > kMaxDocumentBytes
                 ? TooBig(bytes.size())
                 : RenderBytes(bytes, DetectFormat(bytes.first(std::min(bytes.size(), kHeadBytes))),
                               options, budget, delivery.sink());
  return delivery.Finish(std::move(s), "document");
}

Status RenderCover(const CoverPage& cover, const RenderOptions& options, const PageSink& sink) {
  Page page(options.resolution, PageRows(options.resolution, options.paper));
  int top = 0;
  // Copies the first page a renderer makes onto the cover below what is there, and stops it.
  bool copied = false;
  const PageSink copy_below = [&](const Page& part) -> Status {
    const int rows = std::min(part.rows, page.rows - top);
    std::copy_n(part.bits.begin(), static_cast<std::size_t>(rows) * kRowBytes, page.Row(top));
    top += rows;
    copied = true;
    return {Error::kTooLarge, "the first page is all a cover takes"};
  };
  if (!cover.logo.empty()) {
    detail::Bitmap logo;
    detail::Budget budget(options.max_image_pixels);
    Status s = detail::DecodePcx(cover.logo, budget, logo);
    if (s.ok() && (logo.width > kLogoMaxWidth || logo.height > kLogoMaxHeight)) {
      s = {Error::kBadDocument, "it is " + std::to_string(logo.width) + " x " +
                                    std::to_string(logo.height) + " pixels, more than " +
                                    std::to_string(kLogoMaxWidth) + " x " +
                                    std::to_string(kLogoMaxHeight)};
    }
    if (s.ok()) s = detail::PlaceOnPages(logo, options, copy_below);
    if (!copied) {
      s.message = "cover logo: " + s.message;
      return s;
    }
  }
  RenderOptions text_options = options;
  text_options.text = TextLayout{80, 6, kCoverLines};
  text_options.max_pages = UINT32_MAX;  // only the first page is shown
  copied = false;
  const auto text = std::as_bytes(std::span(cover.text));
  if (Status s = detail::RenderText(text, text_options, copy_below); !copied) {
    s.message = "cover text: " + s.message;
    return s;
  }
  return sink(page);
}

}  // namespace casfax::fax
