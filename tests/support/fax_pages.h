// Fax pages as the tests read and compare them.
#ifndef CASFAX_TESTS_SUPPORT_FAX_PAGES_H_
#define CASFAX_TESTS_SUPPORT_FAX_PAGES_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <vector>

#include "casfax_fax.h"

namespace casfax::testing {

// The pages of a TIFF as decoded; none when there is no file.
std::vector<fax::Page> ReadFaxPages(const std::filesystem::path& path);

// Pages that went through a call are the pages shown before it, pixel for pixel, below the
// header line the call adds.
inline void ExpectSameBelowHeader(const std::vector<fax::Page>& got,
                                  const std::vector<fax::Page>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].rows, expected[i].rows) << "page " << i + 1;
    const auto below =
        static_cast<std::ptrdiff_t>(fax::HeaderRows(expected[i].resolution)) * fax::kRowBytes;
    EXPECT_TRUE(std::equal(expected[i].bits.begin() + below, expected[i].bits.end(),
                           got[i].bits.begin() + below))
        << "page " << i + 1;
  }
}

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_FAX_PAGES_H_
