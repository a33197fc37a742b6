// The documents people fax: formats told by content, PCX of every depth, DCX written and read
// back, images placed on pages, PNG and JPEG decoded and dithered, PDF and PostScript through
// ghostscript, broken documents refused with the right error, and the cover page.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>  // before jpeglib.h, which uses FILE and size_t without including them
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "casfax_fax.h"
#include "fax/documents.h"
#include "fax/internal.h"
#include "support/temp_dir.h"

namespace casfax::fax {
namespace {

using detail::Bitmap;

std::vector<std::byte> Bytes(std::string_view text) {
  const auto* data = reinterpret_cast<const std::byte*>(text.data());
  return {data, data + text.size()};
}

std::vector<std::byte> Bytes(const std::vector<std::uint8_t>& data) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data.data());
  return {bytes, bytes + data.size()};
}

void WriteFile(const std::string& path, std::span<const std::byte> bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<Page> Render(std::span<const std::byte> bytes, const RenderOptions& options,
                         Status* status = nullptr) {
  std::vector<Page> pages;
  Status s = RenderDocument(bytes, options, [&](const Page& page) {
    pages.push_back(page);
    return Status::Ok();
  });
  if (status != nullptr) {
    *status = std::move(s);
  } else {
    EXPECT_TRUE(s.ok()) << s.message;
  }
  return pages;
}

int BlackPixels(const Bitmap& image) {
  int black = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) black += image.Black(x, y);
  }
  return black;
}

// ---------------------------------------------------------------------------------------------
// PCX images made in the test: raw scan lines (each plane's bytes_per_line in turn), run-length
// coded line by line.

struct Pcx {
  int bits = 1;
  int planes = 1;
  int width = 8;
  int height = 1;
  int bytes_per_line = 0;  // 0: the least that holds a line, rounded up to even
  int x_dpi = 0;
  int y_dpi = 0;
  std::array<std::uint8_t, 48> palette{};
  std::vector<std::uint8_t> vga;  // 768 bytes: appended after 0Ch
  std::vector<std::uint8_t> lines;

  int LineBytes() const {
    return bytes_per_line > 0 ? bytes_per_line : (width * bits + 15) / 16 * 2;
  }

  // Sets pixel (x, y) to colour `value` (a palette index, or for 8 bits x 3/4 planes the
  // plane's byte given by `plane_values`).
  void SetIndex(int x, int y, unsigned value) {
    lines.resize(static_cast<std::size_t>(height * planes * LineBytes()));
    for (int p = 0; p < planes; ++p) {
      const unsigned part = value >> (p * bits) & ((1u << bits) - 1);
      const std::size_t bit = static_cast<std::size_t>(x * bits);
      std::uint8_t& b = lines[static_cast<std::size_t>((y * planes + p) * LineBytes()) + bit / 8];
      b = static_cast<std::uint8_t>(b | part << (8 - bits - bit % 8));
    }
  }
  void SetBytes(int x, int y, std::initializer_list<std::uint8_t> per_plane) {
    lines.resize(static_cast<std::size_t>(height * planes * LineBytes()));
    int p = 0;
    for (const std::uint8_t v : per_plane) {
      if (p == planes) break;
      lines[static_cast<std::size_t>((y * planes + p++) * LineBytes() + x)] = v;
    }
  }

  std::vector<std::byte> Encode() const {
    std::vector<std::uint8_t> out(128, 0);
    auto put16 = [&](std::size_t at, int v) {
      out[at] = static_cast<std::uint8_t>(v);
      out[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    out[0] = 0x0A;
    out[1] = 5;
    out[2] = 1;
    out[3] = static_cast<std::uint8_t>(bits);
    put16(8, width - 1);
    put16(10, height - 1);
    put16(12, x_dpi);
    put16(14, y_dpi);
    std::copy(palette.begin(), palette.end(), out.begin() + 16);
    out[65] = static_cast<std::uint8_t>(planes);
    put16(66, LineBytes());
    put16(68, 1);
    const auto line_size = static_cast<std::size_t>(planes * LineBytes());
    std::vector<std::uint8_t> all = lines;
    all.resize(static_cast<std::size_t>(height) * line_size);
    for (std::size_t start = 0; start < all.size(); start += line_size) {
      for (std::size_t i = start; i < start + line_size;) {
        std::size_t run = 1;
        while (i + run < start + line_size && run < 63 && all[i + run] == all[i]) ++run;
        if (run > 1 || all[i] >= 0xC0) out.push_back(static_cast<std::uint8_t>(0xC0 | run));
        out.push_back(all[i]);
        i += run;
      }
    }
    if (!vga.empty()) {
      out.push_back(0x0C);
      out.insert(out.end(), vga.begin(), vga.end());
    }
    return Bytes(out);
  }
};

constexpr std::uint64_t kPixels = 64ull << 20;

// ---------------------------------------------------------------------------------------------

TEST(FaxDetect, TellsFormatsByContentAlone) {
  Pcx pcx;
  pcx.lines.assign(2, 0xFF);
  std::string pdf_late = "junk before the header\n%PDF-1.4\n";
  std::string pdf_after_binary = std::string("\x01\x02\x03\x04\x05\x06", 6) + "%PDF-1.4\n";
  std::vector<std::uint8_t> eps = {0xC5, 0xD0, 0xD3, 0xC6, 0, 0, 0, 0};
  const struct {
    const char* name;
    std::vector<std::byte> head;
    Format expected;
  } cases[] = {
      {"pcx", pcx.Encode(), Format::kPcx},
      {"pcx version 6 is not one",
       [] {
         auto b = Pcx{}.Encode();
         b[1] = std::byte{6};
         return b;
       }(),
       Format::kUnknown},
      {"dcx", Bytes(std::string("\xB1\x68\xDE\x3A\x08\0\0\0", 8)), Format::kDcx},
      {"tiff little-endian", Bytes(std::string("II*\0\x08\0\0\0", 8)), Format::kTiff},
      {"tiff big-endian", Bytes(std::string("MM\0*\0\0\0\x08", 8)), Format::kTiff},
      {"png", Bytes("\x89PNG\r\n\x1A\n"), Format::kPng},
      {"jpeg", Bytes("\xFF\xD8\xFF\xE0"), Format::kJpeg},
      {"pdf", Bytes("%PDF-1.7\n"), Format::kPdf},
      {"pdf after binary junk", Bytes(pdf_after_binary), Format::kPdf},
      // A PDF header after text is tried as a PDF when rendered; the content is text.
      {"pdf after text", Bytes(pdf_late), Format::kText},
      {"a letter quoting a pdf header", Bytes("Dear Sir,\nthe file says %PDF-1.7 at its start.\n"),
       Format::kText},
      {"pdf past 1024 bytes is text", Bytes(std::string(1100, 'x') + "%PDF-1.4"), Format::kText},
      {"pdf marker with no version is text", Bytes("see the %PDF-0 draft\n"), Format::kText},
      {"postscript", Bytes("%!PS-Adobe-3.0\n"), Format::kPostScript},
      {"dos eps", Bytes(eps), Format::kPostScript},
      {"text", Bytes("Dear Sir,\r\n\tthank you.\f"), Format::kText},
      {"utf-8 text", Bytes("Gr\u00FC\u00DFe aus K\u00F6ln\n"), Format::kText},
      {"empty is text", {}, Format::kText},
      {"a NUL is not text", Bytes(std::string("abc\0def", 7)), Format::kUnknown},
      {"controls are not text", Bytes("\x01\x02\x03\x04\x05 binary"), Format::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectFormat(c.head), c.expected) << c.name;
  }
  EXPECT_EQ(FormatName(Format::kPostScript), "PostScript");
  EXPECT_EQ(FormatName(Format::kUnknown), "unknown");
}

// Each depth and plane count: pixels alternate a dark and a light colour, which must come out
// black and white (drawn art, thresholded by luminance).
TEST(FaxPcx, DecodesEveryDepthAndPlaneCount) {
  const struct {
    int bits;
    int planes;
  } depths[] = {{1, 2}, {1, 3}, {1, 4}, {2, 1}, {2, 2}, {4, 1}, {8, 1}, {8, 3}, {8, 4}};
  for (const auto& d : depths) {
    SCOPED_TRACE(std::to_string(d.bits) + " bits x " + std::to_string(d.planes) + " planes");
    Pcx pcx;
    pcx.bits = d.bits;
    pcx.planes = d.planes;
    pcx.width = 13;
    pcx.height = 3;
    // Colour 1 dark red, colour 2 light yellow; the rest of the palette is black.
    const unsigned dark = 1, light = 2;
    pcx.palette[3] = 150;
    pcx.palette[6] = 250, pcx.palette[7] = 250, pcx.palette[8] = 120;
    if (d.bits == 8 && d.planes == 1) {
      pcx.vga.assign(768, 0);
      std::copy_n(pcx.palette.begin(), 9, pcx.vga.begin());
    }
    for (int y = 0; y < pcx.height; ++y) {
      for (int x = 0; x < pcx.width; ++x) {
        const bool black = (x + y) % 2 == 0;
        if (d.bits == 8 && d.planes >= 3) {
          if (black) {
            pcx.SetBytes(x, y, {150, 0, 0, 255});
          } else {
            pcx.SetBytes(x, y, {250, 250, 120, 255});
          }
        } else {
          pcx.SetIndex(x, y, black ? dark : light);
        }
      }
    }
    Bitmap image;
    detail::Budget budget(kPixels);
    const Status s = detail::DecodePcx(pcx.Encode(), budget, image);
    ASSERT_TRUE(s.ok()) << s.message;
    ASSERT_EQ(image.width, 13);
    ASSERT_EQ(image.height, 3);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 13; ++x) EXPECT_EQ(image.Black(x, y), (x + y) % 2 == 0) << x << "," << y;
    }
  }
}

