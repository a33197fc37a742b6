// casfax fax pages: bilevel fax page images, the documents they are made from, the files they are
// kept in, and a fax session that carries them between two fax ends.
//
// This component knows nothing of the CAS records or the manager's queues: it turns documents
// (text, PCX, DCX, TIFF, PNG, JPEG, PDF, PostScript) into 1728-pixel-wide fax pages, writes and
// reads them as TIFF Class F, DCX, PDF and PNG, and runs a T.30 session between two fax engines
// joined back to back in memory. Pages stream through a PageSink one at a time, so a long
// document never has to be held whole.
#ifndef CASFAX_FAX_CASFAX_FAX_H_
#define CASFAX_FAX_CASFAX_FAX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace casfax::fax {

// ---------------------------------------------------------------------------------------------
// Errors.

enum class Error : std::uint8_t {
  kNone,
  kUnknownFormat,    // the content is no document this component knows
  kBadDocument,      // a known format, but broken: truncated, inconsistent, unreadable
  kTooLarge,         // more pixels, pages or bytes than a fax may have
  kConverterFailed,  // the outside converter (ghostscript) failed or is missing
  kTimedOut,         // the outside converter ran past its time limit
  kIo,               // a file could not be read or written
};

struct [[nodiscard]] Status {
  Error error = Error::kNone;
  std::string message;  // for people: what is wrong, naming the file or the limit where it can
  bool ok() const { return error == Error::kNone; }
  static Status Ok() { return {}; }
};

// ---------------------------------------------------------------------------------------------
// Pages.

// Every fax page is this many pixels across (215 mm at 8 pixels per mm).
inline constexpr int kPageWidth = 1728;
inline constexpr int kRowBytes = kPageWidth / 8;

// Vertical resolution: standard is 3.85 lines per mm (about 98 per inch), fine 7.7 (about 196).
// Horizontally both are 8 pixels per mm (about 204 per inch).
enum class Resolution : std::uint8_t { kStandard, kFine };
enum class PaperSize : std::uint8_t { kA4, kLetter, kLegal };

// Rows of a full-length page at the resolution: A4 (297 mm), Letter (11 in) or Legal (14 in).
// Every paper is faxed kPageWidth pixels across, the width a fax line carries.
int PageRows(Resolution resolution, PaperSize paper);

// A paper's length in eighths of an inch, as CAS transfer records give page lengths: Letter 88,
// Legal 112, A4 94 (11 6/8 inches, the nearest to its 297 mm). PaperOfEighths is the other way
// round, nullopt for a length that is none of these papers.
int PaperEighths(PaperSize paper);
std::optional<PaperSize> PaperOfEighths(int eighths);

// A bilevel page image: `rows` rows of kPageWidth pixels, each row kRowBytes bytes, pixels
// packed eight to a byte with the leftmost pixel in the most significant bit, 1 = black.
// A page may be shorter or longer than a full-length page (a fax page has no fixed length).
struct Page {
  Resolution resolution = Resolution::kFine;
  int rows = 0;
  std::vector<std::uint8_t> bits;  // rows * kRowBytes bytes

