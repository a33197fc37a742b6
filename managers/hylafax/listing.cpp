/*
 * Cuts a listing into rows and a row into fields without copying: both functions return views into
 * the caller's text, which must outlive them.
 */
#include "managers/hylafax/listing.h"

namespace casfax::manager::hylafax {

Result<std::vector<std::string_view>> SplitRows(std::string_view listing) {
  static constexpr std::string_view kEnd = "\x1e\r\n";
  std::vector<std::string_view> rows;
  while (!listing.empty()) {
    std::size_t end = listing.find(kEnd);
    if (end == std::string_view::npos) {
      return Status{Fault::kProtocol, 0, "a listing that ends in the middle of a row"};
    }
    rows.push_back(listing.substr(0, end));
    listing.remove_prefix(end + kEnd.size());
  }
  return rows;
}

std::vector<std::string_view> SplitFields(std::string_view row) {
  std::vector<std::string_view> fields;
  while (true) {
    std::size_t cut = row.find(kFieldSeparator);
    // At the last field cut is npos and substr takes the whole rest, so an empty row gives one
    // empty field.
    fields.push_back(row.substr(0, cut));
    if (cut == std::string_view::npos) return fields;
    row.remove_prefix(cut + 1);
  }
}

}  // namespace casfax::manager::hylafax