TEST(FaxPcx, OneBitSetIsWhiteAndPaddingIsIgnored) {
  Pcx pcx;
  pcx.width = 13;
  pcx.height = 2;
  pcx.bytes_per_line = 4;  // more than the 2 bytes 13 pixels need
  pcx.x_dpi = 204;
  pcx.y_dpi = 98;
  pcx.lines = {0x0F, 0xF0, 0x00, 0x00,   // pixels 0-3 black, 4-11 white, 12 black
               0xFF, 0xFF, 0xFF, 0xFF};  // all white, padding bits set too
  Bitmap image;
  detail::Budget budget(kPixels);
  ASSERT_TRUE(detail::DecodePcx(pcx.Encode(), budget, image).ok());
  EXPECT_EQ(image.x_dpi, 204);
  EXPECT_EQ(image.y_dpi, 98);
  for (int x = 0; x < 13; ++x) EXPECT_EQ(image.Black(x, 0), x < 4 || x == 12) << x;
  EXPECT_EQ(image.bits[2], 0x00);  // row 1, and no padding bit in row 0
  EXPECT_EQ(image.bits[1], 0x08);
}

TEST(FaxPcx, PhotosAreDitheredToBothBlackAndWhite) {
  Pcx pcx;
  pcx.bits = 8;
  pcx.width = 256;
  pcx.height = 16;
  pcx.vga.resize(768);
  for (int i = 0; i < 256; ++i) {
    std::fill_n(pcx.vga.begin() + 3 * i, 3, static_cast<std::uint8_t>(i));
  }
  for (int y = 0; y < pcx.height; ++y) {
    for (int x = 0; x < pcx.width; ++x) pcx.SetBytes(x, y, {static_cast<std::uint8_t>(x)});
  }
  Bitmap image;
  detail::Budget budget(kPixels);
  ASSERT_TRUE(detail::DecodePcx(pcx.Encode(), budget, image).ok());
  // A grey ramp: about half black overall, mixed in the middle, solid at the ends.
  const int black = BlackPixels(image);
  EXPECT_NEAR(black, 256 * 16 / 2, 256 * 16 / 20);
  int middle_black = 0;
  for (int y = 0; y < 16; ++y) {
    EXPECT_TRUE(image.Black(0, y));
    EXPECT_FALSE(image.Black(255, y));
    for (int x = 120; x < 136; ++x) middle_black += image.Black(x, y);
  }
  EXPECT_GT(middle_black, 16 * 16 / 4);
  EXPECT_LT(middle_black, 16 * 16 * 3 / 4);
}

