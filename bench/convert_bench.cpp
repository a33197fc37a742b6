// Hexadecimal text conversions beside std::from_chars and std::to_chars in base 16 on the same
// values: 4096 pseudo-random LONGs spread over every digit count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

#include "casfax.h"

namespace {

// A xorshift generator with a fixed seed, so each call returns the same sequence and all four
// benchmarks work on equal inputs. The seed must not be zero: the three shifts would then yield
// zero forever.
std::vector<casfax::LONG> Values() {
  std::vector<casfax::LONG> values;
  std::uint32_t state = 2463534242u;
  for (int i = 0; i < 4096; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The shift leaves at most 32 - i % 32 significant bits: i = 4 gives up to 28 bits, or 7 hex
    // digits, and i = 31 gives just 0 or 1. Zero is therefore a possible input.
    values.push_back(static_cast<casfax::LONG>(state >> (i % 32)));
  }
  return values;
}

// The texts CVTNUM2HEX writes for Values(): digits left-aligned, blank-padded to 16.
std::vector<std::array<char, 16>> Texts() {
  std::vector<std::array<char, 16>> texts;
  for (const casfax::LONG v : Values()) texts.push_back(casfax::CVTNUM2HEX(v));
  return texts;
}

void HexToNumber(benchmark::State& state) {
  const auto texts = Texts();
  for (auto _ : state) {
    for (const auto& text : texts) {
      // The view spans all 16 characters, so the blank padding is part of the input here as it is
      // for from_chars.
      benchmark::DoNotOptimize(casfax::CVTHEX2NUM(std::string_view(text.data(), text.size())));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(HexToNumber)->Name("casfax/CVTHEX2NUM");

void FromChars(benchmark::State& state) {
  const auto texts = Texts();
  for (auto _ : state) {
    for (const auto& text : texts) {
      std::uint32_t value = 0;
      // Parsing stops at the first blank. A text without a leading digit is an error that leaves
      // value untouched, hence its reset to 0 for each text.
      std::from_chars(text.data(), text.data() + text.size(), value, 16);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}
BENCHMARK(FromChars)->Name("reference/CVTHEX2NUM");

void NumberToHex(benchmark::State& state) {
  const auto values = Values();
  for (auto _ : state) {
    for (const casfax::LONG v : values) benchmark::DoNotOptimize(casfax::CVTNUM2HEX(v));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
  state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(NumberToHex)->Name("casfax/CVTNUM2HEX");

// The same 16-character result: the digits, then blanks.
void ToChars(benchmark::State& state) {
  const auto values = Values();
  for (auto _ : state) {
    for (const casfax::LONG v : values) {
      std::array<char, 16> text;
      // Zero gets no digits here, so its text is all blanks, where to_chars would write "0".
      const auto end = v == 0 ? text.data()
                              : std::to_chars(text.data(), text.data() + text.size(),
                                              static_cast<std::uint32_t>(v), 16)
                                    .ptr;
      // Blanks start where the digits end: 0x1F gives "1f" and 14 blanks.
      std::fill(end, text.data() + text.size(), ' ');
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(ToChars)->Name("reference/CVTNUM2HEX");

}  // namespace
