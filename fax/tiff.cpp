// TIFF through libtiff: writing TIFF Class F page by page and reading pages back from any TIFF.
// libtiff's messages are caught per file and handed back in the Status, never printed.
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "fax/documents.h"
#include "fax/internal.h"

namespace casfax::fax {
namespace {

using detail::BadDocument;

// The first error libtiff reported for one file. It must outlive the TIFF* it was given to.
struct TiffMessages {
  // Empty until an error arrives, so ReadDirectories and TiffWriter::Finish also read it as the
  // sign that something failed.
  std::string error;
};

// The nonzero result tells libtiff the message is dealt with, which keeps it from its global
// handler and so from stderr.
int OnTiffError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto& messages = *static_cast<TiffMessages*>(user);
  // Later errors for the same file are dropped, so the Status names the first. A message longer
  // than 511 characters is cut by vsnprintf.
  if (messages.error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    messages.error =
        module != nullptr && *module != '\0' ? std::string(module) + ": " + text : text;
  }
  return 1;
}

// Warnings are swallowed: they leave TiffMessages::error empty and so fail nothing.
int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// libtiff asks for no more than this in one piece when reading a file it was given.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{512} << 20;

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// Needed only while a file is being opened: libtiff copies the settings into the TIFF, so these
// may be freed straight after. The pointer to `messages` is copied too, and stays in use until
// TIFFClose.
struct TiffOptions {
  TIFFOpenOptions* options;
  explicit TiffOptions(TiffMessages& messages) : options(TIFFOpenOptionsAlloc()) {
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnTiffError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnTiffWarning, &messages);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
  }
  ~TiffOptions() { TIFFOpenOptionsFree(options); }
  // A copy would free the same TIFFOpenOptions twice.
  TiffOptions(const TiffOptions&) = delete;
  TiffOptions& operator=(const TiffOptions&) = delete;
};

// Returns an empty handle on failure, with the reason in `messages`. Mode "w" makes a classic TIFF
// with 32-bit offsets, the layout PatchPageTotals relies on.
TiffHandle OpenTiffFile(const std::filesystem::path& path, const char* mode,
                        TiffMessages& messages) {
  TiffOptions options(messages);
  return TiffHandle(TIFFOpenExt(path.c_str(), mode, options.options));
}

// A TIFF in memory for libtiff's client I/O, read only.
struct MemoryTiff {
  // A view, not a copy: the caller's bytes must stay in place until the TIFF is closed.
  std::span<const std::byte> bytes;
  std::uint64_t position = 0;
};

// Gives what is left when less than `count` remains: with 10 bytes and position 8, a read of 4
// copies 2, and the next read returns 0.
tmsize_t MemoryRead(thandle_t handle, void* buffer, tmsize_t count) {
  auto& memory = *static_cast<MemoryTiff*>(handle);
  // The position test must come before the subtraction below, which would wrap to a huge count if
  // MemorySeek had gone past the end.
  if (count < 0 || memory.position >= memory.bytes.size()) return 0;
  const auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(count),
                                         memory.bytes.size() - memory.position);
  std::memcpy(buffer, memory.bytes.data() + memory.position, n);
  memory.position += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t MemoryWrite(thandle_t, void*, tmsize_t) { return -1; }

// A backward seek arrives as a huge unsigned offset, and the sum wraps to the right place: from
// position 100, an offset of 2^64 - 20 gives 80.
toff_t MemorySeek(thandle_t handle, toff_t offset, int whence) {
  auto& memory = *static_cast<MemoryTiff*>(handle);
  const std::uint64_t base = whence == SEEK_CUR   ? memory.position
                             : whence == SEEK_END ? memory.bytes.size()
                                                  : 0;
  memory.position = base + offset;  // past the end is allowed, as in a file; reads there get 0
  return memory.position;
}

