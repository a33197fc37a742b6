// Between the CAS records and the fax pages component: the text layout a transfer record asks
// for, the render options of a task, the CAS error of a document that cannot become pages, and
// how many pages a file makes where it is not rendered (a file transfer, a received DCX).
#ifndef CASFAX_MANAGERS_EMBEDDED_PAGES_H_
#define CASFAX_MANAGERS_EMBEDDED_PAGES_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "casfax_fax.h"
#include "managers/embedded/codec.h"

namespace casfax::manager::detail {

// The text layout of a transfer record: its text size (80 or 132 columns) and page length
// (PageOpt60: 1-7Fh inches with PageOpt5F eighths, FFh form feeds alone, else 11 inches).
fax::TextLayout TextLayoutOf(const FileTransferRecord& layout);
// The paper a transfer record's page length names (fax::PaperOfEighths); `paper` when it names
// none, as the usual 0 (11 inches of text on the manager's own paper) does.
fax::PaperSize PaperOf(const FileTransferRecord& layout, fax::PaperSize paper);

// How a task's documents are rendered: its resolution, the manager's paper and converter (which
// works in a private folder of the system's temporary folder, never in the spool).
fax::RenderOptions RenderOptionsFor(BYTE transfer_type, const Options& options);

// The CAS error of a document that cannot become pages:
//   unknown format                    0280h (no kind of document this manager sends)
//   broken image (PCX, DCX, logo)     0282h bad PCX header
//   broken or truncated document      0283h unexpected end of file
//   too large (pixels, pages, bytes)  0308h not enough memory (as for files over the size limit)
//   converter ran out of time         0287h board timeout
//   converter failed or missing       0283h
//   the pages could not be written    0327h disk full (a full disk or a file-size limit)
SHORT DocumentError(const fax::Status& status, bool image);

// The pages of a file of this type and layout (the record's FileType, TextSize, PageOpt60 and
// PageOpt5F); BadPcxHeader for a PCX or DCX file that is not one, InvalidParameter past 65535.
Result<USHORT> CountPages(const FileTransferRecord& layout, std::span<const std::byte> data);

// The file type a name's extension announces: .pcx, .dcx, anything else text.
BYTE TypeFromName(std::string_view name);

// The extension a spool copy of a file of this type gets.
std::string_view ExtensionOf(BYTE file_type);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_PAGES_H_
