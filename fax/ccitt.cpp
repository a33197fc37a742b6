// CCITT coding of fax pages -- T.4 (Group 3) in one or two dimensions and T.6 (Group 4) -- written
// for speed: each row's changing elements are found a 64-bit word at a time and listed once, the
// two-dimensional coding walks the lists of the row and the row above, and codes go out through a
// 64-bit bit buffer. A row costs about its number of changes, and a fax page's rows have few.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fax/internal.h"

namespace casfax::fax::detail {
namespace {

struct Code {
  std::uint16_t bits;
  std::uint8_t length;
};

// T.4's run-length codes: terminating codes for runs of 0 to 63, make-up codes for 64 to 1728.
constexpr Code kWhiteTerminating[64] = {
    {0x35, 8}, {0x7, 6},  {0x7, 4},  {0x8, 4},  {0xB, 4},  {0xC, 4},  {0xE, 4},  {0xF, 4},
    {0x13, 5}, {0x14, 5}, {0x7, 5},  {0x8, 5},  {0x8, 6},  {0x3, 6},  {0x34, 6}, {0x35, 6},
    {0x2A, 6}, {0x2B, 6}, {0x27, 7}, {0xC, 7},  {0x8, 7},  {0x17, 7}, {0x3, 7},  {0x4, 7},
    {0x28, 7}, {0x2B, 7}, {0x13, 7}, {0x24, 7}, {0x18, 7}, {0x2, 8},  {0x3, 8},  {0x1A, 8},
    {0x1B, 8}, {0x12, 8}, {0x13, 8}, {0x14, 8}, {0x15, 8}, {0x16, 8}, {0x17, 8}, {0x28, 8},
    {0x29, 8}, {0x2A, 8}, {0x2B, 8}, {0x2C, 8}, {0x2D, 8}, {0x4, 8},  {0x5, 8},  {0xA, 8},
    {0xB, 8},  {0x52, 8}, {0x53, 8}, {0x54, 8}, {0x55, 8}, {0x24, 8}, {0x25, 8}, {0x58, 8},
    {0x59, 8}, {0x5A, 8}, {0x5B, 8}, {0x4A, 8}, {0x4B, 8}, {0x32, 8}, {0x33, 8}, {0x34, 8},
};
constexpr Code kWhiteMakeup[27] = {
    // 64, 128, ... 1728
    {0x1B, 5}, {0x12, 5}, {0x17, 6}, {0x37, 7}, {0x36, 8}, {0x37, 8}, {0x64, 8},
    {0x65, 8}, {0x68, 8}, {0x67, 8}, {0xCC, 9}, {0xCD, 9}, {0xD2, 9}, {0xD3, 9},
    {0xD4, 9}, {0xD5, 9}, {0xD6, 9}, {0xD7, 9}, {0xD8, 9}, {0xD9, 9}, {0xDA, 9},
    {0xDB, 9}, {0x98, 9}, {0x99, 9}, {0x9A, 9}, {0x18, 6}, {0x9B, 9},
};
constexpr Code kBlackTerminating[64] = {
    {0x37, 10}, {0x2, 3},   {0x3, 2},   {0x2, 2},   {0x3, 3},   {0x3, 4},   {0x2, 4},   {0x3, 5},
    {0x5, 6},   {0x4, 6},   {0x4, 7},   {0x5, 7},   {0x7, 7},   {0x4, 8},   {0x7, 8},   {0x18, 9},
    {0x17, 10}, {0x18, 10}, {0x8, 10},  {0x67, 11}, {0x68, 11}, {0x6C, 11}, {0x37, 11}, {0x28, 11},
    {0x17, 11}, {0x18, 11}, {0xCA, 12}, {0xCB, 12}, {0xCC, 12}, {0xCD, 12}, {0x68, 12}, {0x69, 12},
    {0x6A, 12}, {0x6B, 12}, {0xD2, 12}, {0xD3, 12}, {0xD4, 12}, {0xD5, 12}, {0xD6, 12}, {0xD7, 12},
    {0x6C, 12}, {0x6D, 12}, {0xDA, 12}, {0xDB, 12}, {0x54, 12}, {0x55, 12}, {0x56, 12}, {0x57, 12},
    {0x64, 12}, {0x65, 12}, {0x52, 12}, {0x53, 12}, {0x24, 12}, {0x37, 12}, {0x38, 12}, {0x27, 12},
    {0x28, 12}, {0x58, 12}, {0x59, 12}, {0x2B, 12}, {0x2C, 12}, {0x5A, 12}, {0x66, 12}, {0x67, 12},
};
constexpr Code kBlackMakeup[27] = {
    // 64, 128, ... 1728
    {0xF, 10},  {0xC8, 12}, {0xC9, 12}, {0x5B, 12}, {0x33, 12}, {0x34, 12}, {0x35, 12},
    {0x6C, 13}, {0x6D, 13}, {0x4A, 13}, {0x4B, 13}, {0x4C, 13}, {0x4D, 13}, {0x72, 13},
    {0x73, 13}, {0x74, 13}, {0x75, 13}, {0x76, 13}, {0x77, 13}, {0x52, 13}, {0x53, 13},
    {0x54, 13}, {0x55, 13}, {0x5A, 13}, {0x5B, 13}, {0x64, 13}, {0x65, 13},
};

// T.4's two-dimensional mode codes; vertical ones are indexed by b1 - a1 + 3.
constexpr Code kPass = {0x1, 4};
constexpr Code kHorizontal = {0x1, 3};
constexpr Code kVertical[7] = {{0x3, 7}, {0x3, 6}, {0x3, 3}, {0x1, 1},
                               {0x2, 3}, {0x2, 6}, {0x2, 7}};

// Codes go into `out` through a 64-bit buffer; each row first makes sure of room for its worst
// case, so writing a code needs no check.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::byte>& out) : out_(out) {}
  void Reserve(std::size_t bytes) {
    if (out_.size() - used_ < bytes) out_.resize(std::max(2 * out_.size(), used_ + bytes));
  }
  void Put(Code code) {
    buffer_ = buffer_ << code.length | code.bits;
    count_ += code.length;
    if (count_ >= 32) {
      count_ -= 32;
      const auto word = static_cast<std::uint32_t>(buffer_ >> count_);
      std::byte* at = out_.data() + used_;
      at[0] = std::byte(word >> 24);
      at[1] = std::byte(word >> 16);
      at[2] = std::byte(word >> 8);
      at[3] = std::byte(word);
      used_ += 4;
    }
  }
  // The tables are chosen as pointers: indexing the array a conditional expression yields is
  // miscompiled by g++ 12 with -fsanitize=undefined.
  void Run(int length, bool black) {
    const Code* makeup = black ? kBlackMakeup : kWhiteMakeup;
    const Code* terminating = black ? kBlackTerminating : kWhiteTerminating;
    if (length >= 64) Put(makeup[length / 64 - 1]);
    Put(terminating[length % 64]);
  }
  // Zero bits up to `bits` past a byte boundary.
  void AlignTo(int bits) {
    const int pad = (bits - count_ % 8 + 8) % 8;
    if (pad > 0) Put({0, static_cast<std::uint8_t>(pad)});
  }
  void Finish() {
    Reserve(8);
    for (; count_ >= 8; count_ -= 8) out_[used_++] = std::byte(buffer_ >> (count_ - 8));
    if (count_ > 0) out_[used_++] = std::byte(buffer_ << (8 - count_));
    count_ = 0;
    out_.resize(used_);
  }

