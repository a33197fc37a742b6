// Being told: a command of the user's run when a fax was sent, failed or arrived, with the event's
// facts in environment variables (CASFAX_HANDLE, CASFAX_STATUS = completed, failed or received,
// CASFAX_NUMBER, CASFAX_PAGES, CASFAX_REASON). The command is an argument vector split on
// whitespace, run without a shell as a child process in a process group of its own: standard
// input /dev/null, its output on the tool's standard error, CPU and memory limited, ended after a
// minute (or the seconds $CASFAX_NOTIFY_SECONDS gives). Whatever it starts in its group is ended
// with it.
#ifndef CASFAX_TOOLS_CASFAX_NOTIFY_H_
#define CASFAX_TOOLS_CASFAX_NOTIFY_H_

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "casfax.h"
#include "os/child.h"

namespace casfax::tool {

struct Notice {
  SHORT handle = 0;
  std::string status;  // completed, failed or received
  std::string number;  // the number dialled, or the station id of the fax that arrived
  unsigned long pages = 0;
  std::string reason;  // why it failed; empty otherwise
};

// The notice for a send that reached the log, or nothing when the event is not there.
std::optional<Notice> SendNotice(SHORT handle);
// The notice for a fax in the receive queue.
std::optional<Notice> ReceivedNotice(SHORT handle);

class Notifier {
 public:
  // Splits `command` on whitespace; throws UsageError when it names no program, the program
  // cannot be found, or $CASFAX_NOTIFY_SECONDS is not a time limit.
  explicit Notifier(const std::string& command);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Starts the command for a notice and returns at once; a start that fails is reported on
  // standard error.
  void Start(const Notice& notice);
  // Collects the commands that ended and ends those past their time limit.
  void Reap();
  // Whether commands are still running, and when the first of them reaches its limit.
  std::optional<std::chrono::steady_clock::time_point> NextDeadline() const;
  // Waits for every command started (each within its limit).
  void WaitAll();

 private:
  std::string program_;  // resolved on PATH
  std::vector<std::string> argv_;
  std::chrono::seconds time_limit_;
  std::vector<os::Child> children_;  // those still running end, with their groups, with this
};

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_NOTIFY_H_
