// Ctrl-C (SIGINT), SIGTERM and SIGHUP while the tool submits a fax. The manager renders a
// submission's documents inside the request, ghostscript among them, which runs in a process
// group of its own that a terminal's Ctrl-C does not reach: left alone, the tool would go on to
// queue the fax, or die and leave its private folder behind. While an Interruption is held, such
// a signal is caught instead: the converters this process started are ended at once, so the
// request returns, and the command withdraws what it submitted and stops, saying so.
#ifndef CASFAX_TOOLS_CASFAX_INTERRUPT_H_
#define CASFAX_TOOLS_CASFAX_INTERRUPT_H_

#include <signal.h>

#include <thread>

#include "os/fd.h"

namespace casfax::tool {

class Interruption {
 public:
  // Catches the signals until destroyed, when their earlier handling comes back. A hang-up that
  // was ignored from the start (nohup) stays ignored. One at a time.
  Interruption();
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // The signal that came since the last Interruption was made, or 0.
  static int Received();
  // A descriptor that becomes readable once a signal came, for a wait that must end then; -1
  // while no Interruption is held.
  static int Descriptor();
  // The exit status of a command a signal stopped: 128 + the signal.
  static int ExitStatus() { return 128 + Received(); }

 private:
  struct sigaction saved_[3] = {};
  os::Fd stop_;  // closed to end the watcher
  std::thread watcher_;
};

}  // namespace casfax::tool

#endif  // CASFAX_TOOLS_CASFAX_INTERRUPT_H_
