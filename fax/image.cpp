// Images onto fax pages: reducing grey to black and white, fitting a bitmap to the page width and
// the page's rows, and decoding PNG (libpng) and JPEG (libjpeg).
//
// Both libraries report errors by longjmp. Each decoder keeps its C++ objects (buffers, the
// library's handles behind a guard) in an outer function and does the library calls that may
// jump in inner functions holding only plain values, so a jump never skips a destructor. The
// image's size is claimed from its header before any buffer for it is made, its own or the
// library's, and both decoders stop at the budget's deadline.
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t without including them
#include <cstring>
#include <functional>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

#include "fax/documents.h"
#include "fax/internal.h"

namespace casfax::fax::detail {
namespace {

// Rows past a page's length up to this fraction of it stay on the page.
constexpr std::uint64_t kSliverFraction = 50;

int PageLinesPerInch(Resolution resolution) { return resolution == Resolution::kFine ? 196 : 98; }

// The resolution of an image as placing uses it: unknown means square pixels, and the
// resolutions fax files are written with (200 or 203 for 204, 200 or 100 for 196 or 98) count as
// the fax's.
void EffectiveDpi(int image_x, int image_y, int& x, int& y) {
  x = image_x > 0 ? image_x : image_y;
  y = image_y > 0 ? image_y : x;
  if (x <= 0) {
    x = y = kFaxXDpi;
    return;
  }
  if (x >= 196 && x <= 204) {
    if (y >= 192 && y <= 204) {
      x = kFaxXDpi;
      y = 196;
    } else if (y >= 96 && y <= 102) {
      x = kFaxXDpi;
      y = 98;
    }
  }
}

bool Blank(const Page& page) {
  return std::all_of(page.bits.begin(), page.bits.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

double ConverterSeconds(const RenderOptions& options) {
  constexpr double kMaxSeconds = 24 * 60 * 60;
  return std::min(kMaxSeconds, options.converter_seconds >= 1 ? options.converter_seconds : 1.0);
}

Budget::Budget(std::uint64_t max_image_pixels)
    : max_image_pixels_(max_image_pixels),
      max_document_pixels_(UINT64_MAX),
      pixels_left_(max_document_pixels_) {}

Budget::Budget(const RenderOptions& options)
    : max_image_pixels_(options.max_image_pixels),
      max_document_pixels_(options.max_document_pixels),
      pixels_left_(max_document_pixels_),
      seconds_(ConverterSeconds(options)),
      deadline_(std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(seconds_))) {}

Status Budget::Claim(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return BadDocument("the image has no pixels");
  if (width > kMaxImageSide || height > kMaxImageSide || height > max_image_pixels_ / width) {
    return {Error::kTooLarge, "the image is " + std::to_string(width) + " x " +
                                  std::to_string(height) + " pixels, more than the limit of " +
                                  std::to_string(max_image_pixels_) + " pixels (" +
                                  std::to_string(kMaxImageSide) + " a side)"};
  }
  if (width * height > pixels_left_) {
    return {Error::kTooLarge, "the document's images come to more pixels than its limit of " +
                                  std::to_string(max_document_pixels_)};
  }
  pixels_left_ -= width * height;
  return Status::Ok();
}

bool Budget::OutOfTime() const {
  return seconds_ > 0 && std::chrono::steady_clock::now() >= deadline_;
}

Status Budget::TimedOut() const {
  return {Error::kTimedOut, "decoding the document ran past its limit of " +
                                std::to_string(static_cast<long>(seconds_)) + " seconds"};
}

Status StartBitmap(std::uint64_t width, std::uint64_t height, Budget& budget, int x_dpi, int y_dpi,
                   Bitmap& out) {
  if (Status s = budget.Claim(width, height); !s.ok()) return s;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.x_dpi = x_dpi;
  out.y_dpi = y_dpi;
  out.bits.assign(static_cast<std::size_t>(out.stride()) * height, 0);
  return Status::Ok();
}

Status StartGrey(std::uint64_t width, std::uint64_t height, Budget& budget, int x_dpi, int y_dpi,
                 bool photo, GreyImage& out) {
  if (Status s = budget.Claim(width, height); !s.ok()) return s;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.x_dpi = x_dpi;
  out.y_dpi = y_dpi;
  out.photo = photo;
  out.grey.assign(static_cast<std::size_t>(width * height), 0);
  return Status::Ok();
}

ToneReducer::ToneReducer(int width, bool dither, bool tall_pixels)
    : width_(width),
      dither_(dither),
      ahead_(tall_pixels ? 9 : 7),
      below_behind_(3),
      below_(tall_pixels ? 3 : 5),
      below_ahead_(1),
      error_(dither ? static_cast<std::size_t>(width) + 2 : 0),
      next_error_(error_.size()) {}

void ToneReducer::Row(const std::uint8_t* grey, std::uint8_t* bits) {
  std::memset(bits, 0, static_cast<std::size_t>(width_ + 7) / 8);
  auto set_black = [bits](int x) { bits[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7)); };
  if (!dither_) {
    for (int x = 0; x < width_; ++x) {
      if (grey[x] < 128) set_black(x);
    }
    return;
  }
  // Errors are kept in sixteenths, spread ahead in the row's direction and onto the row below.
  std::fill(next_error_.begin(), next_error_.end(), 0);
  const int step = backwards_ ? -1 : 1;
  for (int n = 0; n < width_; ++n) {
    const int x = backwards_ ? width_ - 1 - n : n;
    const auto i = static_cast<std::size_t>(x) + 1;
    const int value = grey[x] + ((error_[i] + 8) >> 4);
    const bool black = value < 128;
    if (black) set_black(x);
    const int error = value - (black ? 0 : 255);
    const std::size_t ahead = i + static_cast<std::size_t>(step);
    const std::size_t behind = i - static_cast<std::size_t>(step);
    error_[ahead] += error * ahead_;
    next_error_[behind] += error * below_behind_;
    next_error_[i] += error * below_;
    next_error_[ahead] += error * below_ahead_;
  }
  error_.swap(next_error_);
  backwards_ = !backwards_;
}

namespace {

// Cuts an image `rows` rows long, placed on the page grid, into pages of the options' paper: a
// few rows past a page stay on it, a last page that would come out blank is left out. `draw`
// draws the image's rows in order, each into its page row (all white before).
Status CutIntoPages(std::uint64_t rows, const RenderOptions& options,
                    const std::function<void(std::uint64_t, std::uint8_t*)>& draw,
                    const PageSink& sink) {
  const auto page_rows = static_cast<std::uint64_t>(PageRows(options.resolution, options.paper));
  std::uint64_t pages = (rows + page_rows - 1) / page_rows;
  // What runs a little past a page (a converter's rounding of the paper length, a scan's margin)
  // stays on it rather than making a sliver of a page.
  if (pages > 1 && rows - (pages - 1) * page_rows <= page_rows / kSliverFraction) --pages;
  if (pages > options.max_pages) {
    return {Error::kTooLarge, "the image makes " + std::to_string(pages) +
                                  " pages, more than the limit of " +
                                  std::to_string(options.max_pages)};
  }
  for (std::uint64_t p = 0; p < pages; ++p) {
    const std::uint64_t first = p * page_rows;
    Page page(options.resolution, static_cast<int>(p + 1 == pages ? rows - first : page_rows));
    for (int r = 0; r < page.rows; ++r) draw(first + static_cast<std::uint64_t>(r), page.Row(r));
    if (p > 0 && p + 1 == pages && Blank(page)) break;
    if (Status s = sink(page); !s.ok()) return s;
  }
  return Status::Ok();
}

// Rows an image of `width` x `height` pixels at x_dpi x y_dpi takes when it is `out_width`
// pixels wide on the page grid (kFaxXDpi across, PageLinesPerInch down): its proportions kept.
std::uint64_t PlacedRows(std::uint64_t width, std::uint64_t height, std::uint64_t out_width,
                         int x_dpi, int y_dpi, Resolution resolution) {
  const long double scale = static_cast<long double>(out_width) * x_dpi *
                            PageLinesPerInch(resolution) /
                            (static_cast<long double>(width) * y_dpi * kFaxXDpi);
  return std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(static_cast<long double>(height) * scale + 0.5L));
}

// ORs `count` bits from `from` (MSB first) into `to` starting at bit `at`.
void CopyBits(const std::uint8_t* from, int count, std::uint8_t* to, int at) {
  for (int x = 0; x < count; ++x) {
    if ((from[x >> 3] >> (7 - (x & 7))) & 1) {
      to[(at + x) >> 3] |= static_cast<std::uint8_t>(0x80 >> ((at + x) & 7));
    }
  }
}

// How a length of `from` pixels becomes `to` pixels by area: output pixel i covers the source
// span [i * from / to, (i + 1) * from / to), each source pixel weighted by how much of it lies in
// the span. The weights of each output pixel add up to 1.
struct AreaMap {
  std::vector<int> first;      // of output pixel i: its first source pixel
  std::vector<int> count;      // how many it covers
  std::vector<float> weights;  // theirs, in order, starting at offset[i]
  std::vector<std::size_t> offset;
  AreaMap(std::uint64_t from, std::uint64_t to) {
    const double scale = static_cast<double>(from) / static_cast<double>(to);
    for (std::uint64_t i = 0; i < to; ++i) {
      const double start = static_cast<double>(i) * scale;
      const double end = std::min(static_cast<double>(i + 1) * scale, static_cast<double>(from));
      const int lo = std::min(static_cast<int>(start), static_cast<int>(from) - 1);
      const int hi = std::max(lo + 1, static_cast<int>(std::ceil(end)));
      first.push_back(lo);
      count.push_back(hi - lo);
      offset.push_back(weights.size());
      for (int k = lo; k < hi; ++k) {
        const double part = std::min<double>(k + 1, end) - std::max<double>(k, start);
        weights.push_back(static_cast<float>(std::max(part, 0.0) / (end - start)));
      }
    }
  }
};

}  // namespace

Status PlaceOnPages(const Bitmap& image, const RenderOptions& options, const PageSink& sink) {
  if (image.width <= 0 || image.height <= 0) return BadDocument("the image has no pixels");
  int x_dpi = 0, y_dpi = 0;
  EffectiveDpi(image.x_dpi, image.y_dpi, x_dpi, y_dpi);
  const auto width = static_cast<std::uint64_t>(image.width);
  std::uint64_t out_width = width;
  if (x_dpi > kFaxXDpi) {
    out_width = std::max<std::uint64_t>(
        1, (width * kFaxXDpi + static_cast<unsigned>(x_dpi) / 2) / static_cast<unsigned>(x_dpi));
  }
  out_width = std::min<std::uint64_t>(out_width, kPageWidth);
  const auto height = static_cast<std::uint64_t>(image.height);
  const std::uint64_t rows = PlacedRows(width, height, out_width, x_dpi, y_dpi, options.resolution);
  const int left = static_cast<int>((kPageWidth - out_width) / 2);
  std::vector<int> source_x(out_width);
  for (std::uint64_t x = 0; x < out_width; ++x) {
    source_x[x] = static_cast<int>((2 * x + 1) * width / (2 * out_width));
  }
  const bool straight = out_width == width && width == kPageWidth;
  const auto stride = static_cast<std::size_t>(image.stride());
  return CutIntoPages(
      rows, options,
      [&](std::uint64_t out_row, std::uint8_t* row) {
        const auto y = static_cast<int>((2 * out_row + 1) * height / (2 * rows));
        const std::uint8_t* source = image.bits.data() + static_cast<std::size_t>(y) * stride;
        if (straight) {
          std::memcpy(row, source, kRowBytes);
          return;
        }
        for (std::size_t x = 0; x < source_x.size(); ++x) {
          if (image.Black(source_x[x], y)) {
            const int at = left + static_cast<int>(x);
            row[at >> 3] |= static_cast<std::uint8_t>(0x80 >> (at & 7));
          }
        }
      },
      sink);
}

Status PlaceGreyOnPages(const GreyImage& image, const RenderOptions& options,
                        const PageSink& sink) {
  if (image.width <= 0 || image.height <= 0) return BadDocument("the image has no pixels");
  const auto width = static_cast<std::uint64_t>(image.width);
  const auto height = static_cast<std::uint64_t>(image.height);
  int x_dpi = 1, y_dpi = 1;  // no resolution: square pixels, as wide as the page
  std::uint64_t out_width = kPageWidth;
  if (image.x_dpi > 0 || image.y_dpi > 0) {
    EffectiveDpi(image.x_dpi, image.y_dpi, x_dpi, y_dpi);
    out_width = std::clamp<std::uint64_t>(
        (width * kFaxXDpi + static_cast<unsigned>(x_dpi) / 2) / static_cast<unsigned>(x_dpi), 1,
        kPageWidth);
  }
  const std::uint64_t rows = PlacedRows(width, height, out_width, x_dpi, y_dpi, options.resolution);
  const AreaMap across(width, out_width);
  const AreaMap down(height, rows);
  const int left = static_cast<int>((kPageWidth - out_width) / 2);
  // Source rows resampled across as they are needed: each output row takes one or a few, and the
  // next output row starts at the last of them.
  std::vector<float> resampled(out_width), sum(out_width);
  int resampled_row = -1;
  const auto resample_row = [&](int y) {
    if (y == resampled_row) return;
    const std::uint8_t* source = image.Row(y);
    for (std::size_t x = 0; x < out_width; ++x) {
      const float* w = across.weights.data() + across.offset[x];
      const std::uint8_t* p = source + across.first[x];
      float value = 0;
      for (int k = 0; k < across.count[x]; ++k) value += w[k] * p[k];
      resampled[x] = value;
    }
    resampled_row = y;
  };
  std::vector<std::uint8_t> grey(out_width);
  std::vector<std::uint8_t> bits((out_width + 7) / 8);
  ToneReducer reducer(static_cast<int>(out_width), image.photo,
                      options.resolution == Resolution::kStandard);
  return CutIntoPages(
      rows, options,
      [&](std::uint64_t out_row, std::uint8_t* row) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        const float* w = down.weights.data() + down.offset[out_row];
        for (int k = 0; k < down.count[out_row]; ++k) {
          resample_row(down.first[out_row] + k);
          for (std::size_t x = 0; x < out_width; ++x) sum[x] += w[k] * resampled[x];
        }
        for (std::size_t x = 0; x < out_width; ++x) {
          grey[x] = static_cast<std::uint8_t>(std::clamp(sum[x] + 0.5f, 0.0f, 255.0f));
        }
        reducer.Row(grey.data(), bits.data());
        CopyBits(bits.data(), static_cast<int>(out_width), row, left);
      },
      sink);
}