 private:
  std::vector<std::byte>& out_;
  std::size_t used_ = 0;
  std::uint64_t buffer_ = 0;
  int count_ = 0;  // bits in buffer_ not yet written, at its low end
};

constexpr int kRowWords = kPageWidth / 64;
static_assert(kPageWidth % 64 == 0);

// A row's changing elements: the pixels whose colour differs from the one before (the first
// pixel's from white), in order, so those at even indices turn black and those at odd ones
// white. Three copies of kPageWidth follow the last, so lookups a little past it need no check.
struct Changes {
  std::array<int, kPageWidth + 3> at;
  int count;
};

void FindChanges(const std::uint8_t* row, Changes& changes) {
  int count = 0;
  std::uint64_t previous = 0;  // the pixel before the word, at bit 0
  for (int w = 0; w < kRowWords; ++w) {
    std::uint64_t word;
    std::memcpy(&word, row + w * 8, 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    std::uint64_t differs = word ^ (word >> 1 | previous << 63);
    previous = word & 1;
    while (differs != 0) {
      const int bit = std::countl_zero(differs);
      changes.at[count++] = w * 64 + bit;
      differs &= ~(std::uint64_t{1} << 63 >> bit);
    }
  }
  changes.count = count;
  changes.at[count] = changes.at[count + 1] = changes.at[count + 2] = kPageWidth;
}

// The longest a row's code can be: 1728 changes coded in the horizontal mode, two runs of at
// most 25 bits and a 3-bit mode code for each pair, is under 6 KB.
constexpr std::size_t kMaxRowBytes = 6 * 1024;

// One row coded against the row above it (`reference`), as T.6 codes every row. a0 starts as the
// imaginary white pixel before the row; a1 and b1 are the first changes right of a0 (b1 of the
// colour opposite a0's), a2 and b2 the changes after them.
void CodeRow(BitWriter& out, const Changes& row, const Changes& reference) {
  out.Reserve(kMaxRowBytes);
  int a0 = -1;
  bool black = false;  // a0's colour
  int i = 0;           // index of a1 in row
  int j = 0;           // index of the first change right of a0 in reference
  for (;;) {
    const int a1 = row.at[i];
    while (reference.at[j] <= a0) ++j;
    // Changes at even indices turn black; b1 must turn to the colour opposite a0's.
    const int b = j + ((j & 1) != (black ? 1 : 0) ? 1 : 0);
    const int b1 = reference.at[b];
    const int b2 = reference.at[b + 1];
    if (b2 < a1) {
      out.Put(kPass);
      a0 = b2;
    } else if (const int d = b1 - a1; d >= -3 && d <= 3) {
      out.Put(kVertical[d + 3]);
      a0 = a1;
      black = !black;
      ++i;
    } else {
      const int a2 = row.at[i + 1];
      out.Put(kHorizontal);
      out.Run(a1 - std::max(a0, 0), black);
      out.Run(a2 - a1, !black);
      a0 = a2;
      i += 2;
    }
    if (a0 >= kPageWidth) return;
  }
}

// One row coded in one dimension: its runs, white first (of length 0 if it starts black).
void CodeRunsOfRow(BitWriter& out, const Changes& row) {
  out.Reserve(kMaxRowBytes);
  int position = 0;
  bool black = false;
  for (int i = 0; i <= row.count; ++i) {
    out.Run(row.at[i] - position, black);
    position = row.at[i];
    black = !black;
  }
}

// The rows of a page as changes, each row's given to `code` with the row above's (white above
// the first).
template <typename Code>
void ForEachRow(const Page& page, Code code) {
  auto buffers = std::make_unique<std::array<Changes, 2>>();
  Changes* reference = &(*buffers)[0];
  Changes* row = &(*buffers)[1];
  reference->count = 0;
  reference->at.fill(kPageWidth);
  for (int r = 0; r < page.rows; ++r) {
    FindChanges(page.Row(r), *row);
    code(r, *row, *reference);
    std::swap(row, reference);
  }
}

constexpr Code kEndOfLine = {0x1, 12};

}  // namespace

Status EncodeG3(const Page& page, bool two_dimensional, std::vector<std::byte>& coded) {
  if (Status bad = CheckPage(page); !bad.ok()) return bad;
  BitWriter out(coded);
  // In two dimensions every K-th row is coded in one, K = 4 at fine resolution and 2 at standard,
  // so that a row damaged on the line spoils at most K rows.
  const int k = page.resolution == Resolution::kFine ? 4 : 2;
  ForEachRow(page, [&](int r, const Changes& row, const Changes& reference) {
    out.Reserve(4);
    out.AlignTo(4);  // fill bits: each EOL ends on a byte boundary
    out.Put(kEndOfLine);
    const bool one_dimensional = !two_dimensional || r % k == 0;
    if (two_dimensional) out.Put({static_cast<std::uint16_t>(one_dimensional ? 1 : 0), 1});
    if (one_dimensional) {
      CodeRunsOfRow(out, row);
    } else {
      CodeRow(out, row, reference);
    }
  });
  out.Finish();
  return Status::Ok();
}

Status EncodeG4(const Page& page, std::vector<std::byte>& coded) {
  if (Status bad = CheckPage(page); !bad.ok()) return bad;
  BitWriter out(coded);
  ForEachRow(page, [&](int, const Changes& row, const Changes& reference) {
    CodeRow(out, row, reference);
  });
  out.Put(kEndOfLine);  // end of facsimile block: two EOLs
  out.Put(kEndOfLine);
  out.Finish();
  return Status::Ok();
}

}  // namespace casfax::fax::detail
