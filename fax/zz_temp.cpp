/*
 * Picks the page writer for an output path from its extension.
 */
#include "fax/internal.h"
namespace casfax::fax {
int HeaderRows(Resolution resolution) { return detail::LineRows(resolution, TextLayoutFor(1)); }
std::unique_ptr<PageWriter> OpenWriterFor(const std::filesystem::path& path) {
  // The comparison is case-sensitive: "a.tif" gets a writer, while "a.TIF" or a bare "a" falls
  // through to nullptr.
  const std::string ext = path.extension().string();
  if (ext == ".tif" || ext == ".tiff") return OpenTiffWriter(path);
  if (ext == ".dcx") return OpenDcxWriter(path);
  if (ext == ".pdf") return OpenPdfWriter(path);
  if (ext == ".png") return OpenPngWriter(path);
  return nullptr;
}
}