int MemoryClose(thandle_t) { return 0; }
toff_t MemorySize(thandle_t handle) { return static_cast<MemoryTiff*>(handle)->bytes.size(); }
// Returning 0 says the bytes cannot be mapped, so libtiff fetches them through MemoryRead.
int MemoryMap(thandle_t, void**, toff_t*) { return 0; }
void MemoryUnmap(thandle_t, void*, toff_t) {}

// Both `memory` and `messages` are used through pointers until the handle closes, so they must
// outlive it.
TiffHandle OpenTiffMemory(MemoryTiff& memory, TiffMessages& messages) {
  TiffOptions options(messages);
  return TiffHandle(TIFFClientOpenExt("memory", "r", &memory, MemoryRead, MemoryWrite, MemorySeek,
                                      MemoryClose, MemorySize, MemoryMap, MemoryUnmap,
                                      options.options));
}

// Appends libtiff's own words in brackets when there are any; a failure that libtiff did not
// report gives `what` alone.
Status TiffFailure(Error error, const std::string& what, const TiffMessages& messages) {
  return {error, messages.error.empty() ? what : what + " (" + messages.error + ")"};
}

// Bytes with their bits in the other order: TIFF fax files fill bytes from the least
// significant bit (FillOrder 2), as fax modems send them.
constexpr std::array<std::uint8_t, 256> kReversed = [] {
  std::array<std::uint8_t, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned reversed = 0;
    // Bit 0 goes to bit 7, bit 1 to bit 6 and so on: 01h becomes 80h, and B0h (10110000) becomes
    // 0Dh (00001101).
    for (int bit = 0; bit < 8; ++bit) reversed |= ((byte >> bit) & 1u) << (7 - bit);
    table[byte] = static_cast<std::uint8_t>(reversed);
  }
  return table;
}();

// Sets the tags of one fax page and writes it as one strip, coded here (several times faster
// than libtiff's coder) and written raw, with its bits reversed for FillOrder 2.
bool WriteFaxPage(TIFF* tiff, const Page& page, Compression compression, const PageFileInfo& info,
                  std::vector<std::byte>& coded) {
  // An empty value leaves the tag out and counts as success, so a page without title, sender or
  // time is still written.
  const auto text = [tiff](ttag_t tag, const std::string& value) {
    return value.empty() || TIFFSetField(tiff, tag, value.c_str());
  };
  if (!text(TIFFTAG_DOCUMENTNAME, info.title) || !text(TIFFTAG_IMAGEDESCRIPTION, info.sender) ||
      !text(TIFFTAG_DATETIME,
            info.time == 0 ? "" : detail::FormatLocalSeconds(info.time, "%Y:%m:%d %H:%M:%S"))) {
    return false;
  }
  // The row count serves as both ImageLength and RowsPerStrip, which is what makes the whole page
  // strip 0.
  const auto rows = static_cast<std::uint32_t>(page.rows);
  const bool g4 = compression == Compression::kG4;
  // The chain stops at the first tag libtiff refuses. Compression has to be set before the Group 3
  // or Group 4 options, because libtiff knows those tags only once the matching coder is chosen.
  // The options must also match what the encoder below produces, since the strip is written raw
  // and libtiff does not check it.
  const bool ok =
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE) &&
      TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, std::uint32_t{kPageWidth}) &&
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, rows) &&
      TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1) &&
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
      TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB) &&
      TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows) &&
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0f) &&
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION,
                   page.resolution == Resolution::kFine ? 196.0f : 98.0f) &&
      TIFFSetField(tiff, TIFFTAG_SOFTWARE, "casfax") &&
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, g4 ? COMPRESSION_CCITTFAX4 : COMPRESSION_CCITTFAX3) &&
      (g4 ? TIFFSetField(tiff, TIFFTAG_GROUP4OPTIONS, 0)
          : TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS,
                         GROUP3OPT_FILLBITS |
                             (compression == Compression::kG3TwoD ? GROUP3OPT_2DENCODING : 0)));
  if (!ok) return false;
  const Status encoded = g4 ? detail::EncodeG4(page, coded)
                            : detail::EncodeG3(page, compression == Compression::kG3TwoD, coded);
  if (!encoded.ok()) return false;
  // TIFFWriteRawStrip stores bytes as given, so the order promised by the FillOrder tag has to be
  // made here.
  for (std::byte& byte : coded) byte = std::byte{kReversed[std::to_integer<unsigned>(byte)]};
  return TIFFWriteRawStrip(tiff, 0, coded.data(), static_cast<tmsize_t>(coded.size())) >= 0;
}

