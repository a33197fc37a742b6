// PCX and DCX: decoding a PCX image of any depth the format has (1, 2, 4 or 8 bits in one to four
// planes, with the header's 16-colour palette or the 256-colour one after the image data) into
// black and white, reading a DCX file page by page, and writing fax pages as DCX.
//
// A PCX image is run-length coded scan line by scan line; a scan line is each plane's
// BytesPerLine bytes in turn. Runs that cross into the next scan line are carried over, as
// readers do; the data ending before the last line is an error. Every run is checked against the
// line buffer and every read against the end of the data.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "fax/documents.h"
#include "fax/internal.h"

namespace casfax::fax {
namespace detail {
namespace {

constexpr std::size_t kHeaderSize = 128;
constexpr std::uint32_t kDcxMagic = 987654321;
constexpr std::size_t kDcxMaxPages = 1023;
constexpr std::size_t kDcxTableSize = 4 + 4 * (kDcxMaxPages + 1);
constexpr std::size_t kVgaPaletteSize = 769;  // 0Ch and 256 RGB triplets

// The 16 colours of an EGA screen: what a PCX without a header palette (version 3) shows.
constexpr std::array<std::uint8_t, 48> kEgaPalette = {
    0,  0,   0,   0,   0,   170, 0,   170, 0,  0,   170, 170, 170, 0,   0,   170,
    0,  170, 170, 85,  0,   170, 170, 170, 85, 85,  85,  85,  85,  255, 85,  255,
    85, 85,  255, 255, 255, 85,  85,  255, 85, 255, 255, 255, 85,  255, 255, 255};

unsigned Read16(std::span<const std::byte> data, std::size_t at) {
  return std::to_integer<unsigned>(data[at]) | std::to_integer<unsigned>(data[at + 1]) << 8;
}
std::uint32_t Read32(std::span<const std::byte> data, std::size_t at) {
  return Read16(data, at) | static_cast<std::uint32_t>(Read16(data, at + 2)) << 16;
}

struct PcxHeader {
  int version = 0;
  int bits = 0;  // per pixel in each plane
  int planes = 0;
  int width = 0;
  int height = 0;
  std::size_t bytes_per_line = 0;  // per plane
  int x_dpi = 0;
  int y_dpi = 0;
};

// Old writers put the screen's size where the resolution goes; those pairs say nothing.
bool IsScreenSize(unsigned x, unsigned y) {
  static constexpr std::array<std::array<unsigned, 2>, 7> kScreens = {
      {{320, 200}, {640, 200}, {640, 350}, {640, 480}, {720, 348}, {800, 600}, {1024, 768}}};
  return std::any_of(kScreens.begin(), kScreens.end(),
                     [&](const auto& s) { return s[0] == x && s[1] == y; });
}

Status ParseHeader(std::span<const std::byte> pcx, PcxHeader& h) {
  if (pcx.size() < kHeaderSize) return BadDocument("PCX image shorter than its header");
  auto byte = [&](std::size_t i) { return std::to_integer<int>(pcx[i]); };
  h.version = byte(1);
  h.bits = byte(3);
  h.planes = byte(65);
  if (byte(0) != 0x0A || h.version > 5 || byte(2) != 1) return BadDocument("not a PCX header");
  const unsigned x_min = Read16(pcx, 4), y_min = Read16(pcx, 6);
  const unsigned x_max = Read16(pcx, 8), y_max = Read16(pcx, 10);
  if (x_max < x_min || y_max < y_min) return BadDocument("PCX header gives a negative image size");
  h.width = static_cast<int>(x_max - x_min + 1);
  h.height = static_cast<int>(y_max - y_min + 1);
  h.bytes_per_line = Read16(pcx, 66);
  const unsigned x_dpi = Read16(pcx, 12), y_dpi = Read16(pcx, 14);
  if (!IsScreenSize(x_dpi, y_dpi)) {
    h.x_dpi = static_cast<int>(x_dpi);
    h.y_dpi = static_cast<int>(y_dpi);
  }
  const bool palette_depth = h.bits < 8 && h.bits * h.planes <= 4;
  const bool byte_depth = h.bits == 8 && (h.planes == 1 || h.planes == 3 || h.planes == 4);
  if ((h.bits != 1 && h.bits != 2 && h.bits != 4 && h.bits != 8) ||
      !(palette_depth || byte_depth)) {
    return BadDocument("PCX image of " + std::to_string(h.bits) + " bits in " +
                       std::to_string(h.planes) + " planes is not one this reader knows");
  }
  if (h.bytes_per_line * 8 < static_cast<std::size_t>(h.width) * static_cast<unsigned>(h.bits)) {
    return BadDocument("PCX header gives lines shorter than the image width");
  }
  return Status::Ok();
}

// Decodes the run-length coded data one scan line (all planes) at a time.
class RleLines {
 public:
  RleLines(std::span<const std::byte> data, std::size_t line_size)
      : data_(data), line_(line_size) {}