// ---------------------------------------------------------------------------------------------
// PNG.

namespace {

// What the PNG callbacks reach through libpng: plain values only.
struct PngSource {
  const std::byte* data;
  std::size_t size;
  std::size_t at;
  const Budget* budget;
  bool out_of_time;
  char message[160];
};

void PngRead(png_structp png, png_bytep out, std::size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->size - source->at) png_error(png, "the file ends early");
  std::memcpy(out, source->data + source->at, count);
  source->at += count;
}

// After every row libpng decodes, in every pass of an interlaced image.
void PngRowDone(png_structp png, png_uint_32, int) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->budget->OutOfTime()) {
    source->out_of_time = true;
    png_error(png, "out of time");
  }
}

void PngFail(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void PngWarn(png_structp, png_const_charp) {}

struct PngHandles {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngHandles() = default;
  PngHandles(const PngHandles&) = delete;
  PngHandles& operator=(const PngHandles&) = delete;
  ~PngHandles() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct PngHeader {
  png_uint_32 width;
  png_uint_32 height;
  int depth;
  int colour;
  int x_dpi;
  int y_dpi;
  bool photo;
  bool interlaced;
};

// Reads the chunks up to the image data. libpng allocates nothing by the image's size here; its
// row buffers come with png_read_update_info, once the size has been claimed.
bool ReadPngHeader(PngHandles& h, PngHeader& header) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  png_set_user_limits(h.png, 0x7FFFFFFF, 0x7FFFFFFF);  // the caller decides what is too large
  png_read_info(h.png, h.info);
  int interlace = 0;
  png_get_IHDR(h.png, h.info, &header.width, &header.height, &header.depth, &header.colour,
               &interlace, nullptr, nullptr);
  png_uint_32 x_res = 0, y_res = 0;
  int unit = 0;
  header.x_dpi = header.y_dpi = 0;
  if (png_get_pHYs(h.png, h.info, &x_res, &y_res, &unit) && unit == PNG_RESOLUTION_METER &&
      x_res < 4'000'000 && y_res < 4'000'000) {
    header.x_dpi = static_cast<int>((x_res * 254 + 5000) / 10000);
    header.y_dpi = static_cast<int>((y_res * 254 + 5000) / 10000);
  }
  header.interlaced = interlace != PNG_INTERLACE_NONE;
  int palette_size = 0;
  png_colorp palette = nullptr;
  if (header.colour == PNG_COLOR_TYPE_PALETTE) {
    png_get_PLTE(h.png, h.info, &palette, &palette_size);
  }
  header.photo = header.colour == PNG_COLOR_TYPE_PALETTE ? palette_size > 16 : header.depth >= 8;
  return true;
}

// Sets the transforms that turn any PNG into 8-bit grey over white.
bool StartPngRows(PngHandles& h, const PngHeader& header) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  if (header.colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(h.png);
  if (header.colour == PNG_COLOR_TYPE_GRAY && header.depth < 8) {
    png_set_expand_gray_1_2_4_to_8(h.png);
  }
  if (png_get_valid(h.png, h.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(h.png);
  if (header.depth == 16) png_set_scale_16(h.png);
  if (header.colour & PNG_COLOR_MASK_COLOR) {
    png_set_rgb_to_gray_fixed(h.png, PNG_ERROR_ACTION_NONE, -1, -1);
  }
  png_color_16 white{};
  white.red = white.green = white.blue = white.gray = 255;
  png_set_background_fixed(h.png, &white, PNG_BACKGROUND_GAMMA_SCREEN, 0, PNG_FP_1);
  if (header.interlaced) png_set_interlace_handling(h.png);
  png_set_read_status_fn(h.png, PngRowDone);
  png_read_update_info(h.png, h.info);
  return png_get_channels(h.png, h.info) == 1 && png_get_bit_depth(h.png, h.info) == 8;
}

// Reads the rows one at a time, straight into the image.
bool ReadPngRows(PngHandles& h, GreyImage& out) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  for (int y = 0; y < out.height; ++y) {
    png_read_row(h.png, out.grey.data() + static_cast<std::size_t>(y) * out.width, nullptr);
  }
  return true;
}

// An interlaced image comes in passes over the whole of it.
bool ReadPngImage(PngHandles& h, png_bytepp rows) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  png_read_image(h.png, rows);
  return true;
}

}  // namespace

