/*
 * Makes a uniquely named folder and deletes its whole tree when the owner is destroyed, reassigned
 * or creates another; an empty path_ means there is nothing to delete.
 */
#include "os/private_folder.h"

#include <stdlib.h>  // mkdtemp

#include <cerrno>
#include <string>
#include <utility>

namespace casfax::os {
namespace fs = std::filesystem;

PrivateFolder::~PrivateFolder() { Remove(); }

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::error_code PrivateFolder::Create(const fs::path& parent, std::string_view prefix) {
  Remove();
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) return {errno, std::generic_category()};
  path_ = std::move(pattern);
  return {};
}

void PrivateFolder::Remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  path_.clear();
}

}  // namespace casfax::os
