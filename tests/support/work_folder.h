// A line's work folder for the tests: a plain folder, read and listed directly.
#ifndef CASFAX_TESTS_SUPPORT_WORK_FOLDER_H_
#define CASFAX_TESTS_SUPPORT_WORK_FOLDER_H_

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lines/line.h"

namespace casfax::testing {

class Folder final : public line::WorkFolder {
 public:
  explicit Folder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path Path() const override { return path_; }
  // The caller owns the returned descriptor and must close it; it is -1 when the folder cannot be
  // opened.
  int Duplicate() const override { return ::open(path_.c_str(), O_RDONLY | O_DIRECTORY); }
  std::optional<std::vector<std::byte>> Read(const std::filesystem::path& path) const override {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, while an empty one gives an empty vector. The
    // path is used as passed, not joined to path_.
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto bytes = std::as_bytes(std::span(text));
    return std::vector<std::byte>(bytes.begin(), bytes.end());
  }
  int OpenPages(const std::filesystem::path& path) const override {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  void Remove(const std::filesystem::path& path) override { std::filesystem::remove(path); }
  std::vector<std::string> Names() const override {
    std::vector<std::string> names;
    // Lists bare names, subfolders included but not entered, in no fixed order, so callers that
    // compare lists should sort them.
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_WORK_FOLDER_H_