Status DecodePng(std::span<const std::byte> bytes, Budget& budget, GreyImage& out) {
  PngSource source{bytes.data(), bytes.size(), 0, &budget, false, {}};
  PngHandles h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, PngFail, PngWarn);
  if (h.png != nullptr) h.info = png_create_info_struct(h.png);
  if (h.info == nullptr) return {Error::kBadDocument, "cannot start the PNG decoder"};
  png_set_read_fn(h.png, &source, PngRead);
  auto broken = [&source] {
    if (source.out_of_time) return source.budget->TimedOut();
    return BadDocument(std::string("PNG image is broken: ") +
                       (source.message[0] ? source.message : "unexpected layout"));
  };
  PngHeader header{};
  if (!ReadPngHeader(h, header)) return broken();
  if (Status s = StartGrey(header.width, header.height, budget, header.x_dpi, header.y_dpi,
                           header.photo, out);
      !s.ok()) {
    return s;
  }
  if (!StartPngRows(h, header)) return broken();
  bool read = false;
  if (!header.interlaced) {
    read = ReadPngRows(h, out);
  } else {
    std::vector<png_bytep> rows(header.height);
    for (std::size_t y = 0; y < rows.size(); ++y) {
      rows[y] = out.grey.data() + y * static_cast<std::size_t>(out.width);
    }
    read = ReadPngImage(h, rows.data());
  }
  if (!read) return broken();
  return Status::Ok();
}

