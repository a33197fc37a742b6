// The catalogue: the index of the three queues as one file, so a process that starts reads one
// file instead of every control file. It names the state generation and the place in the journal
// it is current to; a process that reads it brings it up to date by the journal (rereading only
// the control files changed since), or reads the folders whole when it cannot.
//
// It is a hint, never a record: one that is missing, damaged, or current to a generation the
// journal no longer reaches back to is ignored. The journal is not synced, so it is trusted only
// within the boot that wrote it; across a restart of the machine the catalogue counts only when
// its generation is the state's own. The queue folders' stamps tell a change made by hand
// (files copied in or removed while no manager ran) from none.
#ifndef CASFAX_MANAGERS_EMBEDDED_CATALOGUE_H_
#define CASFAX_MANAGERS_EMBEDDED_CATALOGUE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "managers/embedded/index.h"
#include "managers/embedded/spool.h"

namespace casfax::manager::detail {

// What a catalogue is current to.
struct CatalogueMark {
  std::uint64_t generation = 0;
  Spool::JournalMark journal;
  std::array<char, 36> boot{};  // the boot it was written in (BootId)
  // The queue folders as they were when it was written: a catalogue of the state's own
  // generation is exact only while no hand changed them since.
  Spool::FolderStamps folders{};
};

// The id of the running boot of the machine; all zero when it cannot be read.
std::array<char, 36> BootId();

// The catalogue's bytes for `index`, current to `mark`.
std::vector<std::byte> EncodeCatalogue(const Index& index, const CatalogueMark& mark);
// Fills `index` from a catalogue and returns what it is current to; nullopt (and `index` left
// in no particular state) when the bytes are not a whole catalogue the manager wrote.
std::optional<CatalogueMark> DecodeCatalogue(std::span<const std::byte> bytes, Index& index);

}  // namespace casfax::manager::detail

#endif  // CASFAX_MANAGERS_EMBEDDED_CATALOGUE_H_