// Writes the total into the PageNumber entry of every directory of a classic TIFF, in place:
// the entry's two SHORTs fit in its value field, so no directory moves.
bool PatchPageTotals(const std::filesystem::path& path, std::uint32_t total) {
  // Opening for both reading and writing keeps the existing contents; output alone would truncate
  // the file.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  unsigned char header[8];
  if (!file.read(reinterpret_cast<char*>(header), sizeof header)) return false;
  // The header starts with "II" for little-endian or "MM" for big-endian; bytes 4 to 7 hold the
  // offset of the first directory.
  const bool little = header[0] == 'I';
  // Reads an n-byte number in the file's byte order: the bytes 12h 34h give 1234h in a big-endian
  // file and 3412h in a little-endian one.
  const auto get = [&](const unsigned char* p, int n) {
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) value |= std::uint32_t{p[little ? i : n - 1 - i]} << (8 * i);
    return value;
  };
  std::uint32_t offset = get(header + 4, 4);
  // An offset of 0 ends the chain; the bound by `total` also ends the walk if the offsets should
  // form a loop.
  for (std::uint32_t page = 0; page < total && offset != 0; ++page) {
    unsigned char count_bytes[2];
    if (!file.seekg(offset) || !file.read(reinterpret_cast<char*>(count_bytes), 2)) return false;
    const std::uint32_t entries = get(count_bytes, 2);
    // A directory is a 2-byte entry count, 12 bytes for each entry, and the 4-byte offset of the
    // next directory. With 20 entries this reads 244 bytes after the count.
    std::vector<unsigned char> directory(entries * 12 + 4);
    if (!file.read(reinterpret_cast<char*>(directory.data()),
                   static_cast<std::streamsize>(directory.size()))) {
      return false;
    }
    for (std::uint32_t e = 0; e < entries; ++e) {
      const unsigned char* entry = directory.data() + e * 12;
      if (get(entry, 2) != TIFFTAG_PAGENUMBER) continue;
      // The total fits in two bytes because TiffWriter::Add stops at 65535 pages. It is laid out
      // in the file's own byte order.
      const unsigned char value[2] = {
          static_cast<unsigned char>(little ? total & 0xFF : total >> 8),
          static_cast<unsigned char>(little ? total >> 8 : total & 0xFF)};
      // Within an entry the value field starts at byte 8, after tag, type and count. Its first
      // SHORT is the page's number and stays; the total is the second, hence 10. For entry 3 of a
      // directory at offset 8 this is 8 + 2 + 36 + 10 = 56. The seek is also required between
      // reading and writing the same fstream.
      file.seekp(offset + 2 + e * 12 + 10);
      if (!file.write(reinterpret_cast<const char*>(value), 2)) return false;
    }
    offset = get(directory.data() + entries * 12, 4);
  }
  // Flushing here brings a failed buffered write into the result, where the destructor would lose
  // it.
  return static_cast<bool>(file.flush());
}

