// What the parts of the fax component share among themselves and show nobody else: a bilevel
// image of any size (a decoded PCX or a dithered photo before it is fitted to a page), placing
// such an image on pages, and drawing text in the baked-in monospaced font.
#ifndef CASFAX_FAX_INTERNAL_H_
#define CASFAX_FAX_INTERNAL_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casfax_fax.h"

namespace casfax::fax::detail {

// A bilevel image of any size: rows of `width` pixels packed as in Page (MSB leftmost, 1 = black),
// each row (width + 7) / 8 bytes. `x_dpi` / `y_dpi` are what the file says, 0 when it says nothing.
struct Bitmap {
  int width = 0;
  int height = 0;
  int x_dpi = 0;
  int y_dpi = 0;
  std::vector<std::uint8_t> bits;
  int stride() const { return (width + 7) / 8; }
  bool Black(int x, int y) const {
    return (bits[static_cast<std::size_t>(y) * stride() + (x >> 3)] >> (7 - (x & 7))) & 1;
  }
};

// The wall-clock seconds a document may take to become pages, whether ghostscript or a decoder
// here makes them: options.converter_seconds, at least a second and at most a day (a limit that
// is no number is the shortest).
double ConverterSeconds(const RenderOptions& options);

// What decoding may cost. Each image is claimed from its header's size before anything is
// allocated for it; while a document is rendered, all its images together are held to
// options.max_document_pixels and the decoders look at the clock as they go, so a small file
// can neither decode into more than a fax's pixels nor run past ConverterSeconds.
class Budget {
 public:
  // Each image at most max_image_pixels; nothing else counted or timed (pages the system wrote).
  explicit Budget(std::uint64_t max_image_pixels);
  // A document's, its clock starting now.
  explicit Budget(const RenderOptions& options);
  // Refuses an image of these dimensions: kBadDocument for an empty one, kTooLarge past the
  // image's limit, kMaxImageSide or what is left of the document's pixels; else counts it.
  Status Claim(std::uint64_t width, std::uint64_t height);
  std::uint64_t max_image_pixels() const { return max_image_pixels_; }
  // Whether the deadline is past (cheap: decoders ask once a row), and the refusal saying so.
  bool OutOfTime() const;
  Status TimedOut() const;

 private:
  std::uint64_t max_image_pixels_;
  std::uint64_t max_document_pixels_;
  std::uint64_t pixels_left_;
  double seconds_ = 0;  // 0: no deadline
  std::chrono::steady_clock::time_point deadline_;
};

// A grey image of any size, 0 black .. 255 white, `width` values a row: a photo or a drawing as
// decoded, before it is reduced to black and white on the page's own grid. `x_dpi` / `y_dpi` as
// in Bitmap; `photo` says whether it is dithered (else thresholded).
struct GreyImage {
  int width = 0;
  int height = 0;
  int x_dpi = 0;
  int y_dpi = 0;
  bool photo = false;
  std::vector<std::uint8_t> grey;
  const std::uint8_t* Row(int y) const {
    return grey.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }
};

// Decodes one PCX image (1, 2, 4 or 8 bits per pixel, 1 to 4 planes, with its palette) and
// reduces it to black and white. Claims the header's size from `budget` before decoding
// anything; kBadDocument for a broken header or data, kTimedOut past the budget's deadline.
Status DecodePcx(std::span<const std::byte> pcx, Budget& budget, Bitmap& out);

// Places an image on pages of the given resolution: scaled down to the page width when wider
// (never up), centred when narrower, rows scaled from the image's vertical resolution to the
// page's, and cut into as many pages as its length needs.
Status PlaceOnPages(const Bitmap& image, const RenderOptions& options, const PageSink& sink);

// Places a grey image on pages: at its own resolution where it has one (scaled up or down), else
// as wide as the page, never wider; its aspect kept on the page's grid (standard rows are twice
// as tall as they are wide). It is resampled by area to that size and only then reduced to black
// and white, so no pattern of dots is scaled; centred and cut into pages as PlaceOnPages does.
Status PlaceGreyOnPages(const GreyImage& image, const RenderOptions& options, const PageSink& sink);

// The baked-in monospaced font: draws `text` as one line starting at pixel (x, top), the top of
// the line, in the cells of the layout's columns (20 pixels wide for up to 80 columns, 12 for
// more). Each character -- a valid UTF-8 sequence, or else a byte -- takes one cell, as in the
// text rules; controls (tab and line ends included) and bytes that are no character show as
// boxed hexadecimal bytes, characters the font lacks as the replacement character. What falls
// off the page is cut.
void DrawText(Page& page, int x, int top, std::string_view text, const TextLayout& layout);
// Height of one text line in rows at the page's resolution for this layout.
int LineRows(Resolution resolution, const TextLayout& layout);
// The pixel column where a text line of this layout starts: its columns centred on the page.
int TextLeft(const TextLayout& layout);

// Renders a text by options.text, one page at a time into `sink`: each page full paper length
// (options.paper), or longer when more lines are on it than fit, its lines centred across the
// page below a top margin. Refuses (kTooLarge) before rendering anything a text of more than
// options.max_pages pages, or with a page longer than options.max_image_pixels allows.
Status RenderText(std::span<const std::byte> text, const RenderOptions& options,
                  const PageSink& sink);

// A moment in local seconds since 1970 written by strftime's `format`.
std::string FormatLocalSeconds(std::int64_t seconds, const char* format);

// Ok for a page a file can hold: some rows, and the pixels its rows need (kBadDocument if not).
Status CheckPage(const Page& page);

// The page coded as CCITT G4 (T.6), bits filled most significant first, 0 = white: the data of
// a PDF /CCITTFaxDecode image with /K -1.
Status EncodeG4(const Page& page, std::vector<std::byte>& coded);
// The page coded as CCITT G3 (T.4) as TIFF keeps it: every row after an EOL that fill bits end on
// a byte boundary, no RTC; in two dimensions a tag bit after each EOL, every 4th (fine) or 2nd
// (standard) row in one dimension. Bits filled most significant first.
Status EncodeG3(const Page& page, bool two_dimensional, std::vector<std::byte>& coded);

// ReadTiff for a TIFF already in memory, and for a file as one document, charging `budget`.
Status ReadTiff(std::span<const std::byte> tiff, const RenderOptions& options, Budget& budget,
                const PageSink& sink);
Status ReadTiff(const std::filesystem::path& path, const RenderOptions& options, Budget& budget,
                const PageSink& sink);

}  // namespace casfax::fax::detail

#endif  // CASFAX_FAX_INTERNAL_H_
