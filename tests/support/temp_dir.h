// A temporary folder for one test, removed with everything in it when the test ends.
#ifndef CASFAX_TESTS_SUPPORT_TEMP_DIR_H_
#define CASFAX_TESTS_SUPPORT_TEMP_DIR_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace casfax::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name, as a string for the library's text arguments.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A file's whole content; empty when it cannot be read.
inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file's first line, without its line break.
inline std::string FirstLine(const std::filesystem::path& path) {
  std::string text = ReadText(path);
  return text.substr(0, text.find('\n'));
}

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_TEMP_DIR_H_