// The file is provisional until Finish succeeds; before that, destroying the writer deletes it. A
// libtiff failure is kept in status_ and returned by later calls, while a refused page, the page
// limit or a Finish without pages leaves the writer usable.
class TiffWriter final : public PageWriter {
 public:
  TiffWriter(std::filesystem::path path, Compression compression, PageFileInfo info)
      : path_(std::move(path)),
        compression_(compression),
        info_(std::move(info)),
        tiff_(OpenTiffFile(path_, "w", messages_)),
        created_(tiff_ != nullptr) {
    if (!created_) status_ = TiffFailure(Error::kIo, "cannot create " + path_.string(), messages_);
  }
  ~TiffWriter() override {
    if (finished_ || !created_) return;
    // The file is closed before it is removed. After a failed Finish the handle is already empty
    // and this does nothing.
    tiff_.reset();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  // Each page becomes one directory, numbered from 0 in the order of the calls.
  Status Add(const Page& page) override {
    if (!status_.ok()) return status_;
    if (finished_) return {Error::kIo, path_.string() + " is already finished"};
    if (Status bad = detail::CheckPage(page); !bad.ok()) return bad;
    // PageNumber holds its number and total as 16-bit values, so 65535 is the largest total that
    // can be recorded.
    if (pages_ == 0xFFFF) return {Error::kTooLarge, "a TIFF page file holds at most 65535 pages"};
    // The total is not known yet, so 0 holds its place for PatchPageTotals. TIFFWriteDirectory
    // then closes this page and starts an empty directory, which is why the tags are set again for
    // each page.
    if (!TIFFSetField(tiff_.get(), TIFFTAG_PAGENUMBER, pages_, 0) ||
        !WriteFaxPage(tiff_.get(), page, compression_, info_, coded_) ||
        !TIFFWriteDirectory(tiff_.get())) {
      status_ = TiffFailure(Error::kIo, "cannot write a page to " + path_.string(), messages_);
      return status_;
    }
    ++pages_;
    return Status::Ok();
  }

  // Calling it again after success changes nothing and returns Ok.
  Status Finish() override {
    if (!status_.ok()) return status_;
    if (finished_) return Status::Ok();
    if (pages_ == 0) return {Error::kBadDocument, "no pages to write to " + path_.string()};
    // Ownership is given up first so that the handle cannot close the file twice. The close must
    // come before the patch, which opens the finished file by its path.
    TIFFClose(tiff_.release());
    // TIFFClose returns nothing, so an error while it writes out the rest shows only in messages_.
    // In that case the patch is not tried.
    if (!messages_.error.empty() || !PatchPageTotals(path_, pages_)) {
      status_ = TiffFailure(Error::kIo, "cannot complete " + path_.string(), messages_);
      return status_;
    }
    // Set last, since this is what keeps the destructor from removing the file.
    finished_ = true;
    return Status::Ok();
  }

  std::uint32_t pages() const override { return pages_; }

 private:
  std::filesystem::path path_;
  Compression compression_;
  PageFileInfo info_;
  // Declared before tiff_, so it is built before libtiff gets its address and destroyed after the
  // file is closed. path_ likewise must precede tiff_, whose initializer reads it.
  TiffMessages messages_;
  TiffHandle tiff_;
  bool created_;  // so that only a file this writer made is removed
  Status status_;
  std::uint32_t pages_ = 0;
  bool finished_ = false;
  // Kept between pages so that its memory can be reused.
  std::vector<std::byte> coded_;
};

// A resolution tag in pixels per inch, 0 when the file gives none.
int Dpi(TIFF* tiff, ttag_t tag) {
  float value = 0;
  std::uint16_t unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
  // Written as !(value > 0) so that a NaN is turned away together with zero and negative values.
  if (unit == RESUNIT_NONE || !TIFFGetField(tiff, tag, &value) || !(value > 0) || value > 1e5f) {
    return 0;
  }
  // Values per centimetre are converted: 77.17 times 2.54 is 196.01, which gives 196.
  return static_cast<int>(std::lround(unit == RESUNIT_CENTIMETER ? value * 2.54 : value));
}

// The fax resolution a page's vertical resolution names; nullopt for any other. A page that
// says nothing is taken as fine, the resolution fax software writes most.
std::optional<Resolution> FaxResolution(TIFF* tiff) {
  // The ranges take in the nominal values and their round neighbours: 196 and 200 are fine, 98 and
  // 100 standard. A value such as 300 or 140 gives nullopt, and ReadDirectory then treats the page
  // as a general image.
  const int y = Dpi(tiff, TIFFTAG_YRESOLUTION);
  if (y == 0 || (y >= 150 && y <= 250)) return Resolution::kFine;
  if (y >= 75 && y <= 125) return Resolution::kStandard;
  return std::nullopt;
}

// Reads the current directory as a fax page, its pixels as they are.
Status ReadFaxPage(TIFF* tiff, std::uint32_t rows, Resolution resolution, bool inverted,
                   const TiffMessages& messages, const detail::Budget& budget,
                   const PageSink& sink) {
  Page page(resolution, static_cast<int>(rows));
  // Rows are read in order from the top, as a compressed strip has to be decoded. Each scanline
  // fits its Page row because ReadDirectory sends here just one-bit, one-sample images of
  // kPageWidth.
  for (std::uint32_t r = 0; r < rows; ++r) {
    if (budget.OutOfTime()) return budget.TimedOut();
    if (TIFFReadScanline(tiff, page.Row(static_cast<int>(r)), r, 0) < 0) {
      return TiffFailure(Error::kBadDocument,
                         "cannot decode row " + std::to_string(r) + " of a TIFF page", messages);
    }
  }
  // In a page a set bit is black, as in MINISWHITE files. A MINISBLACK file has it the other way
  // round, so F0h becomes 0Fh.
  if (inverted) {
    for (std::uint8_t& byte : page.bits) byte = static_cast<std::uint8_t>(~byte);
  }
  return sink(page);
}

// Reads the current directory, whatever its kind, through libtiff's RGBA reader, a band of rows
// at a time, into grey over a white background, and places it on pages (dithered if a photo).
Status ReadImage(TIFF* tiff, std::uint32_t width, std::uint32_t height, bool photo,
                 const TiffMessages& messages, const RenderOptions& options, detail::Budget& budget,
                 const PageSink& sink) {
  detail::GreyImage image;
  if (Status s = detail::StartGrey(width, height, budget, Dpi(tiff, TIFFTAG_XRESOLUTION),
                                   Dpi(tiff, TIFFTAG_YRESOLUTION), photo, image);
      !s.ok()) {
    return s;
  }
  // libtiff's RGBA calls write their reason here and expect room for 1024 characters.
  char message[1024] = "";
  TIFFRGBAImage rgba;
  if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&rgba, tiff, 0, message)) {
    return {Error::kBadDocument, std::string("a TIFF image that cannot be decoded: ") + message};
  }
  // Frees the reader's buffers on each way out below, timeouts and failed bands included. It is
  // made only after TIFFRGBAImageBegin has succeeded.
  struct Ender {
    TIFFRGBAImage* rgba;
    ~Ender() { TIFFRGBAImageEnd(rgba); }
  } ender{&rgba};
  // libtiff puts the bottom row first unless told otherwise, while the copy below takes raster row
  // 0 as the top of the band.
  rgba.req_orientation = ORIENTATION_TOPLEFT;
  // Aims at no more than about a million pixels at a time, within 1 to 64 rows: a width of 1728
  // gives 64 rows, 100000 gives 10, and 2000000 still gives 1. The width must not be 0, which
  // ReadDirectory has ruled out.
  const std::uint32_t band = std::clamp<std::uint32_t>((1u << 20) / width, 1, 64);
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * band);
  for (std::uint32_t y = 0; y < height; y += band) {
    if (budget.OutOfTime()) return budget.TimedOut();
    // The last band may be shorter: a height of 100 with bands of 64 is read as 64 and 36 rows.
    const std::uint32_t rows = std::min(band, height - y);
    rgba.row_offset = static_cast<int>(y);
    rgba.col_offset = 0;
    if (!TIFFRGBAImageGet(&rgba, raster.data(), width, rows)) {
      return TiffFailure(Error::kBadDocument,
                         "cannot decode rows " + std::to_string(y) + " and on of a TIFF image",
                         messages);
    }
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t* pixels = raster.data() + static_cast<std::size_t>(r) * width;
      std::uint8_t* grey = image.grey.data() + static_cast<std::size_t>(y + r) * width;
      for (std::uint32_t x = 0; x < width; ++x) {
        // Colours come premultiplied by their alpha: over white, each gains what alpha lacks.
        const std::uint32_t p = pixels[x];
        // An opaque pixel gains 0 and a fully transparent one 255, which makes it white. At alpha
        // 128 a red of 64 becomes 64 + 127 = 191. The cap at 255 covers colours larger than their
        // alpha.
        const unsigned clear = 255 - TIFFGetA(p);
        const auto over_white = [clear](unsigned c) { return std::min(255u, c + clear); };
        grey[x] = detail::Luminance(over_white(TIFFGetR(p)), over_white(TIFFGetG(p)),
                                    over_white(TIFFGetB(p)));
      }
    }
  }
  return detail::PlaceGreyOnPages(image, options, sink);
}