// ---------------------------------------------------------------------------------------------
// JPEG.

namespace {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool ended_early;
  bool too_many_scans;
  bool out_of_time;
  char message[JMSG_LENGTH_MAX];
};

// Called by libjpeg as it works through the data, scan by scan: stops a decode that has more
// scans than kMaxJpegScans or runs past the budget's deadline.
struct JpegProgress {
  jpeg_progress_mgr manager;
  const Budget* budget;
};

void JpegMonitor(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  const auto* progress = reinterpret_cast<JpegProgress*>(info->progress);
  errors->too_many_scans =
      reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxJpegScans;
  errors->out_of_time = progress->budget->OutOfTime();
  if (errors->too_many_scans || errors->out_of_time) std::longjmp(errors->jump, 1);
}

[[noreturn]] void JpegFail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings are not printed; the one that matters, data ending early, refuses the image.
void JpegMessage(j_common_ptr info, int level) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) errors->ended_early = true;
}

struct JpegHandle {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  JpegProgress progress{};
  bool created = false;
  JpegHandle() = default;
  JpegHandle(const JpegHandle&) = delete;
  JpegHandle& operator=(const JpegHandle&) = delete;
  ~JpegHandle() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

bool ReadJpegHeader(JpegHandle& h, const std::byte* data, std::size_t size) {
  if (setjmp(h.errors.jump)) return false;
  jpeg_create_decompress(&h.info);
  h.created = true;
  h.info.progress = &h.progress.manager;
  jpeg_mem_src(&h.info, reinterpret_cast<const unsigned char*>(data),
               static_cast<unsigned long>(size));
  jpeg_read_header(&h.info, TRUE);
  return true;
}

// Starts decoding into grey, or CMYK for the colour spaces that have no grey conversion.
bool StartJpeg(JpegHandle& h, std::uint64_t memory) {
  if (setjmp(h.errors.jump)) return false;
  const bool cmyk = h.info.jpeg_color_space == JCS_CMYK || h.info.jpeg_color_space == JCS_YCCK;
  h.info.out_color_space = cmyk ? JCS_CMYK : JCS_GRAYSCALE;
  h.info.mem->max_memory_to_use = static_cast<long>(memory);
  jpeg_start_decompress(&h.info);
  return true;
}

bool ReadJpegRows(JpegHandle& h, std::uint8_t* samples, GreyImage& out) {
  if (setjmp(h.errors.jump)) return false;
  const bool cmyk = h.info.out_color_space == JCS_CMYK;
  // Adobe's CMYK is stored inverted (255 = no ink); plain CMYK counts ink.
  const unsigned ink = cmyk && !h.info.saw_Adobe_marker ? 255 : 0;
  for (int y = 0; y < out.height; ++y) {
    if (h.progress.budget->OutOfTime()) {
      h.errors.out_of_time = true;
      return false;
    }
    std::uint8_t* grey = out.grey.data() + static_cast<std::size_t>(y) * out.width;
    JSAMPROW row = cmyk ? samples : grey;
    if (jpeg_read_scanlines(&h.info, &row, 1) != 1) return false;
    if (cmyk) {
      for (int x = 0; x < out.width; ++x) {
        const std::uint8_t* p = samples + 4 * x;
        const unsigned k = p[3] ^ ink;
        grey[x] =
            static_cast<std::uint8_t>(Luminance(p[0] ^ ink, p[1] ^ ink, p[2] ^ ink) * k / 255);
      }
    }
  }
  return true;
}

int JfifDpi(const jpeg_decompress_struct& info, unsigned density) {
  if (!info.saw_JFIF_marker) return 0;
  if (info.density_unit == 1) return static_cast<int>(density);
  if (info.density_unit == 2) return static_cast<int>((density * 254 + 50) / 100);
  return 0;
}

}  // namespace