TEST(FaxPcx, RefusesBrokenAndOversizedImages) {
  Pcx good;
  good.width = 16;
  good.height = 4;
  good.lines.assign(8, 0xAA);
  const std::vector<std::byte> encoded = good.Encode();
  auto changed = [&](std::size_t at, std::uint8_t value) {
    auto b = encoded;
    b[at] = std::byte{value};
    return b;
  };
  auto bomb = changed(8, 0xFE);  // 65535 x 65535 in a file of a few bytes
  bomb[9] = bomb[11] = std::byte{0xFF};
  bomb[10] = std::byte{0xFE};
  bomb[66] = std::byte{0x00};  // 8192 bytes a line
  bomb[67] = std::byte{0x20};
  // Grey and colour depths read each line through the width: lines one byte short of it.
  auto short_lines = [](int bits) {
    Pcx pcx;
    pcx.bits = bits;
    pcx.width = 16;
    pcx.height = 2;
    pcx.bytes_per_line = 16 * bits / 8 - 1;
    pcx.lines.assign(static_cast<std::size_t>(2 * pcx.bytes_per_line), 0x11);
    return pcx.Encode();
  };
  const struct {
    const char* name;
    std::vector<std::byte> pcx;
    Error expected;
  } cases[] = {
      {"header only", std::vector<std::byte>(encoded.begin(), encoded.begin() + 128),
       Error::kBadDocument},
      {"short header", std::vector<std::byte>(encoded.begin(), encoded.begin() + 60),
       Error::kBadDocument},
      {"data ends early", std::vector<std::byte>(encoded.begin(), encoded.end() - 1),
       Error::kBadDocument},
      {"run count with no value",
       [&] {
         auto b = std::vector<std::byte>(encoded.begin(), encoded.begin() + 128);
         b.push_back(std::byte{0xC5});
         return b;
       }(),
       Error::kBadDocument},
      {"lines shorter than the width", changed(66, 1), Error::kBadDocument},
      {"4-bit lines shorter than the width", short_lines(4), Error::kBadDocument},
      {"8-bit lines shorter than the width", short_lines(8), Error::kBadDocument},
      {"unknown depth", changed(3, 3), Error::kBadDocument},
      {"too many planes", changed(65, 5), Error::kBadDocument},
      {"x max below x min", changed(4, 0x40), Error::kBadDocument},
      {"65535 x 65535", bomb, Error::kTooLarge},
  };
  for (const auto& c : cases) {
    Bitmap image;
    detail::Budget budget(kPixels);
    EXPECT_EQ(detail::DecodePcx(c.pcx, budget, image).error, c.expected) << c.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Placing images on pages.

Bitmap Pattern(int width, int height, int x_dpi, int y_dpi) {
  Bitmap image;
  detail::Budget budget(kPixels);
  EXPECT_TRUE(detail::StartBitmap(static_cast<std::uint64_t>(width),
                                  static_cast<std::uint64_t>(height), budget, x_dpi, y_dpi, image)
                  .ok());
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((x * 7 + y * 3) % 5 == 0) {
        image.bits[static_cast<std::size_t>(y * image.stride() + x / 8)] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
  }
  return image;
}

std::vector<Page> Place(const Bitmap& image, const RenderOptions& options) {
  std::vector<Page> pages;
  const Status s = detail::PlaceOnPages(image, options, [&](const Page& page) {
    pages.push_back(page);
    return Status::Ok();
  });
  EXPECT_TRUE(s.ok()) << s.message;
  return pages;
}

TEST(FaxPlace, FaxWidthAtFaxResolutionIsPixelIdentical) {
  const Bitmap image = Pattern(kPageWidth, 300, 204, 196);
  const auto pages = Place(image, RenderOptions{});
  ASSERT_EQ(pages.size(), 1u);
  ASSERT_EQ(pages[0].rows, 300);
  EXPECT_TRUE(std::equal(image.bits.begin(), image.bits.end(), pages[0].bits.begin()));

  RenderOptions standard;
  standard.resolution = Resolution::kStandard;
  const auto halved = Place(image, standard);
  ASSERT_EQ(halved.size(), 1u);
  ASSERT_EQ(halved[0].rows, 150);
  for (int y = 0; y < 150; ++y) {
    ASSERT_EQ(std::memcmp(halved[0].Row(y), image.bits.data() + (2 * y + 1) * kRowBytes, kRowBytes),
              0)
        << y;
  }
}

TEST(FaxPlace, CentresNarrowScalesWideAndCutsLongImages) {
  const RenderOptions fine;
  const Bitmap narrow = Pattern(100, 196, 204, 196);
  const auto centred = Place(narrow, fine);
  ASSERT_EQ(centred.size(), 1u);
  for (int y = 0; y < 196; y += 17) {
    for (int x = 0; x < kPageWidth; ++x) {
      const bool inside = x >= 814 && x < 914;
      ASSERT_EQ(centred[0].Black(x, y), inside && narrow.Black(x - 814, y)) << x << "," << y;
    }
  }

  const Bitmap wide = Pattern(3456, 400, 0, 0);  // square pixels, twice the page width
  const auto scaled = Place(wide, fine);
  ASSERT_EQ(scaled.size(), 1u);
  EXPECT_EQ(scaled[0].rows, 192);  // 400 rows halved, then 196/204 for fine rows
  int black = 0;
  for (const std::uint8_t b : scaled[0].bits) black += std::popcount(b);
  EXPECT_GT(black, kPageWidth * 192 / 10);

  const int page_rows = PageRows(Resolution::kFine, PaperSize::kA4);
  const Bitmap longer = Pattern(kPageWidth, page_rows * 2 + 100, 204, 196);
  const auto cut = Place(longer, fine);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(cut[0].rows, page_rows);
  EXPECT_EQ(cut[2].rows, 100);
  // A few rows past a page stay on it; blank rows past it are dropped.
  const auto sliver = Place(Pattern(kPageWidth, page_rows + 10, 204, 196), fine);
  ASSERT_EQ(sliver.size(), 1u);
  EXPECT_EQ(sliver[0].rows, page_rows + 10);
  Bitmap margin = Pattern(kPageWidth, page_rows + 200, 204, 196);
  std::fill(margin.bits.begin() + page_rows * kRowBytes, margin.bits.end(), 0);
  EXPECT_EQ(Place(margin, fine).size(), 1u);

  RenderOptions two_pages;
  two_pages.max_pages = 2;
  const Status s =
      detail::PlaceOnPages(longer, two_pages, [](const Page&) { return Status::Ok(); });
  EXPECT_EQ(s.error, Error::kTooLarge);
}

// ---------------------------------------------------------------------------------------------
// DCX.

Page TestPage(Resolution resolution, int rows, int seed) {
  Page page(resolution, rows);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < kPageWidth; ++x) {
      if ((x / (seed + 1) + y) % 11 < 3 || (x > 100 && x < 140)) page.SetBlack(x, y);
    }
  }
  return page;
}

TEST(FaxDcx, RoundTripIsPixelIdentical) {
  testing::TempDir dir;
  for (const Resolution resolution : {Resolution::kFine, Resolution::kStandard}) {
    const std::string path = dir.File(resolution == Resolution::kFine ? "fine.dcx" : "std.dcx");
    // A page as long as ghostscript makes A4 (a little past the paper's length), a short one
    // and a blank one.
    const int a4 = PageRows(resolution, PaperSize::kA4);
    const std::vector<Page> written = {TestPage(resolution, a4 + a4 / 400, 0),
                                       TestPage(resolution, 37, 4), Page(resolution, 5)};
    auto writer = OpenDcxWriter(path);
    for (const Page& page : written) ASSERT_TRUE(writer->Add(page).ok());
    EXPECT_EQ(writer->pages(), 3u);
    ASSERT_TRUE(writer->Finish().ok());

    RenderOptions options;
    options.resolution = resolution;
    std::vector<Page> read;
    const Status s = RenderDocument(std::filesystem::path(path), options, [&](const Page& page) {
      read.push_back(page);
      return Status::Ok();
    });
    ASSERT_TRUE(s.ok()) << s.message;
    EXPECT_EQ(read, written);
  }
}

TEST(FaxDcx, WriterStopsAt1023PagesAndRemovesAnUnfinishedFile) {
  testing::TempDir dir;
  const std::string path = dir.File("many.dcx");
  {
    auto writer = OpenDcxWriter(path);
    const Page page(Resolution::kFine, 1);
    for (int i = 0; i < 1023; ++i) ASSERT_TRUE(writer->Add(page).ok());
    EXPECT_EQ(writer->Add(page).error, Error::kTooLarge);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

std::vector<std::byte> Dcx(const std::vector<std::vector<std::byte>>& pages,
                           std::vector<std::uint32_t> offsets = {}) {
  std::vector<std::byte> out(4 + 4 * (pages.size() + 1));
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out[at + static_cast<std::size_t>(i)] = std::byte(v >> (8 * i) & 0xFF);
    }
  };
  put32(0, 987654321);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    put32(4 + 4 * i, i < offsets.size() ? offsets[i] : static_cast<std::uint32_t>(out.size()));
    out.insert(out.end(), pages[i].begin(), pages[i].end());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// PNG and JPEG made in the test.

struct PngImage {
  PngImage(int w, int h, int c = PNG_COLOR_TYPE_GRAY, int d = 8)
      : width(w), height(h), colour(c), depth(d) {}
  int width;
  int height;
  int colour;
  int depth;
  bool interlaced = false;
  int dpi = 0;
  std::vector<png_color> palette;
  std::vector<std::uint8_t> transparency;
  std::vector<std::uint8_t> rows;  // packed as libpng takes them
};

std::vector<std::byte> EncodePng(const PngImage& image) {
  std::vector<std::byte> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t size) {
        auto* o = static_cast<std::vector<std::byte>*>(png_get_io_ptr(p));
        const auto* b = reinterpret_cast<const std::byte*>(data);
        o->insert(o->end(), b, b + size);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), image.depth, image.colour,
               image.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!image.palette.empty()) {
    png_set_PLTE(png, info, image.palette.data(), static_cast<int>(image.palette.size()));
  }
  if (!image.transparency.empty()) {
    png_set_tRNS(png, info, image.transparency.data(), static_cast<int>(image.transparency.size()),
                 nullptr);
  }
  if (image.dpi > 0) {
    const auto ppm = static_cast<png_uint_32>(image.dpi * 10000 / 254);
    png_set_pHYs(png, info, ppm, ppm, PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  auto data = image.rows;
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = data.data() + y * row_bytes;
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

PngImage GreyRamp(int width, int height) {
  PngImage image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.rows.push_back(static_cast<std::uint8_t>(x * 255 / (width - 1)));
    }
  }
  return image;
}

