/*
 * Renders dense text pages into a fax TIFF, reads such files back as pages, and drives a T.38 call
 * between two endpoints. SetUpFaxEnd hands the address of a T38FaxEnd to the T.30 engine, PhaseE
 * fills it when the engine reports phase E, and RunT38Fax polls it to know when to stop. Both ends
 * must therefore be set up before the loop runs, with the same T38FaxEnd objects, and those must
 * outlive the engines' use of them.
 */
#include "support/t38_fax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

namespace casfax::testing {
namespace {

constexpr int kModems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;

// The larger of the sent and received counts is taken, so one handler serves both the calling and
// the answering end.
void PhaseE(t30_state_t* t30, void* user_data, int completion) {
  auto& end = *static_cast<T38FaxEnd*>(user_data);
  t30_stats_t stats{};
  t30_get_transfer_statistics(t30, &stats);
  end.finished = true;
  end.completion = completion;
  end.pages = std::max(stats.pages_tx, stats.pages_rx);
}

}  // namespace

void WriteTextFax(const std::string& path, int pages) {
  std::string text;
  for (int page = 0; page < pages; ++page) {
    if (page > 0) text += '\f';
    for (int line = 0; line < 64; ++line) {
      std::string row;
      for (int word = 0; row.size() < 72; ++word) {
        row += std::to_string((page * 7919 + line * 104729 + word * 31) % 100000) + ' ';
      }
      row.resize(80, '#');
      text += row + '\n';
    }
  }
  const std::unique_ptr<fax::PageWriter> writer = fax::OpenTiffWriter(path);
  const fax::Status rendered =
      fax::RenderDocument(std::as_bytes(std::span(text.data(), text.size())), fax::RenderOptions{},
                          [&](const fax::Page& page) { return writer->Add(page); });
  ASSERT_TRUE(rendered.ok()) << rendered.message;
  ASSERT_TRUE(writer->Finish().ok());
  ASSERT_EQ(writer->pages(), static_cast<std::uint32_t>(pages));
}

std::vector<fax::Page> ReadFaxPages(const std::filesystem::path& path) {
  std::vector<fax::Page> pages;
  // A call that stored nothing may leave no file, which counts as zero pages and not as a failure.
  if (!std::filesystem::exists(path)) return pages;
  const fax::Status read = fax::ReadTiff(path, fax::RenderOptions{}, [&](const fax::Page& page) {
    pages.push_back(page);
    return fax::Status::Ok();
  });
  EXPECT_TRUE(read.ok()) << read.message;
  return pages;
}

void SetUpFaxEnd(t30_state_t* t30, bool sending, const std::string& file, bool ecm,
                 T38FaxEnd& end) {
  t30_set_tx_ident(t30, sending ? "+1 555 0100" : "+1 555 0199");
  t30_set_ecm_capability(t30, ecm ? 1 : 0);
  t30_set_supported_modems(t30, kModems);
  t30_set_supported_compressions(t30, T30_SUPPORT_T4_1D_COMPRESSION |
                                          T30_SUPPORT_T4_2D_COMPRESSION |
                                          T30_SUPPORT_T6_COMPRESSION);
  t30_set_supported_resolutions(t30, T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                                         T30_SUPPORT_R8_RESOLUTION);
  t30_set_supported_image_sizes(
      t30, T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_A4_LENGTH | T30_SUPPORT_UNLIMITED_LENGTH);
  if (sending) {
    t30_set_tx_file(t30, file.c_str(), -1, -1);
  } else {
    t30_set_rx_file(t30, file.c_str(), -1);
  }
  t30_set_phase_e_handler(t30, PhaseE, &end);
}

bool RunT38Fax(line::sip::T38Endpoint& a, const T38FaxEnd& a_end, line::sip::T38Endpoint& b,
               const T38FaxEnd& b_end, int max_ticks, const std::function<void()>& between) {
  // The flags change behind the const references, through PhaseE. They are tested between rounds,
  // so `between` runs twice in a round, even in the last one.
  for (int tick = 0; tick < max_ticks && !(a_end.finished && b_end.finished); ++tick) {
    a.Tick();
    if (between) between();
    b.Tick();
    if (between) between();
  }
  return a_end.finished && b_end.finished;
}

}  // namespace casfax::testing
