// libFuzzer target for the TIFF reader: any bytes are read from memory as a TIFF with small
// limits. Every input must end in pages or a refusal; every page handed on must be whole.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fax/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace casfax::fax;
  RenderOptions options;
  options.max_image_pixels = 4u << 20;
  options.max_pages = 8;
  detail::Budget budget(options);
  (void)detail::ReadTiff(std::span(reinterpret_cast<const std::byte*>(data), size), options, budget,
                         [](const Page& page) {
                           if (!detail::CheckPage(page).ok()) __builtin_trap();
                           return Status::Ok();
                         });
  return 0;
}