// A ramp from black to white; as CMYK, the inverted kind (255 = no ink) with an Adobe marker.
std::vector<std::byte> EncodeJpeg(int width, int height, int dpi, bool cmyk = false,
                                  bool progressive = false) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = cmyk ? 4 : 1;
  info.in_color_space = cmyk ? JCS_CMYK : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  info.density_unit = 1;
  info.X_density = info.Y_density = static_cast<UINT16>(dpi);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row;
  for (int x = 0; x < width; ++x) {
    if (cmyk) row.insert(row.end(), 3, 255);  // no coloured ink: the ramp is in black alone
    row.push_back(static_cast<std::uint8_t>(x * 255 / (width - 1)));
  }
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::byte> out(reinterpret_cast<std::byte*>(buffer),
                             reinterpret_cast<std::byte*>(buffer) + size);
  std::free(buffer);
  return out;
}

// A ramp from black on the left to white on the right, each row alike, within `slack`.
void ExpectGreyRamp(const detail::GreyImage& image, int slack) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      ASSERT_NEAR(image.Row(y)[x], x * 255 / (image.width - 1), slack) << x << "," << y;
    }
  }
}

bool Dark(const detail::GreyImage& image, int x, int y) { return image.Row(y)[x] < 128; }

TEST(FaxImages, PngGreyColourAlphaPaletteAndInterlaced) {
  detail::Budget budget(kPixels);
  detail::GreyImage ramp;
  PngImage grey = GreyRamp(256, 12);
  grey.dpi = 300;
  ASSERT_TRUE(detail::DecodePng(EncodePng(grey), budget, ramp).ok());
  EXPECT_EQ(ramp.x_dpi, 300);
  EXPECT_EQ(ramp.y_dpi, 300);
  EXPECT_TRUE(ramp.photo);
  ExpectGreyRamp(ramp, 0);

  grey.interlaced = true;
  detail::GreyImage interlaced;
  ASSERT_TRUE(detail::DecodePng(EncodePng(grey), budget, interlaced).ok());
  EXPECT_EQ(interlaced.grey, ramp.grey);

  // RGBA: opaque black, transparent black (white paper shows), opaque dark blue, half-clear red.
  PngImage rgba(4, 1, PNG_COLOR_TYPE_RGB_ALPHA);
  rgba.rows = {0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 90, 255, 255, 0, 0, 128};
  detail::GreyImage alpha;
  ASSERT_TRUE(detail::DecodePng(EncodePng(rgba), budget, alpha).ok());
  EXPECT_TRUE(Dark(alpha, 0, 0));
  EXPECT_EQ(alpha.Row(0)[1], 255);
  EXPECT_TRUE(Dark(alpha, 2, 0));

  // A 4-colour palette with one entry transparent: drawn art, to be thresholded.
  PngImage palette(8, 2, PNG_COLOR_TYPE_PALETTE, 2);
  palette.palette = {{0, 0, 0}, {255, 255, 255}, {200, 0, 0}, {0, 0, 0}};
  palette.transparency = {255, 255, 255, 0};
  palette.rows = {0b00011011, 0b00011011, 0b11100100, 0b11100100};
  detail::GreyImage art;
  ASSERT_TRUE(detail::DecodePng(EncodePng(palette), budget, art).ok());
  EXPECT_FALSE(art.photo);
  const bool expected[8] = {true, false, true, false, true, false, true, false};
  for (int x = 0; x < 8; ++x) EXPECT_EQ(Dark(art, x, 0), expected[x]) << x;

  PngImage one_bit(10, 1, PNG_COLOR_TYPE_GRAY, 1);
  one_bit.rows = {0b10100000, 0b01000000};
  detail::GreyImage mono;
  ASSERT_TRUE(detail::DecodePng(EncodePng(one_bit), budget, mono).ok());
  EXPECT_FALSE(mono.photo);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(Dark(mono, x, 0), x != 0 && x != 2 && x != 9) << x;
}

TEST(FaxImages, JpegIsAPhotoWithItsDensity) {
  detail::Budget budget(kPixels);
  detail::GreyImage image;
  const Status s = detail::DecodeJpeg(EncodeJpeg(256, 12, 150), budget, image);
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(image.width, 256);
  EXPECT_EQ(image.x_dpi, 150);
  EXPECT_TRUE(image.photo);
  ExpectGreyRamp(image, 6);

  detail::GreyImage cmyk;
  ASSERT_TRUE(detail::DecodeJpeg(EncodeJpeg(256, 12, 150, true), budget, cmyk).ok());
  ExpectGreyRamp(cmyk, 6);
}

// Where a page's black pixels are.
struct Extent {
  int left = kPageWidth, right = -1, top = INT32_MAX, bottom = -1;
};
Extent BlackExtent(const Page& page) {
  Extent e;
  for (int y = 0; y < page.rows; ++y) {
    for (int x = 0; x < kPageWidth; ++x) {
      if (!page.Black(x, y)) continue;
      e.left = std::min(e.left, x);
      e.right = std::max(e.right, x);
      e.top = std::min(e.top, y);
      e.bottom = std::max(e.bottom, y);
    }
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// Photos and drawings on the page grid.

// A flat grey PNG, `dpi` 0 for none.
std::vector<std::byte> FlatPng(int width, int height, std::uint8_t level, int dpi) {
  PngImage image(width, height);
  image.rows.assign(static_cast<std::size_t>(width * height), level);
  image.dpi = dpi;
  return EncodePng(image);
}

// An image is as large on the page as its resolution says, scaled up or down; one without a
// resolution is as wide as the page; none is wider. Rows keep its aspect on the page's grid.
TEST(FaxImagePlacement, ImagesTakeTheSizeTheirResolutionGives) {
  struct Case {
    const char* name;
    std::vector<std::byte> file;
    int width;          // on the page, pixels
    int fine_rows;      // rows at fine resolution; standard has half
    bool solid = true;  // black all over; else a ramp, black on the left only
  };
  const Case cases[] = {
      {"720-pixel photo, no resolution", FlatPng(720, 540, 0, 0), kPageWidth, 1245},
      {"720 pixels at 72 dpi: ten inches, cut to the page", FlatPng(720, 540, 0, 72), kPageWidth,
       1245},
      {"720 pixels at 300 dpi", FlatPng(720, 540, 0, 300), 490, 353},
      {"600 pixels at 100 dpi, scaled up", FlatPng(600, 400, 0, 100), 1224, 784},
      {"JPEG at 150 dpi", EncodeJpeg(256, 120, 150), 348, 157, false},
  };
  for (const Case& c : cases) {
    for (const Resolution resolution : {Resolution::kFine, Resolution::kStandard}) {
      SCOPED_TRACE(std::string(c.name) + (resolution == Resolution::kFine ? ", fine" : ""));
      RenderOptions options;
      options.resolution = resolution;
      const std::vector<Page> pages = Render(c.file, options);
      ASSERT_EQ(pages.size(), 1u);
      const int rows = resolution == Resolution::kFine ? c.fine_rows : (c.fine_rows + 1) / 2;
      EXPECT_NEAR(pages[0].rows, rows, 1);
      const Extent e = BlackExtent(pages[0]);
      EXPECT_EQ(e.left, (kPageWidth - c.width) / 2);
      if (c.solid) {
        EXPECT_NEAR(e.right - e.left + 1, c.width, 1);
      }
      EXPECT_LE(e.right - e.left + 1, c.width);
    }
  }
}

// How unevenly pairs of black pixels (white ones, for a dark tone) lean one way and the other in
// a region: 0 for a pattern as likely mirrored as not, near 1 when dots line up in one diagonal
// direction, the streaks ("worms") that one-way error diffusion draws in flat areas.
double Lean(const Page& page, int top, int bottom, int left, int right, bool ink) {
  double difference = 0, total = 0;
  for (int dy = 1; dy <= 4; ++dy) {
    for (int dx = 1; dx <= 8; ++dx) {
      long forward = 0, backward = 0;
      for (int y = top; y + dy < bottom; ++y) {
        for (int x = left + dx; x + dx < right; ++x) {
          if (page.Black(x, y) != ink) continue;
          forward += page.Black(x + dx, y + dy) == ink;
          backward += page.Black(x - dx, y + dy) == ink;
        }
      }
      difference += std::abs(static_cast<double>(forward - backward));
      total += static_cast<double>(forward + backward);
    }
  }
  return total > 0 ? difference / total : 0;
}

// A flat grey photo dithered on the page keeps its tone, and its dots lean no way at either
// resolution (the one-way Floyd-Steinberg diffusion this replaced leans 0.16 to 0.36 at these
// tones on the standard grid).
TEST(FaxImagePlacement, PhotosKeepTheirToneWithoutStreaks) {
  for (const Resolution resolution : {Resolution::kStandard, Resolution::kFine}) {
    for (const std::uint8_t level : {25, 38, 64, 128, 191, 217, 230}) {
      SCOPED_TRACE(std::to_string(level) + (resolution == Resolution::kFine ? " fine" : ""));
      RenderOptions options;
      options.resolution = resolution;
      const std::vector<Page> pages = Render(FlatPng(720, 540, level, 0), options);
      ASSERT_EQ(pages.size(), 1u);
      const Page& page = pages[0];
      const int top = page.rows / 8, bottom = page.rows * 7 / 8;
      const int left = kPageWidth / 8, right = kPageWidth * 7 / 8;
      long black = 0;
      for (int y = top; y < bottom; ++y) {
        for (int x = left; x < right; ++x) black += page.Black(x, y);
      }
      const double share = static_cast<double>(black) / ((bottom - top) * (right - left));
      EXPECT_NEAR(share, 1 - level / 255.0, 0.01);
      // A region of 512 x 256 pixels tells the lean well enough.
      const int middle = page.rows / 2;
      EXPECT_LT(Lean(page, middle - 128, middle + 128, 608, 1120, level > 128), 0.05);
    }
  }
}

// A 1 x 1 PNG (68 bytes) whose header is rewritten to claim width x height pixels, its checksum
// redone.
std::vector<std::byte> PngClaiming(std::uint32_t width, std::uint32_t height) {
  PngImage tiny(1, 1);
  tiny.rows = {0};
  auto png = EncodePng(tiny);
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      png[at + static_cast<std::size_t>(i)] = std::byte(v >> (24 - 8 * i) & 0xFF);
    }
  };
  put32(16, width);
  put32(20, height);
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put32(29, static_cast<std::uint32_t>(crc));
  return png;
}