// The buffers libtiff makes for a directory are sized by its tags: a strip's rows of samples, or
// a tile. Those beyond what an image of its size needs are refused before any is read: at most
// kMaxTiffSamples samples a pixel, and tiles at most twice the image's side (a tile's padding)
// or kTiffTileSide.
constexpr std::uint16_t kMaxTiffSamples = 8;
constexpr std::uint32_t kTiffTileSide = 1024;

// Looks at tags alone, so ReadDirectory can call it before libtiff makes any pixel buffer.
Status CheckBuffers(TIFF* tiff, std::uint32_t width, std::uint32_t height, std::uint16_t samples) {
  if (samples == 0 || samples > kMaxTiffSamples) {
    return BadDocument("a TIFF image of " + std::to_string(samples) +
                       " samples a pixel is not one this reader knows");
  }
  // The limits are worked out in 64 bits because twice a large width would wrap in 32. An image
  // 100 wide may have tiles up to 1024 wide, one 3000 wide up to 6000.
  std::uint32_t tile_width = 0, tile_length = 0;
  if (TIFFIsTiled(tiff) && TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width) &&
      TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length) &&
      (tile_width > std::max(2 * std::uint64_t{width}, std::uint64_t{kTiffTileSide}) ||
       tile_length > std::max(2 * std::uint64_t{height}, std::uint64_t{kTiffTileSide}))) {
    return {Error::kTooLarge, "a TIFF image of " + std::to_string(width) + " x " +
                                  std::to_string(height) + " pixels claims tiles of " +
                                  std::to_string(tile_width) + " x " + std::to_string(tile_length)};
  }
  return Status::Ok();
}

