// vs-hylafax-fill: queues many faxes in a casfax spool from one process, so that the benchmark
// against HylaFAX can set up 10,000 queued faxes in seconds instead of starting 10,000 tools.
// It makes the same request `casfax send FILE --to NUMBER --at WHEN` makes (FAXSENDONEFILE),
// without a flush to disk after each one; only the setup uses it, never a measured command.
//
//   vs-hylafax-fill SPOOL FILE NUMBER COUNT "YYYY-MM-DD HH:MM"
#include <charconv>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "casfax.h"
#include "casfax_manager.h"
#include "tools/casfax/formats.h"

namespace {

int Fill(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: vs-hylafax-fill SPOOL FILE NUMBER COUNT \"YYYY-MM-DD HH:MM\"\n";
    return 2;
  }
  const std::string_view count_text = argv[4];
  int count = 0;
  const auto [end, error] =
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  if (error != std::errc{} || end != count_text.data() + count_text.size() || count < 0 ||
      count > 30000) {
    std::cerr << "vs-hylafax-fill: COUNT must be a number from 0 to 30000\n";
    return 2;
  }
  const std::string file = std::filesystem::absolute(argv[2]).string();
  if (!std::filesystem::is_regular_file(file) || file.size() > 79) {
    std::cerr << "vs-hylafax-fill: " << file << " is not a readable file of a short path\n";
    return 2;
  }
  const casfax::tool::Schedule at = casfax::tool::ParseSchedule(argv[5]);

  casfax::manager::Options options;
  options.spool = argv[1];
  options.flush = false;
  casfax::manager::EmbeddedManager manager(std::move(options));
  for (int i = 0; i < count; ++i) {
    casfax::FAXSETRES(1);
    casfax::FAXSETEVENT(at.date, at.time);
    casfax::FAXSETCVRPGE(0);
    casfax::FAXSETSIZE(0);
    const casfax::SHORT handle = casfax::FAXSENDONEFILE(file, argv[3]);
    if (handle < 0) {
      std::cerr << "vs-hylafax-fill: fax " << i + 1 << " of " << count
                << " failed: " << casfax::tool::DescribeFailure(handle) << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Fill(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "vs-hylafax-fill: " << error.what() << "\n";
    return 1;
  }
}
