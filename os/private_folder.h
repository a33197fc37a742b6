// A folder only this process can use (mode 0700) under a fresh name, removed with everything in
// it when its owner goes.
#ifndef CASFAX_OS_PRIVATE_FOLDER_H_
#define CASFAX_OS_PRIVATE_FOLDER_H_

#include <filesystem>
#include <string_view>
#include <system_error>

namespace casfax::os {

class PrivateFolder {
 public:
  PrivateFolder() = default;  // holds no folder until Create
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Makes the folder `parent`/`prefix`XXXXXX (six random characters) with mode 0700; the error
  // that stopped it otherwise. A folder held before is removed first.
  std::error_code Create(const std::filesystem::path& parent, std::string_view prefix = "casfax-");
  // The folder, as `parent` named it; empty before Create succeeds.
  const std::filesystem::path& path() const { return path_; }

 private:
  void Remove();
  std::filesystem::path path_;
};

}  // namespace casfax::os

#endif  // CASFAX_OS_PRIVATE_FOLDER_H_