// A progressive JPEG whose last scan comes `times` times over: each is another pass over the
// image, which a decoder takes (with a warning) as often as it comes.
std::vector<std::byte> RepeatedScanJpeg(int times) {
  auto jpeg = EncodeJpeg(64, 64, 72, false, true);
  std::size_t last_scan = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == std::byte{0xFF} && jpeg[i + 1] == std::byte{0xDA}) last_scan = i;
  }
  const std::vector<std::byte> scan(jpeg.begin() + static_cast<std::ptrdiff_t>(last_scan),
                                    jpeg.end() - 2);  // up to the end-of-image marker
  for (int i = 1; i < times; ++i) jpeg.insert(jpeg.end() - 2, scan.begin(), scan.end());
  return jpeg;
}

// A little-endian TIFF made by hand: `data` at offset 8, then one directory for each list of
// entries (tags in increasing order), each entry one SHORT (type 3) or LONG (type 4) value.
struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t value;
};
std::vector<std::byte> HandTiff(const std::vector<std::byte>& data,
                                const std::vector<std::vector<TiffEntry>>& directories) {
  std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(8 + data.size() + data.size() % 2), 4);
  for (const std::byte b : data) out.push_back(std::to_integer<std::uint8_t>(b));
  if (data.size() % 2 != 0) out.push_back(0);
  for (std::size_t d = 0; d < directories.size(); ++d) {
    const auto& entries = directories[d];
    put(static_cast<std::uint32_t>(entries.size()), 2);
    for (const TiffEntry& e : entries) {
      put(e.tag, 2);
      put(e.type, 2);
      put(1, 4);
      put(e.value, 4);
    }
    const bool last = d + 1 == directories.size();
    put(last ? 0 : static_cast<std::uint32_t>(out.size() + 4), 4);
  }
  return Bytes(out);
}

// A TIFF of `pages` blank fax pages, 1728 x `rows`, all of whose directories name one strip.
std::vector<std::byte> SharedStripTiff(int pages, std::uint32_t rows) {
  std::vector<std::byte> strip;
  EXPECT_TRUE(detail::EncodeG4(Page(Resolution::kFine, static_cast<int>(rows)), strip).ok());
  const std::vector<TiffEntry> page = {
      {256, 4, kPageWidth}, {257, 4, rows},
      {258, 3, 1},          {259, 3, 4},
      {262, 3, 0},          {273, 4, 8},
      {278, 4, rows},       {279, 4, static_cast<std::uint32_t>(strip.size())}};
  return HandTiff(strip,
                  std::vector<std::vector<TiffEntry>>(static_cast<std::size_t>(pages), page));
}

// A 16 x 16 grey TIFF whose one tile is claimed to be 16384 x 16384 (256 MiB of samples).
std::vector<std::byte> HugeTileTiff() {
  return HandTiff(std::vector<std::byte>(16, std::byte{0x80}), {{{256, 4, 16},
                                                                 {257, 4, 16},
                                                                 {258, 3, 8},
                                                                 {259, 3, 1},
                                                                 {262, 3, 1},
                                                                 {277, 3, 1},
                                                                 {322, 4, 16384},
                                                                 {323, 4, 16384},
                                                                 {324, 4, 8},
                                                                 {325, 4, 16}}});
}

// An 8 x 8 JPEG whose frame header is rewritten to claim 65000 x 65000 pixels.
std::vector<std::byte> JpegBomb() {
  auto jpeg = EncodeJpeg(8, 8, 72);
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == std::byte{0xFF} && jpeg[i + 1] == std::byte{0xC0}) {
      for (std::size_t at : {i + 5, i + 7}) {
        jpeg[at] = std::byte{0xFD};
        jpeg[at + 1] = std::byte{0xE8};
      }
      break;
    }
  }
  return jpeg;
}

// ---------------------------------------------------------------------------------------------
// Documents refused.

bool HaveGhostscript() { return ::access("/usr/bin/gs", X_OK) == 0; }

// A PDF written by hand: `objects` numbered from 1 (the first the catalogue), a cross-reference
// table, and a trailer with `trailer` added.
std::vector<std::byte> HandPdf(const std::vector<std::string>& objects,
                               const std::string& trailer = "") {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    char line[24];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R" + trailer +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return Bytes(pdf);
}

std::string Stream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

