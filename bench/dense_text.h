// Dense text for fax benchmarks: pseudo-random words of 1 to 9 letters filling every line of
// 80-column, 66-line pages, the same text for every run.
#ifndef CASFAX_BENCH_DENSE_TEXT_H_
#define CASFAX_BENCH_DENSE_TEXT_H_

#include <cstdint>
#include <string>

#include "casfax_fax.h"

namespace casfax::bench {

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

#endif  // CASFAX_BENCH_DENSE_TEXT_H_
