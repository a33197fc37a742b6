// What the benchmarks share: a private temporary folder, and dense text for fax pages.
#ifndef CASFAX_BENCH_SUPPORT_H_
#define CASFAX_BENCH_SUPPORT_H_

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "casfax_fax.h"

namespace casfax::bench {

// A fresh folder in the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "casfax-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Pseudo-random words of 1 to 9 letters filling every line of 80-column, 66-line pages, the same
// text for every run.
inline std::string DenseText(int pages) {
  const fax::TextLayout layout = fax::TextLayoutFor(0);
  std::string text;
  std::uint32_t state = 2463534242u;
  for (int line = 0; line < pages * layout.lines_per_page; ++line) {
    std::string row;
    while (true) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      const std::size_t length = 1 + state % 9;
      if (row.size() + length + 1 > static_cast<std::size_t>(layout.columns)) break;
      for (std::size_t i = 0; i < length; ++i) {
        row += static_cast<char>('a' + (state >> (3 * i + 4)) % 26);
      }
      row += ' ';
    }
    text += row;
    text += '\n';
  }
  return text;
}

}  // namespace casfax::bench

#endif  // CASFAX_BENCH_SUPPORT_H_