// Chooses between two routes: a fax page is copied bit for bit, and anything else goes through
// ReadImage to be placed on pages.
Status ReadDirectory(TIFF* tiff, const RenderOptions& options, const TiffMessages& messages,
                     detail::Budget& budget, const PageSink& sink) {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t bits = 1;
  std::uint16_t samples = 1;
  std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
    return TiffFailure(Error::kBadDocument, "a TIFF image has no size", messages);
  }
  // These two have defaults of 1 in TIFF, which libtiff fills in when the tag is missing.
  // Photometric has none, so there the MINISWHITE set above stands.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  if (Status s = CheckBuffers(tiff, width, height, samples); !s.ok()) return s;
  const bool bilevel =
      bits == 1 && samples == 1 &&
      (photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK);
  // Tiled images are kept out because libtiff's scanline reader does not handle them.
  if (width == kPageWidth && bilevel && !TIFFIsTiled(tiff)) {
    if (const auto resolution = FaxResolution(tiff)) {
      // The pixels are claimed before ReadFaxPage allocates a page of the height the file states.
      if (Status s = budget.Claim(width, height); !s.ok()) return s;
      return ReadFaxPage(tiff, height, *resolution, photometric == PHOTOMETRIC_MINISBLACK, messages,
                         budget, sink);
    }
  }
  // A palette image counts as a photo above 4 bits, other kinds from 8 bits a sample: a 16-colour
  // palette or 4-bit grey image does not, an 8-bit one of either kind does.
  const bool photo = photometric == PHOTOMETRIC_PALETTE ? bits > 4 : bits >= 8;
  return ReadImage(tiff, width, height, photo, messages, options, budget, sink);
}

