// What the document readers share among themselves: reducing grey rows to black and white as they
// stream, the image decoders, the DCX reader, the outside converter for PDF and PostScript, and
// the private folder they work in.
#ifndef CASFAX_FAX_DOCUMENTS_H_
#define CASFAX_FAX_DOCUMENTS_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "casfax_fax.h"
#include "fax/internal.h"
#include "os/private_folder.h"

namespace casfax::fax::detail {

// Pixels per inch across a fax page, and what fax files write for it.
inline constexpr int kFaxXDpi = 204;

inline Status BadDocument(std::string message) { return {Error::kBadDocument, std::move(message)}; }

// The widest and tallest image any decoder accepts, whatever max_pixels allows: row buffers stay
// small, and so does a bitmap of few columns and many rows.
inline constexpr std::uint64_t kMaxImageSide = 65535;

// Luminance (0 black .. 255 white) of an sRGB colour.
constexpr std::uint8_t Luminance(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint8_t>((299 * r + 587 * g + 114 * b + 500) / 1000);
}

// Claims an image of these dimensions from `budget` (see Budget::Claim) before anything is
// allocated for it; then sizes `out` (all white) and records its resolution.
Status StartBitmap(std::uint64_t width, std::uint64_t height, Budget& budget, int x_dpi, int y_dpi,
                   Bitmap& out);

// The same for a grey image (GreyImage::grey sized to it, all black).
Status StartGrey(std::uint64_t width, std::uint64_t height, Budget& budget, int x_dpi, int y_dpi,
                 bool photo, GreyImage& out);

// Turns rows of grey (0 black .. 255 white) into the rows of a bitmap, one at a time, in order:
// a plain threshold for drawn art, error diffusion for photos. The diffusion runs each row the
// other way from the one before (serpentine), which keeps it from drawing the diagonal "worms"
// a one-way pass leaves in light and dark areas. Its weights are Floyd and Steinberg's (7/16
// ahead, 3, 5 and 1/16 below) for square pixels; for `tall_pixels`, twice as tall as wide (the
// standard fax grid), the row below is farther away and takes less: 9/16 ahead, 3, 3 and 1 below.
class ToneReducer {
 public:
  ToneReducer(int width, bool dither, bool tall_pixels = false);
  // Writes the next row: `grey` has `width` values, `bits` receives (width + 7) / 8 bytes.
  void Row(const std::uint8_t* grey, std::uint8_t* bits);

 private:
  int width_;
  bool dither_;
  int ahead_, below_behind_, below_, below_ahead_;  // sixteenths of the error
  bool backwards_ = false;                          // the direction of the current row
  std::vector<int> error_;                          // carried into the current row, indexed x + 1
  std::vector<int> next_error_;                     // gathered for the row below
};

// The image decoders: as DecodePcx, for PNG (libpng) and JPEG (libjpeg), into grey over white.
// Photos (8-bit grey or colour, every JPEG) are marked to be dithered; the resolution comes from
// pHYs or the JFIF density when present. A JPEG
// of more than kMaxJpegScans scans is refused (kTooLarge): each scan is another pass over the
// whole image, and a file can repeat one scan without end.
inline constexpr int kMaxJpegScans = 500;
Status DecodePng(std::span<const std::byte> png, Budget& budget, GreyImage& out);
Status DecodeJpeg(std::span<const std::byte> jpeg, Budget& budget, GreyImage& out);

// Reads a DCX file page by page: every offset in its table is checked against the file, every
// page decoded as a PCX and placed on pages. Only the table and one page at a time are read, by
// `read_at`: it fills `into` with the bytes at `offset` (always within `size`).
using ReadAt = std::function<Status(std::uint64_t offset, std::span<std::byte> into)>;
Status RenderDcx(std::uint64_t size, const ReadAt& read_at, const RenderOptions& options,
                 Budget& budget, const PageSink& sink);
// The same for a DCX file in memory.
Status RenderDcx(std::span<const std::byte> dcx, const RenderOptions& options, Budget& budget,
                 const PageSink& sink);

// Whether "%PDF-" and a version digit appear after the start of `head`, within the 1024 bytes
// PDF readers search: a text that has one is tried as a PDF before it is laid out as text.
bool HasLatePdfHeader(std::span<const std::byte> head);

// Renders a PDF or PostScript file through ghostscript (options.ghostscript) run as a child
// process with time, memory and file limits in a private folder; its pages go through ReadTiff.
Status RenderThroughGhostscript(const std::filesystem::path& input, const RenderOptions& options,
                                const PageSink& sink);

// Makes `folder` a private folder (os/private_folder.h) inside `parent`, made absolute (empty:
// the system's temporary folder); kIo saying why when it cannot.
Status MakeWorkFolder(const std::filesystem::path& parent, os::PrivateFolder& folder);

}  // namespace casfax::fax::detail

#endif  // CASFAX_FAX_DOCUMENTS_H_