  // The next scan line, or nullptr when the data ends before it is complete.
  const std::uint8_t* Next() {
    std::size_t filled = 0;
    while (filled < line_.size()) {
      if (run_ == 0) {
        if (at_ == data_.size()) return nullptr;
        const unsigned b = std::to_integer<unsigned>(data_[at_++]);
        if ((b & 0xC0) == 0xC0) {
          if (at_ == data_.size()) return nullptr;
          run_ = b & 0x3F;
          value_ = std::to_integer<std::uint8_t>(data_[at_++]);
        } else {
          run_ = 1;
          value_ = static_cast<std::uint8_t>(b);
        }
      }
      const std::size_t n = std::min(run_, line_.size() - filled);
      std::memset(line_.data() + filled, value_, n);
      filled += n;
      run_ -= n;
    }
    return line_.data();
  }

 private:
  std::span<const std::byte> data_;
  std::size_t at_ = 0;
  std::size_t run_ = 0;  // bytes of the current run not yet written
  std::uint8_t value_ = 0;
  std::vector<std::uint8_t> line_;
};

// Turns a decoded scan line into grey values, one per pixel.
class GreyLine {
 public:
  GreyLine(const PcxHeader& h, std::span<const std::byte> pcx, std::span<const std::byte> vga)
      : h_(h), grey_(static_cast<std::size_t>(h.width)) {
    if (h.bits == 8 && h.planes == 1) {
      for (unsigned i = 0; i < 256; ++i) {
        palette_[i] = vga.empty() ? static_cast<std::uint8_t>(i)
                                  : Luminance(std::to_integer<unsigned>(vga[1 + 3 * i]),
                                              std::to_integer<unsigned>(vga[2 + 3 * i]),
                                              std::to_integer<unsigned>(vga[3 + 3 * i]));
      }
    } else if (h.bits < 8) {
      // A header palette of zeros (or a version 3 file) means the default colours: the EGA's,
      // or four greys for four colours.
      const unsigned colours = 1u << (h.bits * h.planes);
      std::array<std::uint8_t, 48> rgb{};
      for (std::size_t i = 0; i < rgb.size(); ++i) {
        rgb[i] = std::to_integer<std::uint8_t>(pcx[16 + i]);
      }
      if (h.version == 3 || std::all_of(rgb.begin(), rgb.begin() + 3 * colours,
                                        [](std::uint8_t v) { return v == 0; })) {
        rgb = kEgaPalette;
        if (colours == 4) {
          for (unsigned i = 0; i < 12; ++i) rgb[i] = static_cast<std::uint8_t>(i / 3 * 85);
        }
      }
      for (unsigned i = 0; i < colours; ++i) {
        palette_[i] = Luminance(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
      }
    }
  }

  const std::uint8_t* Convert(const std::uint8_t* line) {
    const std::size_t bpl = h_.bytes_per_line;
    for (std::size_t x = 0; x < grey_.size(); ++x) {
      if (h_.bits == 8) {
        if (h_.planes == 1) {
          grey_[x] = palette_[line[x]];
          continue;
        }
        const unsigned lum = Luminance(line[x], line[bpl + x], line[2 * bpl + x]);
        const unsigned alpha = h_.planes == 4 ? line[3 * bpl + x] : 255;
        grey_[x] = static_cast<std::uint8_t>((lum * alpha + 255 * (255 - alpha) + 127) / 255);
        continue;
      }
      const std::size_t bit = x * static_cast<unsigned>(h_.bits);
      const unsigned shift = 8 - static_cast<unsigned>(h_.bits) - bit % 8;
      const unsigned mask = (1u << h_.bits) - 1;
      unsigned index = 0;
      for (int p = 0; p < h_.planes; ++p) {
        index |= (line[static_cast<std::size_t>(p) * bpl + bit / 8] >> shift & mask)
                 << (p * h_.bits);
      }
      grey_[x] = palette_[index];
    }
    return grey_.data();
  }

 private:
  const PcxHeader& h_;
  std::array<std::uint8_t, 256> palette_{};
  std::vector<std::uint8_t> grey_;
};

// Photos are dithered, drawn art thresholded: an image is taken for a photo when its pixels use
// more than 16 grey levels.
bool LooksLikePhoto(const PcxHeader& h, std::span<const std::byte> data, GreyLine& grey,
                    const Budget& budget) {
  std::array<bool, 256> seen{};
  int levels = 0;
  RleLines lines(data, h.bytes_per_line * static_cast<unsigned>(h.planes));
  for (int y = 0; y < h.height && !budget.OutOfTime(); ++y) {
    const std::uint8_t* line = lines.Next();
    if (line == nullptr) break;  // the decoding pass reports it
    const std::uint8_t* g = grey.Convert(line);
    for (int x = 0; x < h.width; ++x) {
      if (!seen[g[x]]) {
        seen[g[x]] = true;
        if (++levels > 16) return true;
      }
    }
  }
  return false;
}

}  // namespace

Status DecodePcx(std::span<const std::byte> pcx, Budget& budget, Bitmap& out) {
  PcxHeader h;
  if (Status s = ParseHeader(pcx, h); !s.ok()) return s;
  if (Status s = StartBitmap(static_cast<std::uint64_t>(h.width),
                             static_cast<std::uint64_t>(h.height), budget, h.x_dpi, h.y_dpi, out);
      !s.ok()) {
    return s;
  }
  std::span<const std::byte> data = pcx.subspan(kHeaderSize);
  std::span<const std::byte> vga;
  if (h.bits == 8 && h.planes == 1 && data.size() >= kVgaPaletteSize &&
      data[data.size() - kVgaPaletteSize] == std::byte{0x0C}) {
    vga = data.last(kVgaPaletteSize);
    data = data.first(data.size() - kVgaPaletteSize);
  }
  const std::size_t line_size = h.bytes_per_line * static_cast<unsigned>(h.planes);
  RleLines lines(data, line_size);
  const std::size_t stride = static_cast<std::size_t>(out.stride());
  if (h.bits == 1 && h.planes == 1) {
    // The common fax case, straight through: a set bit is white.
    for (int y = 0; y < h.height; ++y) {
      if (budget.OutOfTime()) return budget.TimedOut();
      const std::uint8_t* line = lines.Next();
      if (line == nullptr) return BadDocument("PCX image data ends early");
      std::uint8_t* row = out.bits.data() + static_cast<std::size_t>(y) * stride;
      for (std::size_t i = 0; i < stride; ++i) row[i] = static_cast<std::uint8_t>(~line[i]);
      if (h.width % 8 != 0) row[stride - 1] &= static_cast<std::uint8_t>(0xFF00 >> (h.width % 8));
    }
    return Status::Ok();
  }
  GreyLine grey(h, pcx, vga);
  ToneReducer reducer(h.width, h.bits == 8 && LooksLikePhoto(h, data, grey, budget));
  for (int y = 0; y < h.height; ++y) {
    if (budget.OutOfTime()) return budget.TimedOut();
    const std::uint8_t* line = lines.Next();
    if (line == nullptr) return BadDocument("PCX image data ends early");
    reducer.Row(grey.Convert(line), out.bits.data() + static_cast<std::size_t>(y) * stride);
  }
  return Status::Ok();
}

Status RenderDcx(std::uint64_t size, const ReadAt& read_at, const RenderOptions& options,
                 Budget& budget, const PageSink& sink) {
  std::vector<std::byte> table(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kDcxTableSize)));
  if (Status s = read_at(0, table); !s.ok()) return s;
  if (table.size() < 8 || Read32(table, 0) != kDcxMagic) return BadDocument("not a DCX file");
  // Pages follow one another: each starts after the one before, so no byte is read twice.
  std::vector<std::uint64_t> offsets;
  for (std::size_t at = 4; offsets.size() < kDcxMaxPages && at + 4 <= table.size(); at += 4) {
    const std::uint32_t offset = Read32(table, at);
    if (offset == 0) break;
    const std::string page = "DCX page " + std::to_string(offsets.size() + 1);
    if (offset < 8 || offset >= size) return BadDocument(page + " lies outside the file");
    if (!offsets.empty() && offset <= offsets.back()) {
      return BadDocument(page + " does not start after the page before it");
    }
    offsets.push_back(offset);
  }
  if (offsets.empty()) return BadDocument("DCX file lists no pages");
  std::vector<std::byte> pcx;
  for (std::size_t page = 0; page < offsets.size(); ++page) {
    const std::uint64_t end = page + 1 < offsets.size() ? offsets[page + 1] : size;
    pcx.resize(static_cast<std::size_t>(end - offsets[page]));
    if (Status s = read_at(offsets[page], pcx); !s.ok()) return s;
    Bitmap image;
    Status s = DecodePcx(pcx, budget, image);
    if (!s.ok()) {
      s.message = "DCX page " + std::to_string(page + 1) + ": " + s.message;
      return s;
    }
    if (s = PlaceOnPages(image, options, sink); !s.ok()) return s;
  }
  return Status::Ok();
}

Status RenderDcx(std::span<const std::byte> dcx, const RenderOptions& options, Budget& budget,
                 const PageSink& sink) {
  const ReadAt copy = [dcx](std::uint64_t offset, std::span<std::byte> into) {
    std::copy_n(dcx.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return Status::Ok();
  };
  return RenderDcx(dcx.size(), copy, options, budget, sink);
}

}  // namespace detail

namespace {

using detail::kDcxMaxPages;
using detail::kDcxTableSize;

void Put16(std::vector<std::uint8_t>& out, std::size_t at, unsigned value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// One page as a PCX image: 1 bit, 1 plane, run-length coded, a set bit white.
void EncodePage(const Page& page, std::vector<std::uint8_t>& out) {
  out.assign(detail::kHeaderSize, 0);
  out[0] = 0x0A;
  out[1] = 5;
  out[2] = 1;
  out[3] = 1;
  Put16(out, 8, kPageWidth - 1);
  Put16(out, 10, static_cast<unsigned>(page.rows - 1));
  Put16(out, 12, detail::kFaxXDpi);
  Put16(out, 14, page.resolution == Resolution::kFine ? 196 : 98);
  std::fill(out.begin() + 19, out.begin() + 22, 0xFF);  // palette: 0 black, 1 white
  out[65] = 1;
  Put16(out, 66, kRowBytes);
  Put16(out, 68, 1);
  for (int y = 0; y < page.rows; ++y) {
    const std::uint8_t* row = page.Row(y);
    for (int x = 0; x < kRowBytes;) {
      const auto value = static_cast<std::uint8_t>(~row[x]);
      int run = 1;
      while (x + run < kRowBytes && run < 63 && static_cast<std::uint8_t>(~row[x + run]) == value) {
        ++run;
      }
      if (run > 1 || (value & 0xC0) == 0xC0) out.push_back(static_cast<std::uint8_t>(0xC0 | run));
      out.push_back(value);
      x += run;
    }
  }
}

class DcxWriter final : public PageWriter {
 public:
  explicit DcxWriter(std::filesystem::path path) : path_(std::move(path)) {}
  ~DcxWriter() override {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !finished_) ::unlink(path_.c_str());
  }

  Status Add(const Page& page) override {
    if (finished_) return {Error::kIo, path_.string() + ": the DCX file is already finished"};
    if (Status s = Open(); !s.ok()) return s;
    if (offsets_.size() == kDcxMaxPages) {
      return {Error::kTooLarge, path_.string() + ": a DCX file holds at most 1023 pages"};
    }
    if (page.rows <= 0 || page.rows > 0x10000) {
      return {Error::kTooLarge, path_.string() + ": a PCX page has 1 to 65536 rows"};
    }
    EncodePage(page, buffer_);
    if (end_ + buffer_.size() > UINT32_MAX) {
      return {Error::kTooLarge, path_.string() + ": a DCX file is at most 4 GiB"};
    }
    if (Status s = WriteAt(buffer_.data(), buffer_.size(), end_); !s.ok()) return s;
    offsets_.push_back(static_cast<std::uint32_t>(end_));
    end_ += buffer_.size();
    return Status::Ok();
  }

  Status Finish() override {
    if (finished_) return Status::Ok();
    if (Status s = Open(); !s.ok()) return s;
    std::vector<std::uint8_t> table(kDcxTableSize, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      Put16(table, at, v & 0xFFFF);
      Put16(table, at + 2, v >> 16);
    };
    put32(0, detail::kDcxMagic);
    for (std::size_t i = 0; i < offsets_.size(); ++i) put32(4 + 4 * i, offsets_[i]);
    if (Status s = WriteAt(table.data(), table.size(), 0); !s.ok()) return s;
    if (::close(fd_) != 0) {
      fd_ = -1;
      return Failed("close");
    }
    fd_ = -1;
    finished_ = true;
    return Status::Ok();
  }

  std::uint32_t pages() const override { return static_cast<std::uint32_t>(offsets_.size()); }

 private:
  Status Open() {
    if (fd_ >= 0) return Status::Ok();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Failed("create");
    created_ = true;
    return Status::Ok();
  }

  Status WriteAt(const std::uint8_t* data, std::size_t size, std::size_t at) {
    while (size > 0) {
      const ssize_t n = ::pwrite(fd_, data, size, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Failed("write");
      data += n;
      size -= static_cast<std::size_t>(n);
      at += static_cast<std::size_t>(n);
    }
    return Status::Ok();
  }

  Status Failed(const char* what) const {
    return {Error::kIo, path_.string() + ": cannot " + what + ": " + std::strerror(errno)};
  }

  std::filesystem::path path_;
  int fd_ = -1;
  bool created_ = false;  // only what this writer made is removed
  bool finished_ = false;
  std::size_t end_ = kDcxTableSize;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

std::unique_ptr<PageWriter> OpenDcxWriter(const std::filesystem::path& path) {
  return std::make_unique<DcxWriter>(path);
}

}  // namespace casfax::fax
