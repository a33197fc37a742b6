// libFuzzer target for the PCX and DCX readers: every input is either decoded into pages or
// refused with an error; no read may leave the input and no write the image.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fax/documents.h"
#include "fax/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace casfax::fax;
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  constexpr std::uint64_t kMaxPixels = 4u << 20;  // small images keep each run fast
  detail::Bitmap image;
  detail::Budget budget(kMaxPixels);
  if (detail::DecodePcx(bytes, budget, image).ok()) {
    if (image.bits.size() != static_cast<std::size_t>(image.stride()) * image.height) {
      __builtin_trap();
    }
  }
  RenderOptions options;
  options.max_image_pixels = kMaxPixels;
  options.max_pages = 8;
  const auto ignore = [](const Page& page) {
    if (page.bits.size() != static_cast<std::size_t>(page.rows) * kRowBytes) __builtin_trap();
    return Status::Ok();
  };
  detail::Budget dcx_budget(options);
  (void)detail::RenderDcx(bytes, options, dcx_budget, ignore);
  return 0;
}
