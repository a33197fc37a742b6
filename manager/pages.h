// How many fax pages a file makes: text cut by its text size, page length and form feeds; a PCX
// file one page; a DCX file the pages its header lists. PCX and DCX files are checked on the way.
#ifndef CASFAX_MANAGER_PAGES_H_
#define CASFAX_MANAGER_PAGES_H_

#include <cstddef>
#include <span>
#include <string_view>

#include "manager/codec.h"

namespace casfax::manager::detail {

inline constexpr BYTE kTypeText = 0;
inline constexpr BYTE kTypePcx = 1;
inline constexpr BYTE kTypeDcx = 2;

// The pages of a file of this type and layout (the record's FileType, TextSize, PageOpt60 and
// PageOpt5F); BadPcxHeader for a PCX or DCX file that is not one, InvalidParameter past 65535.
Result<USHORT> CountPages(const FileTransferRecord& layout, std::span<const std::byte> data);

// The file type a name's extension announces: .pcx, .dcx, anything else text.
BYTE TypeFromName(std::string_view name);

// The extension a spool copy of a file of this type gets.
std::string_view ExtensionOf(BYTE file_type);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGER_PAGES_H_
