// Starting a program of the tests as a child whose standard error goes to a log file.
#ifndef CASFAX_TESTS_SUPPORT_SPAWN_H_
#define CASFAX_TESTS_SUPPORT_SPAWN_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace casfax::testing {

// Runs args[0] with args, standard input and output on /dev/null and standard error written to
// `log` (made anew); returns its pid, or 0 when it could not be started.
inline pid_t SpawnLogging(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace casfax::testing

#endif  // CASFAX_TESTS_SUPPORT_SPAWN_H_