// A small two-page PDF, an A4 and a Letter page each with a black box.
std::vector<std::byte> TwoPagePdf() {
  return HandPdf({"<< /Type /Catalog /Pages 2 0 R >>",
                  "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
                  Stream("", "0 0 0 rg 72 72 200 300 re f"),
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>"});
}

// One A4 page drawing `content`, with `image` (a stream) as its XObject /Im.
std::vector<std::byte> OnePagePdf(const std::string& content, const std::string& image = "",
                                  const std::string& trailer = "") {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R" +
          std::string(image.empty() ? "" : " /Resources << /XObject << /Im 5 0 R >> >>") + " >>",
      Stream("", content)};
  if (!image.empty()) objects.push_back(image);
  return HandPdf(objects, trailer);
}

// A page of boxes cut off half way through its drawing, as a download that broke off leaves it.
std::vector<std::byte> CutPdf() {
  std::string boxes = "0 0 0 rg";
  for (int i = 0; i < 20; ++i) {
    boxes += ' ';  // appended piece by piece: g++ 12 at -O3 misreads " " + std::to_string
    boxes += std::to_string(i * 25);
    boxes += " 72 20 30 re f";
  }
  auto pdf = OnePagePdf(boxes);
  const auto text = std::string_view(reinterpret_cast<const char*>(pdf.data()), pdf.size());
  pdf.resize(text.find("stream\n") + 7 + boxes.size() / 2);
  return pdf;
}

// A page showing an image whose data its filter's decoder refuses.
std::vector<std::byte> BrokenImagePdf(const std::string& filter, int bits) {
  std::string garbage;
  for (int i = 0; i < 400; ++i) garbage += static_cast<char>((i * 37 + 11) % 256);
  return OnePagePdf("q 300 0 0 300 100 100 cm /Im Do Q 0 0 0 rg 72 72 20 30 re f",
                    Stream("/Type /XObject /Subtype /Image /Width 100 /Height 100 "
                           "/BitsPerComponent " +
                               std::to_string(bits) + " /ColorSpace /DeviceGray /Filter /" + filter,
                           garbage));
}

// A PDF encrypted by the standard handler whose user password is not the empty one.
std::vector<std::byte> EncryptedPdf() {
  return HandPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R >>",
                  Stream("", "0 0 0 rg 72 72 200 300 re f"),
                  "<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + std::string(64, '1') +
                      "> /U <" + std::string(64, '2') + "> >>"},
                 " /Encrypt 5 0 R /ID [<0123456789abcdef0123456789abcdef> "
                 "<0123456789abcdef0123456789abcdef>]");
}