  Page() = default;
  Page(Resolution resolution, int rows);  // all white
  std::uint8_t* Row(int row) { return bits.data() + static_cast<std::size_t>(row) * kRowBytes; }
  const std::uint8_t* Row(int row) const {
    return bits.data() + static_cast<std::size_t>(row) * kRowBytes;
  }
  bool Black(int x, int y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
  void SetBlack(int x, int y) { Row(y)[x >> 3] |= static_cast<std::uint8_t>(0x80 >> (x & 7)); }
  friend bool operator==(const Page&, const Page&) = default;
};

// Receives the pages of a document one at a time, in order. A sink that cannot take a page (a
// full disk, say) returns a failed Status, which stops the producer and is passed back by it.
using PageSink = std::function<Status(const Page&)>;

// ---------------------------------------------------------------------------------------------
// Documents.

enum class Format : std::uint8_t {
  kUnknown,
  kText,
  kPcx,
  kDcx,
  kTiff,
  kPng,
  kJpeg,
  kPdf,
  kPostScript
};

// The format of a document, told by its first bytes (at least the first 1024 should be given when
// the file has them), never by its name: by its signature where the format puts it. Text is what
// is left when no signature matches and the bytes look like text: no NUL, and few bytes below 20h
// other than tab, CR, LF and form feed. A "%PDF-" header after the start (readers accept one
// within the first 1024 bytes) makes binary bytes a PDF; a text that has one is rendered as a PDF
// when ghostscript takes it and laid out as text otherwise.
Format DetectFormat(std::span<const std::byte> head);
std::string_view FormatName(Format format);

// How text is cut into lines and pages. These rules are the only ones: counting the pages of a
// text and rendering it walk the text the same way, so the counts agree by construction.
// - A line wraps after `columns` characters; a tab moves to the next multiple of 8 (at most to
//   the line's end); CR returns to the line's start; LF ends the line.
// - A page ends after `lines_per_page` lines (0: only form feeds end pages) or at a form feed; a
//   form feed that would leave an empty page (at the start, twice in a row, at the end) adds none.
// - An empty text is one (empty) page.
// - Bytes that are not printable (controls other than those above, and bytes 7Fh and up that
//   are not part of valid UTF-8) are shown visibly as one character cell each, never dropped.
struct TextLayout {
  int columns = 80;         // 80 or 132
  int lines_per_inch = 6;   // 6 for 80 columns, 8 for 132
  int lines_per_page = 66;  // 66 for 80 columns, 88 for 132; 0 = form feeds alone
};
// The layout of text size 0 (80 columns) or 1 (132 columns): 66 or 88 lines, an 11-inch page.
TextLayout TextLayoutFor(int text_size);
// The same for a page `page_eighths` eighths of an inch long (at least one line a page).
TextLayout TextLayoutFor(int text_size, int page_eighths);

// Pages the text makes; stops counting once past `limit` and returns limit + 1.
std::uint64_t CountTextPages(std::span<const std::byte> text, const TextLayout& layout,
                             std::uint64_t limit = UINT32_MAX);

// What every document is rendered for.
struct RenderOptions {
  Resolution resolution = Resolution::kFine;
  PaperSize paper = PaperSize::kA4;
  TextLayout text;
  // Refusals: an image whose header claims more pixels than this (before any decoding), a
  // document whose images (TIFF directories, DCX pages) decode into more pixels together than
  // `max_document_pixels` (about a thousand full fine pages), and documents with more pages than
  // `max_pages`.
  std::uint64_t max_image_pixels = 64ull * 1024 * 1024;
  std::uint64_t max_document_pixels = 4ull << 30;
  std::uint32_t max_pages = 65535;
  // The outside converter for PDF and PostScript.
  std::filesystem::path ghostscript = "gs";
  // Wall-clock limit of a document, for ghostscript and the decoders here alike.
  double converter_seconds = 60;
  std::uint64_t converter_memory = 1ull << 30;  // address-space limit in bytes
  // Where the converter works; a private folder is made inside and removed afterwards. Empty:
  // the system's temporary folder.
  std::filesystem::path work_folder;
};

// Renders the document at `path`, whatever its format (told by its content), page by page into
// `sink`. Text follows options.text; images are reduced to black and white (photos by
// dithering) and fitted to the page width; a TIFF of fax pages keeps its pixels as they are. An
// empty document is refused (kBadDocument); one that takes more than options.converter_seconds
// to decode is refused with kTimedOut, as ghostscript is.
Status RenderDocument(const std::filesystem::path& path, const RenderOptions& options,
                      const PageSink& sink);
// The same for a document already in memory (PDF and PostScript go through a private file).
Status RenderDocument(std::span<const std::byte> bytes, const RenderOptions& options,
                      const PageSink& sink);

// A cover page: the logo (a PCX image, at most 1728 x 800 pixels, at the top) and below it the
// cover text, laid out in 80 columns as the text rules above lay out one page (at most 36 lines
// are shown; the text of a CAS cover page is 36 lines of 80 columns).
struct CoverPage {
  std::string text;
  std::vector<std::byte> logo;  // PCX bytes; empty: no logo
};
Status RenderCover(const CoverPage& cover, const RenderOptions& options, const PageSink& sink);

// The text of the header line a sending station prints, from a format: its fields @DATE@
// (2026-12-25), @TIME@ (16:05), @ID@ (the station's ident, the CSID the far end sees), @NAME@
// (its name), @NUMBER@ (its own fax number) and @TO@ (the number dialled) are replaced, all else
// kept as it is. The fax end adds "  page N of M" after it.
struct HeaderFields {
  std::int64_t time = 0;  // when the call was dialled, local seconds since 1970
  std::string id, name, number, to;
};
inline constexpr std::string_view kDefaultHeader = "@DATE@ @TIME@  @ID@";
std::string HeaderText(std::string_view format, const HeaderFields& fields);

// The header line a fax end prints across the top of each page it sends: `text` in the
// monospaced font, drawn over the page's top rows (white behind it).
void StampHeader(Page& page, std::string_view text);
// The rows at the top of a page that StampHeader covers.
int HeaderRows(Resolution resolution);

// ---------------------------------------------------------------------------------------------
// Files of pages.

enum class Compression : std::uint8_t { kG3OneD, kG3TwoD, kG4 };

// What a file of pages tells of itself where its format has room for it; empty fields are left
// out. A TIFF carries them in every page's tags, a PDF in its document information, a PNG in its
// text chunks.
struct PageFileInfo {
  std::string title;      // TIFF DocumentName, PDF /Title, PNG Title
  std::string sender;     // who sent the pages, its ident (and name): TIFF ImageDescription,
                          // which fax software shows as the sender; PDF /Author, PNG Author
  std::int64_t time = 0;  // when, local seconds since 1970 (0: untold): TIFF DateTime, PDF
                          // /CreationDate, PNG Creation Time
};

// Writes pages, one at a time, into one file. Finish completes the file; a writer destroyed
// without Finish removes what it wrote.
class PageWriter {
 public:
  virtual ~PageWriter() = default;
  virtual Status Add(const Page& page) = 0;
  virtual Status Finish() = 0;
  // Pages added so far.
  virtual std::uint32_t pages() const = 0;
};

// TIFF Class F (CCITT G3 1-D, G3 2-D or G4, one page per directory, the tags fax software reads).
std::unique_ptr<PageWriter> OpenTiffWriter(const std::filesystem::path& path,
                                           Compression compression = Compression::kG4,
                                           const PageFileInfo& info = {});
// DCX: a PCX image per page.
std::unique_ptr<PageWriter> OpenDcxWriter(const std::filesystem::path& path);
// PDF: each page a CCITT G4 image on a page of exactly A4, Letter or Legal size: the paper whose
// length the fax page has (within 2 %), else the shortest it fits on, Legal for longer ones. The
// fax page is scaled to the paper's width (or, when longer, its length), at the top, centred.
std::unique_ptr<PageWriter> OpenPdfWriter(const std::filesystem::path& path,
                                          const PageFileInfo& info = {});
// PNG: one file per page, named from `path` with the page number before the extension
// ("out.png" gives "out-1.png", "out-2.png", ...). Pixels are square (8 a millimetre both ways,
// rows repeated to make them), so that any viewer shows the page unsquashed; `fax_grid` keeps
// the page's own rows instead (204 x 98 or 204 x 196 dpi, in the file's pHYs).
std::unique_ptr<PageWriter> OpenPngWriter(const std::filesystem::path& path,
                                          const PageFileInfo& info = {}, bool fax_grid = false);
// The writer the extension of `path` names (.tif/.tiff, .dcx, .pdf, .png); nullptr for others.
std::unique_ptr<PageWriter> OpenWriterFor(const std::filesystem::path& path,
                                          const PageFileInfo& info = {});

// Reads a TIFF of fax pages (any compression libtiff reads, any bilevel or grey image, fitted as
// RenderDocument fits it) page by page.
Status ReadTiff(const std::filesystem::path& path, const RenderOptions& options,
                const PageSink& sink);
// Pages in a TIFF file, from its directories alone; nullopt when it is not a readable TIFF.
std::optional<std::uint32_t> CountTiffPages(const std::filesystem::path& path);
// Writes a DCX file `dcx` of the pages of the TIFF file `tiff`, page for page; a DCX left
// unfinished by a failure is removed.
Status MakeDcx(const std::filesystem::path& tiff, const std::filesystem::path& dcx);

// ---------------------------------------------------------------------------------------------
// A fax session: two fax ends joined back to back in memory, carrying a real T.30 call over
// a transport between them (simulated audio today). Time in a session is the call time exchanged
// (8000 samples a second), the time the same call takes on a real line; it costs far less time
// to compute.

// How the simulated line fails, if it does. The completion codes each gives (calling end / far
// end) are those of the T.30 engine, listed here as the manager sees them:
// - kNoAnswer: the far end never picks up; the calling end hears silence until its T0 timer
//   expires after 60 s of call time: 2 ("T0 expired") / 0, answered false.
// - kHangUpAfterPage: the line goes silent both ways the moment the far end has kept page
//   `fault_page`, before it can confirm it: 21 ("no response after sending a page") / 48, or 0
//   when that was the last page in error correction mode. The far end keeps exactly fault_page
//   pages; the calling end counts one fewer, the confirmation of the last one being lost.
//   A fault_page of 0 cuts the line as soon as the far end has answered, while the ends train:
//   20 ("no response to DCS or TCF") / 48. A fault_page past the last page leaves the call clean.
// - kRefuseResolution: the far end offers only the other vertical resolution than the
//   document's first page: 11 ("far end cannot receive at the resolution") / 35, no page sent.
//   Every fax end must take standard resolution, so a standard document is refused the only way
//   the protocol leaves: the far end answers but offers no reception, 9 ("far end is not able to
//   receive") / 35.
enum class LineFault : std::uint8_t {
  kNone,
  kNoAnswer,
  kHangUpAfterPage,
  kRefuseResolution,
};

struct SessionOptions {
  std::filesystem::path send_file;  // TIFF-F: the pages the calling end sends
  // TIFF-F: the pages the far end kept, as it decoded them. Whatever was there before is removed
  // when the call starts, so after a call in which the far end kept no page it may be absent.
  std::filesystem::path receive_file;
  std::string caller_ident;    // TSI, at most 20 characters (longer is cut)
  std::string answerer_ident;  // CSI, at most 20 characters (longer is cut)
  bool ecm = true;             // both ends offer error correction mode
  LineFault fault = LineFault::kNone;
  std::uint32_t fault_page = 0;  // for kHangUpAfterPage, counted from 1
  // Checked between blocks of audio: a session asked to stop ends at once with stopped = true.
  const std::atomic<bool>* stop = nullptr;
};

// What one call came to. Every time is call time in seconds from dialling, to the 20 ms block.
struct SessionResult {
  bool stopped = false;  // ended by *options.stop; the ends then report 49 ("call dropped")
  // The calling end's T.30 completion code (0 = success) and its text. A send_file libtiff
  // cannot open, or one that is also the receive_file, is refused before dialling with 41
  // ("TIFF/F file cannot be opened"), nothing else set.
  int completion = 0;
  std::string completion_text;
  int far_completion = 0;            // the far end's code; 0 when it never picked up
  bool answered = false;             // the far end picked up and identified itself (DIS)
  std::string far_ident;             // the ident the far end gave (CSI)
  double connect_seconds = 0;        // when the far end identified itself
  std::vector<double> page_seconds;  // when each page the calling end counts was confirmed
  std::uint32_t pages_sent = 0;      // pages the calling end counts: page_seconds.size()
  std::uint32_t pages_received = 0;  // pages the far end kept (in receive_file)
  double duration_seconds = 0;       // when the calling end hung up (or the session stopped)
  int bit_rate = 0;                  // last rate agreed for pages, bits per second; 0: none
  bool ecm_used = false;             // the pages went in error correction mode
  int bad_rows = 0;                  // rows the far end could not decode, over all pages
  bool ok() const { return !stopped && completion == 0; }
  friend bool operator==(const SessionResult&, const SessionResult&) = default;
};

// Runs one call to its end (or until *options.stop). Deterministic: the same files and options
// give the same result, to the sample. (The far end stamps the received file's DateTime,
// HostComputer and FaxRecvTime tags from the machine; its pages do not depend on them.) A call
// that stalls is ended, so every call ends.
SessionResult RunSession(const SessionOptions& options);

}  // namespace casfax::fax

#endif  // CASFAX_FAX_CASFAX_FAX_H_
