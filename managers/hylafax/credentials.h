// Who a client logs in as. The password is read from a file only its owner can read, or from
// the environment, never from a command line; it is never written to a log or a message.
#ifndef CASFAX_MANAGERS_HYLAFAX_CREDENTIALS_H_
#define CASFAX_MANAGERS_HYLAFAX_CREDENTIALS_H_

#include <filesystem>
#include <optional>
#include <string>

#include "managers/hylafax/status.h"

namespace casfax::manager::hylafax {

struct Credentials {
  std::string user;
  std::optional<std::string> password;  // sent only when the server asks for one
};

// Reads a file of "user=NAME" and "password=SECRET" lines (blank lines and lines starting with
// '#' are skipped). The file must be a regular file owned by this process's user, with no
// permission for group or others (mode 0600 or 0400), as a secret's file is.
Result<Credentials> ReadCredentialsFile(const std::filesystem::path& path);

// CASFAX_HYLAFAX_USER and CASFAX_HYLAFAX_PASSWORD; nothing when the user is not set.
std::optional<Credentials> CredentialsFromEnvironment();

// Who to log in as: the file's credentials when a file is named, else the environment's, else
// this process's user by its login name with no password (as the server's own clients do).
Result<Credentials> ResolveCredentials(const std::optional<std::filesystem::path>& file);

}  // namespace casfax::manager::hylafax

#endif  // CASFAX_MANAGERS_HYLAFAX_CREDENTIALS_H_