Status ReadDirectories(TIFF* tiff, const RenderOptions& options, const TiffMessages& messages,
                       detail::Budget& budget, const PageSink& sink) {
  // Checked before the first page reaches the sink, so a file with too many directories delivers
  // nothing.
  if (TIFFNumberOfDirectories(tiff) > options.max_pages) {
    return {Error::kTooLarge,
            "the TIFF has more than " + std::to_string(options.max_pages) + " pages"};
  }
  std::uint32_t pages = 0;
  // Opening the file has already read the first directory, so the body runs before
  // TIFFReadDirectory is asked for the next.
  do {
    ++pages;
    if (Status status = ReadDirectory(tiff, options, messages, budget, sink); !status.ok()) {
      return status;
    }
  } while (TIFFReadDirectory(tiff));
  // TIFFReadDirectory returns 0 both at the end of the chain and at a directory it cannot read;
  // the recorded error tells them apart. The pages before it have already gone to the sink by
  // then.
  if (!messages.error.empty()) {
    return TiffFailure(Error::kBadDocument,
                       "the TIFF breaks off after page " + std::to_string(pages), messages);
  }
  return Status::Ok();
}

}  // namespace

// Never returns null: if the file cannot be created, the first Add or Finish says so.
std::unique_ptr<PageWriter> OpenTiffWriter(const std::filesystem::path& path,
                                           Compression compression, const PageFileInfo& info) {
  return std::make_unique<TiffWriter>(path, compression, info);
}

// Starts a fresh pixel budget for this one file, whereas the overloads in detail draw on the
// budget their caller passes.
Status ReadTiff(const std::filesystem::path& path, const RenderOptions& options,
                const PageSink& sink) {
  detail::Budget budget(options.max_image_pixels);
  return detail::ReadTiff(path, options, budget, sink);
}

// Follows the chain of directories without decoding pixels, so a page that is counted may still
// fail to read.
std::optional<std::uint32_t> CountTiffPages(const std::filesystem::path& path) {
  TiffMessages messages;
  const TiffHandle tiff = OpenTiffFile(path, "r", messages);
  if (!tiff) return std::nullopt;
  return TIFFNumberOfDirectories(tiff.get());
}

namespace detail {

Status ReadTiff(std::span<const std::byte> bytes, const RenderOptions& options, Budget& budget,
                const PageSink& sink) {
  // The order of these locals matters: they are destroyed in reverse, so the TIFF closes while the
  // messages and the memory it points to still exist.
  TiffMessages messages;
  MemoryTiff memory{bytes};
  const TiffHandle tiff = OpenTiffMemory(memory, messages);
  if (!tiff) return TiffFailure(Error::kBadDocument, "the bytes are no readable TIFF", messages);
  return ReadDirectories(tiff.get(), options, messages, budget, sink);
}

Status ReadTiff(const std::filesystem::path& path, const RenderOptions& options, Budget& budget,
                const PageSink& sink) {
  TiffMessages messages;
  const TiffHandle tiff = OpenTiffFile(path, "r", messages);
  if (!tiff)
    return TiffFailure(Error::kBadDocument, "cannot read " + path.string() + " as TIFF", messages);
  return ReadDirectories(tiff.get(), options, messages, budget, sink);
}

}  // namespace detail
}  // namespace casfax::fax