TEST(FaxDocuments, BadDocumentsAreRefusedWithTheirError) {
  Pcx page;
  page.width = 16;
  page.lines.assign(2, 0xFF);
  const auto pcx = page.Encode();
  const auto pdf = TwoPagePdf();
  const struct {
    const char* name;
    std::vector<std::byte> document;
    Error expected;
    bool needs_ghostscript;
    const char* says = "";  // what the message must name
  } cases[] = {
      {"empty", {}, Error::kBadDocument, false, "empty"},
      {"unknown binary",
       Bytes(std::string("\x7F"
                         "ELF\x02\x01\x01\0\0\0\0",
                         12)),
       Error::kUnknownFormat, false},
      {"png bomb", PngClaiming(100000, 100000), Error::kTooLarge, false},
      {"png claiming 2147483647 x 1", PngClaiming(0x7FFFFFFF, 1), Error::kTooLarge, false},
      {"jpeg bomb", JpegBomb(), Error::kTooLarge, false},
      {"jpeg repeating a scan", RepeatedScanJpeg(detail::kMaxJpegScans + 100), Error::kTooLarge,
       false, "scans"},
      {"tiff claiming tiles larger than its image", HugeTileTiff(), Error::kTooLarge, false,
       "tiles"},
      // Each page alone is small; together they are more than the document may decode.
      {"tiff whose directories share one strip", SharedStripTiff(20, 2000), Error::kTooLarge,
       false},
      {"truncated png",
       [] {
         auto png = EncodePng(GreyRamp(64, 64));
         png.resize(png.size() / 2);
         return png;
       }(),
       Error::kBadDocument, false},
      {"truncated jpeg",
       [] {
         auto jpeg = EncodeJpeg(64, 64, 72);
         jpeg.resize(jpeg.size() / 2);
         return jpeg;
       }(),
       Error::kBadDocument, false},
      {"broken tiff", Bytes(std::string("II*\0\xFF\xFF\xFF\x7F garbage", 17)), Error::kBadDocument,
       false},
      {"broken pcx", std::vector<std::byte>(pcx.begin(), pcx.begin() + 129), Error::kBadDocument,
       false},
      {"dcx offset past the end", Dcx({pcx}, {100000}), Error::kBadDocument, false},
      {"dcx offset into the header", Dcx({pcx}, {4}), Error::kBadDocument, false},
      {"dcx with no pages", Dcx({}), Error::kBadDocument, false},
      {"dcx listing a page twice", Dcx({pcx, pcx}, {12, 12}), Error::kBadDocument, false},
      {"dcx page with bad data", Dcx({pcx, std::vector<std::byte>(pcx.begin(), pcx.begin() + 129)}),
       Error::kBadDocument, false},
      {"truncated pdf", std::vector<std::byte>(pdf.begin(), pdf.begin() + 60), Error::kBadDocument,
       true},
      {"pdf cut off inside a page", CutPdf(), Error::kBadDocument, true, "whole"},
      {"pdf with a broken JBIG2 image", BrokenImagePdf("JBIG2Decode", 1), Error::kBadDocument, true,
       "jbig2"},
      {"pdf with a broken JPX image", BrokenImagePdf("JPXDecode", 8), Error::kBadDocument, true,
       "JPX"},
      {"encrypted pdf", EncryptedPdf(), Error::kBadDocument, true, "password"},
      {"postscript error", Bytes("%!PS\nthis_is_no_operator\n"), Error::kConverterFailed, true},
      {"postscript that never ends", Bytes("%!PS\n{} loop\n"), Error::kTimedOut, true},
  };
  testing::TempDir dir;
  RenderOptions options;
  options.work_folder = dir.path();
  options.max_document_pixels = kPixels;
  for (const auto& c : cases) {
    if (c.needs_ghostscript && !HaveGhostscript()) continue;
    // A short limit only where it is the point: on a loaded machine a document that ghostscript
    // refuses may take longer than that to be refused.
    options.converter_seconds = c.expected == Error::kTimedOut ? 2 : 120;
    Status s;
    Render(c.document, options, &s);
    EXPECT_EQ(s.error, c.expected) << c.name << ": " << s.message;
    EXPECT_FALSE(s.message.empty()) << c.name;
    EXPECT_NE(s.message.find(c.says), std::string::npos) << c.name << ": " << s.message;
  }
  // Every private folder is gone, whatever happened in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A header claiming a huge image is refused before any decoder allocates by it: decoding runs in
// a child held to a little more address space than it has, where a decoder that allocated by
// the header would fail (or be killed) rather than refuse the image as too large.
TEST(FaxDocuments, HeadersAreRefusedBeforeAnyDecoderAllocates) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory leaves no address-space limit to set";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the address sanitizer's shadow memory leaves no address-space limit to set";
#endif
#endif
  const struct {
    const char* name;
    std::vector<std::byte> document;
  } cases[] = {
      {"png claiming 2147483647 x 1", PngClaiming(0x7FFFFFFF, 1)},
      {"png claiming 65535 x 65535", PngClaiming(65535, 65535)},
      {"jpeg claiming 65000 x 65000", JpegBomb()},
      {"tiff claiming a 16384 x 16384 tile", HugeTileTiff()},
  };
  for (const auto& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      long pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      const auto room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) +
                        (192ull << 20);
      const rlimit limit{room, room};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
      const Status s =
          RenderDocument(c.document, RenderOptions{}, [](const Page&) { return Status::Ok(); });
      ::_exit(s.error == Error::kTooLarge ? 0 : 1 + static_cast<int>(s.error));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << c.name << ": " << (WIFEXITED(status) ? "exit " : "signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  }
}

// Every decoder looks at its budget's clock as it goes: once the deadline has passed, each stops
// with kTimedOut (what the manager reports as the converter's timeout).
TEST(FaxDocuments, DecodersStopAtTheirDeadline) {
  Pcx pcx;
  pcx.width = 64;
  pcx.height = 8;
  pcx.lines.assign(static_cast<std::size_t>(8 * pcx.LineBytes()), 0x0F);
  Pcx grey = pcx;
  grey.bits = 8;
  grey.lines.assign(static_cast<std::size_t>(8 * grey.LineBytes()), 0x80);
  std::vector<std::byte> fax_tiff;
  {
    testing::TempDir dir;
    auto writer = OpenTiffWriter(dir.File("page.tif"));
    ASSERT_TRUE(writer->Add(Page(Resolution::kFine, 40)).ok());
    ASSERT_TRUE(writer->Finish().ok());
    std::ifstream in(dir.File("page.tif"), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    fax_tiff = Bytes(content);
  }
  RenderOptions options;
  options.converter_seconds = 1;
  detail::Budget budget(options);
  // Its deadline is no later than this.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::duration<double>(detail::ConverterSeconds(options)));
  const PageSink ignore = [](const Page&) { return Status::Ok(); };
  Bitmap image;
  detail::GreyImage photo;
  const struct {
    const char* name;
    Status status;
  } cases[] = {
      {"png", detail::DecodePng(EncodePng(GreyRamp(64, 8)), budget, photo)},
      {"interlaced png",
       [&] {
         PngImage png = GreyRamp(64, 8);
         png.interlaced = true;
         return detail::DecodePng(EncodePng(png), budget, photo);
       }()},
      {"jpeg", detail::DecodeJpeg(EncodeJpeg(64, 8, 72), budget, photo)},
      {"progressive jpeg", detail::DecodeJpeg(EncodeJpeg(64, 8, 72, false, true), budget, photo)},
      {"pcx", detail::DecodePcx(pcx.Encode(), budget, image)},
      {"grey pcx", detail::DecodePcx(grey.Encode(), budget, image)},
      {"dcx", detail::RenderDcx(Dcx({pcx.Encode()}), options, budget, ignore)},
      {"tiff of fax pages", detail::ReadTiff(fax_tiff, options, budget, ignore)},
      {"tiff image",
       detail::ReadTiff(HandTiff(std::vector<std::byte>(256, std::byte{0x80}), {{{256, 4, 16},
                                                                                 {257, 4, 16},
                                                                                 {258, 3, 8},
                                                                                 {259, 3, 1},
                                                                                 {262, 3, 1},
                                                                                 {273, 4, 8},
                                                                                 {278, 4, 16},
                                                                                 {279, 4, 256}}}),
                        options, budget, ignore)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.error, Error::kTimedOut) << c.name << ": " << c.status.message;
  }
}

// A text that quotes a PDF header in its first kilobyte is a letter, not a broken PDF; a PDF
// behind a few lines of text is still a PDF.
TEST(FaxDocuments, TextWithAPdfHeaderIsAPdfOnlyWhenItRendersAsOne) {
  testing::TempDir dir;
  RenderOptions options;
  options.work_folder = dir.path();
  const auto letter = Bytes(
      "Dear Sir,\n\nthe file you sent begins with %PDF-1.7 but opens as "
      "nothing here.\nPlease send it again.\n");
  std::vector<Page> expected;
  ASSERT_TRUE(detail::RenderText(letter, options, [&](const Page& page) {
                expected.push_back(page);
                return Status::Ok();
              }).ok());
  EXPECT_EQ(Render(letter, options), expected);
  const std::string path = dir.File("letter.txt");
  WriteFile(path, letter);
  std::vector<Page> from_file;
  ASSERT_TRUE(RenderDocument(std::filesystem::path(path), options, [&](const Page& page) {
                from_file.push_back(page);
                return Status::Ok();
              }).ok());
  EXPECT_EQ(from_file, expected);
  std::filesystem::remove(path);

  if (HaveGhostscript()) {
    auto mailed = Bytes("From: the office\nSubject: the report\n\n");
    const auto pdf = TwoPagePdf();
    mailed.insert(mailed.end(), pdf.begin(), pdf.end());
    EXPECT_EQ(Render(mailed, options).size(), 2u);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FaxDocuments, EveryFormatRendersThroughOneCall) {
  testing::TempDir dir;
  Pcx pcx;
  pcx.width = kPageWidth;
  pcx.height = 40;
  pcx.lines.assign(static_cast<std::size_t>(40 * pcx.LineBytes()), 0x0F);
  {
    auto tiff = OpenTiffWriter(dir.File("page.tif"));
    ASSERT_TRUE(tiff->Add(TestPage(Resolution::kFine, 50, 1)).ok());
    ASSERT_TRUE(tiff->Finish().ok());
    auto dcx = OpenDcxWriter(dir.File("page.dcx"));
    ASSERT_TRUE(dcx->Add(TestPage(Resolution::kFine, 50, 1)).ok());
    ASSERT_TRUE(dcx->Finish().ok());
  }
  WriteFile(dir.File("page.txt"), Bytes("Hello\n"));
  WriteFile(dir.File("page.pcx"), pcx.Encode());
  WriteFile(dir.File("page.png"), EncodePng(GreyRamp(64, 8)));
  WriteFile(dir.File("page.jpg"), EncodeJpeg(64, 8, 72));
  for (const char* name :
       {"page.txt", "page.pcx", "page.dcx", "page.tif", "page.png", "page.jpg"}) {
    std::ifstream in(dir.File(name), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    for (const bool from_file : {true, false}) {
      std::vector<Page> pages;
      const PageSink keep = [&](const Page& page) {
        pages.push_back(page);
        return Status::Ok();
      };
      const Status s = from_file ? RenderDocument(std::filesystem::path(dir.File(name)), {}, keep)
                                 : RenderDocument(Bytes(content), {}, keep);
      ASSERT_TRUE(s.ok()) << name << ": " << s.message;
      ASSERT_EQ(pages.size(), 1u) << name;
      EXPECT_EQ(pages[0].bits.size(), static_cast<std::size_t>(pages[0].rows) * kRowBytes);
      EXPECT_TRUE(std::any_of(pages[0].bits.begin(), pages[0].bits.end(), [](std::uint8_t b) {
        return b != 0;
      })) << name;
    }
  }
}

TEST(FaxDocuments, FilesAreReadOnlyWhenRegularAndNamedInErrors) {
  testing::TempDir dir;
  const auto missing = dir.path() / "missing.txt";
  const auto unknown = dir.path() / "blob.bin";
  WriteFile(unknown.string(), Bytes(std::string("\0\1\2\3", 4)));
  const auto empty = dir.path() / "empty.txt";
  WriteFile(empty.string(), {});
  const struct {
    std::filesystem::path path;
    Error expected;
  } cases[] = {{missing, Error::kIo},
               {dir.path(), Error::kIo},
               {unknown, Error::kUnknownFormat},
               {empty, Error::kBadDocument}};
  for (const auto& c : cases) {
    const Status s =
        RenderDocument(c.path, RenderOptions{}, [](const Page&) { return Status::Ok(); });
    EXPECT_EQ(s.error, c.expected) << c.path;
    EXPECT_NE(s.message.find(c.path.string()), std::string::npos) << s.message;
  }
}

TEST(FaxDocuments, PageLimitAndSinkRefusalsStopTheDocument) {
  Pcx page;
  page.width = 16;
  page.lines.assign(2, 0);
  const auto dcx = Dcx({page.Encode(), page.Encode(), page.Encode()});
  RenderOptions two;
  two.max_pages = 2;
  Status s;
  EXPECT_EQ(Render(dcx, two, &s).size(), 2u);
  EXPECT_EQ(s.error, Error::kTooLarge);
  // An image that makes too many pages is refused before the first of them.
  Pcx tall;
  tall.width = kPageWidth;
  tall.height = 3 * PageRows(Resolution::kFine, PaperSize::kA4);
  tall.y_dpi = 196;
  tall.x_dpi = 204;
  tall.lines.assign(static_cast<std::size_t>(tall.height * tall.LineBytes()), 0x0F);
  EXPECT_TRUE(Render(tall.Encode(), two, &s).empty());
  EXPECT_EQ(s.error, Error::kTooLarge);

  int taken = 0;
  s = RenderDocument(dcx, RenderOptions{}, [&](const Page&) {
    return ++taken == 2 ? Status{Error::kIo, "disk full"} : Status::Ok();
  });
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(s.error, Error::kIo);
  EXPECT_EQ(s.message, "disk full");  // passed back as the sink gave it
}

TEST(FaxDocuments, PdfAndPostScriptBecomeFaxPages) {
  if (!HaveGhostscript()) GTEST_SKIP() << "ghostscript is not installed";
  testing::TempDir dir;
  RenderOptions options;
  options.work_folder = dir.path();
  for (const Resolution resolution : {Resolution::kFine, Resolution::kStandard}) {
    options.resolution = resolution;
    const auto pages = Render(TwoPagePdf(), options);
    ASSERT_EQ(pages.size(), 2u);
    for (const Page& page : pages) {
      EXPECT_EQ(page.resolution, resolution);
      EXPECT_EQ(page.bits.size(), static_cast<std::size_t>(page.rows) * kRowBytes);
      EXPECT_GT(page.rows, PageRows(resolution, PaperSize::kA4) * 9 / 10);
      EXPECT_TRUE(std::any_of(page.bits.begin(), page.bits.end(), [](auto b) { return b != 0; }));
    }
  }
  RenderOptions one_page = options;
  one_page.max_pages = 1;
  Status too_many;
  EXPECT_TRUE(Render(TwoPagePdf(), one_page, &too_many).empty()) << "refused before any page";
  EXPECT_EQ(too_many.error, Error::kTooLarge) << too_many.message;

  const std::string ps_path = dir.File("-two pages.ps");  // a name that looks like an option
  WriteFile(ps_path, Bytes("%!PS\n0 0 moveto 300 300 lineto stroke showpage showpage\n"));
  std::vector<Page> pages;
  const Status s = RenderDocument(std::filesystem::path(ps_path), options, [&](const Page& page) {
    pages.push_back(page);
    return Status::Ok();
  });
  ASSERT_TRUE(s.ok()) << s.message;
  EXPECT_EQ(pages.size(), 2u);
  std::filesystem::remove(ps_path);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A PDF page of `width` x `height` points, black all over.
std::vector<std::byte> BlackPagePdf(int width, int height) {
  const std::string size = std::to_string(width) + " " + std::to_string(height);
  return HandPdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + size + "] /Contents 4 0 R >>",
                  Stream("", "0 0 0 rg 0 0 " + size + " re f")});
}

// A document page is scaled to fit the paper's page whole, at the fax's full width where its
// proportions allow, and centred: a Letter page is not shrunk to A4's narrower width.
TEST(FaxPaper, DocumentPagesFillThePaperTheyFit) {
  if (!HaveGhostscript()) GTEST_SKIP() << "ghostscript is not installed";
  testing::TempDir dir;
  struct Case {
    const char* name;
    int width, height;  // points
    PaperSize paper;
    double across, down;  // the black part's share of the page's width and rows
  };
  // The fax page is 1728 pixels at 204 per inch: 609.9 points across.
  const Case cases[] = {
      {"letter on letter", 612, 792, PaperSize::kLetter, 1.0, 0.997},
      {"letter on a4", 612, 792, PaperSize::kA4, 1.0, 792 / 842.0 * 609.9 / 612},
      {"a4 on a4", 595, 842, PaperSize::kA4, 595 / 609.9, 1.0},
      {"legal on legal", 612, 1008, PaperSize::kLegal, 1.0, 0.997},
      {"a4 on letter", 595, 842, PaperSize::kLetter, 595 * 792 / 842.0 / 609.9, 1.0},
      {"legal on letter", 612, 1008, PaperSize::kLetter, 612 * 792 / 1008.0 / 609.9, 1.0},
  };
  for (const Case& c : cases) {
    for (const Resolution resolution : {Resolution::kFine, Resolution::kStandard}) {
      SCOPED_TRACE(std::string(c.name) + (resolution == Resolution::kFine ? " fine" : " standard"));
      RenderOptions options;
      options.work_folder = dir.path();
      options.resolution = resolution;
      options.paper = c.paper;
      const std::vector<Page> pages = Render(BlackPagePdf(c.width, c.height), options);
      ASSERT_EQ(pages.size(), 1u);
      const Page& page = pages.front();
      ASSERT_EQ(page.rows, PageRows(resolution, c.paper));
      const Extent e = BlackExtent(page);
      const double across = (e.right - e.left + 1) / static_cast<double>(kPageWidth);
      const double down = (e.bottom - e.top + 1) / static_cast<double>(page.rows);
      EXPECT_NEAR(across, std::min(c.across, 1.0), 0.006);
      EXPECT_NEAR(down, std::min(c.down, 1.0), 0.006);
      // Centred both ways, to a pixel or two of rounding.
      EXPECT_NEAR(e.left, kPageWidth - 1 - e.right, 3);
      EXPECT_NEAR(e.top, page.rows - 1 - e.bottom, 3);
    }
  }
}

TEST(FaxDocuments, MissingGhostscriptIsSaid) {
  RenderOptions options;
  options.ghostscript = "no-such-converter-here";
  Status s;
  Render(Bytes("%!PS\nshowpage\n"), options, &s);
  EXPECT_EQ(s.error, Error::kConverterFailed);
  EXPECT_NE(s.message.find("not installed"), std::string::npos) << s.message;
}

// The converter's CPU limit ends it with SIGKILL once SIGXCPU did not: that is running out of
// time, not a fault of the document.
TEST(FaxDocuments, AConverterKilledAtItsCpuLimitRanOutOfTime) {
  testing::TempDir dir;
  const std::string fake = dir.File("gs");
  WriteFile(fake, Bytes("#!/bin/sh\nkill -KILL $$\n"));
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);
  RenderOptions options;
  options.work_folder = dir.path();
  Status s;
  Render(Bytes("%!PS\nshowpage\n"), options, &s);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(s.error, Error::kTimedOut) << s.message;
  EXPECT_NE(s.message.find("CPU time limit"), std::string::npos) << s.message;
}

// ---------------------------------------------------------------------------------------------
// The cover page.

TEST(FaxCover, LogoOnTopTextBelowOneFullPage) {
  Pcx logo;
  logo.width = 200;
  logo.height = 50;
  logo.x_dpi = 204;
  logo.y_dpi = 196;
  logo.lines.assign(static_cast<std::size_t>(50 * logo.LineBytes()), 0x00);  // all black
  CoverPage cover{"To: J. Smith\nFrom: the office\n", {}};
  const auto encoded = logo.Encode();
  cover.logo.assign(encoded.begin(), encoded.end());
  std::vector<Page> pages;
  const Status s = RenderCover(cover, RenderOptions{}, [&](const Page& page) {
    pages.push_back(page);
    return Status::Ok();
  });
  ASSERT_TRUE(s.ok()) << s.message;
  ASSERT_EQ(pages.size(), 1u);
  const Page& page = pages[0];
  EXPECT_EQ(page.rows, PageRows(Resolution::kFine, PaperSize::kA4));
  EXPECT_TRUE(page.Black(kPageWidth / 2, 0));
  EXPECT_TRUE(page.Black(kPageWidth / 2, 49));
  EXPECT_FALSE(page.Black(kPageWidth / 2 - 101, 10));
  bool text_below = false;
  for (int y = 50; y < page.rows && !text_below; ++y) {
    for (int x = 0; x < kRowBytes; ++x) text_below = text_below || page.Row(y)[x] != 0;
  }
  EXPECT_TRUE(text_below);

  logo.height = 801;
  const auto tall = logo.Encode();
  cover.logo.assign(tall.begin(), tall.end());
  EXPECT_EQ(RenderCover(cover, RenderOptions{}, [](const Page&) { return Status::Ok(); }).error,
            Error::kBadDocument);
}

}  // namespace
}  // namespace casfax::fax