Status DecodeJpeg(std::span<const std::byte> bytes, Budget& budget, GreyImage& out) {
  JpegHandle h;
  h.info.err = jpeg_std_error(&h.errors.manager);
  h.errors.manager.error_exit = JpegFail;
  h.errors.manager.emit_message = JpegMessage;
  h.progress.manager.progress_monitor = JpegMonitor;
  h.progress.budget = &budget;
  auto broken = [&h, &budget] {
    if (h.errors.out_of_time) return budget.TimedOut();
    if (h.errors.too_many_scans) {
      return Status{Error::kTooLarge,
                    "the JPEG image has more than " + std::to_string(kMaxJpegScans) + " scans"};
    }
    return BadDocument(std::string("JPEG image is broken: ") + h.errors.message);
  };
  if (!ReadJpegHeader(h, bytes.data(), bytes.size())) return broken();
  if (Status s = StartGrey(h.info.image_width, h.info.image_height, budget,
                           JfifDpi(h.info, h.info.X_density), JfifDpi(h.info, h.info.Y_density),
                           true, out);
      !s.ok()) {
    return s;
  }
  // Room for the decoder's own buffers (a progressive image keeps all its coefficients).
  const std::uint64_t memory = std::min<std::uint64_t>(
      (1ull << 30), 16 * (1ull << 20) + 8 * static_cast<std::uint64_t>(out.width) * out.height);
  if (!StartJpeg(h, memory)) return broken();
  // Only CMYK needs a row of its own before it is grey.
  std::vector<std::uint8_t> samples(h.info.output_components == 1
                                        ? 0
                                        : static_cast<std::size_t>(out.width) *
                                              static_cast<unsigned>(h.info.output_components));
  if (!ReadJpegRows(h, samples.data(), out)) return broken();
  if (h.errors.ended_early) return BadDocument("JPEG image data ends early");
  return Status::Ok();
}

}  // namespace casfax::fax::detail
