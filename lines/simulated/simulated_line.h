// The simulated line: every fax stays on the machine. A number in the outcome table ends as the
// table says (busy with its attempts, no answer, hang-up after page k, remote incompatible); the
// station's own number is answered as the answer setting says and its fax becomes one the station
// received; any other number takes the fax. A call is a real fax session between two fax ends
// joined back to back in memory, run ahead by a worker thread (worker.h); the line then shows it
// on the clock as the session's own timeline says, `LineModel::speed` times faster.
//
// The session is deterministic, so a call is worked out the same wherever it is: any process
// that follows the call reads the result the worker published in calls/, or, when nobody holds
// the call's lock, runs the session itself; after a crash it runs again to the same end.
#ifndef CASFAX_LINES_SIMULATED_SIMULATED_LINE_H_
#define CASFAX_LINES_SIMULATED_SIMULATED_LINE_H_

#include <sys/types.h>

#include <deque>
#include <optional>
#include <vector>

#include "casfax_manager.h"
#include "lines/line.h"
#include "lines/simulated/plan.h"
#include "lines/simulated/worker.h"

namespace casfax::line::simulated {

struct Config {
  manager::LineModel model;
  std::vector<manager::Outcome> outcomes;
  manager::Station station;
  bool flush = true;        // the call's result is synced before it is published
  mode_t file_mode = 0600;  // what the call's files are given, as the spool's others
};

class SimulatedLine final : public Line {
 public:
  SimulatedLine(Config config, WorkFolder& folder);
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  void SetAnswer(std::uint8_t rings) override { rings_ = rings; }
  void Dial(const Call& call) override;
  std::optional<CallStatus> Status(const CallId& call, Seconds now) override;
  Wake NextChange(Seconds now) override;
  void Abort(const CallId& call) override;
  void Release(std::uint16_t handle) override;
  void ReleaseAllBut(std::uint16_t on_line) override;
  std::optional<Incoming> TakeIncoming() override;

  // The far end calls now with a fax (a test or the tool plays it), and the manager answered.
  void Ring(Incoming fax);

 private:
  struct Followed {
    Call call;
    Setup setup;
    std::optional<fax::SessionResult> session;
    Plan plan;
  };
  // The call's plan, once its session is known: read from calls/, or run here when nobody does.
  const Plan& PlanOf(Followed& followed);
  void StartSession(const Followed& followed);
  CallFiles FilesFor(std::uint16_t handle) const;

  Config config_;
  WorkFolder& folder_;
  std::uint8_t rings_ = 1;
  std::optional<Followed> followed_;
  std::deque<Incoming> incoming_;
  CallWorker worker_;  // last: stopped before what it reads goes
};

}  // namespace casfax::line::simulated

#endif  // CASFAX_LINES_SIMULATED_SIMULATED_LINE_H_
