// The SIP line: calls go out as SIP INVITEs offering T.38 over UDPTL and come in the same way; each
// call carries one end of a T.30 session, the far end being any fax station (or gateway) the SIP
// network reaches. A call is not worked out ahead like the simulated one's: it happens on the wall
// clock, so one process owns the line and runs its calls live (the user agent, the T.38 terminal
// and the 20 ms tick are on a thread of the line).
//
// Who runs a call. The owner takes the call's lock (calls/HHHH.lock) for as long as it runs it and
// publishes where it stands in calls/HHHH.sip after every change; other processes (and an owner
// that finds the call dialled by another) follow that file. A call whose file has no end while
// nobody holds its lock was cut by its owner's death: it ends as kCut with the pages the far end
// had confirmed, and the manager dials it again as its redial limits say. A call nobody has
// dialled yet reads as dialling until the owner takes it up.
//
// A fax that comes in is answered after the manager's rings, received into calls/in-*.tif with
// its DCX beside it and a record (in-*.rx, written last) of the caller's station id and number;
// the owner hands it to the manager once (TakeIncoming) and, after a restart, hands over again
// what it had received but the manager had not filed.
#ifndef CASFAX_LINES_SIP_SIP_LINE_H_
#define CASFAX_LINES_SIP_SIP_LINE_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lines/line.h"
#include "lines/sip/user_agent.h"
#include "os/fd.h"

namespace casfax::line::sip {

struct SipLineConfig {
  // Where SIP listens, the domain numbers are dialled at, an outbound proxy, credentials and the
  // dial timeout (no final answer within it: no answer).
  UserAgentOptions agent;
  std::string ident;     // this station's id (CSI when answering), at most 20 characters
  bool owner = true;     // this process places and answers the calls: it owns the line
  bool ecm = true;       // error correction: with redundancy it keeps pages whole through loss
  bool unpaced = false;  // announce unpaced T.38; used only with a far end announcing it too
  std::chrono::milliseconds ring{6000};  // one ring of an incoming call
  // A fax in which the far end sends nothing at all for this long is cut: T.30's own timers
  // end most silences sooner, this ends the rest (a far end gone without a BYE).
  std::chrono::milliseconds silence{60000};
  mode_t file_mode = 0600;  // what the call's files are given, as the spool's others
  bool flush = true;        // what a call publishes is synced first
};

class SipLine final : public Line {
 public:
  // The line on `folder`. An owner starts its user agent listening at once; nullptr with `error`
  // set when it cannot (a taken port, an address that is not numeric).
  static std::unique_ptr<SipLine> Open(SipLineConfig config, WorkFolder& folder,
                                       std::string& error);
  // An owner hangs up what it runs: those calls read as cut to whoever looks next.
  ~SipLine() override;
  SipLine(const SipLine&) = delete;
  SipLine& operator=(const SipLine&) = delete;

  void SetAnswer(std::uint8_t rings) override { rings_ = rings; }
  void Dial(const Call& call) override;
  std::optional<CallStatus> Status(const line::CallId& call, Seconds now) override;
  Wake NextChange(Seconds now) override;
  void Abort(const line::CallId& call) override;
  void Release(std::uint16_t handle) override;
  void ReleaseAllBut(std::uint16_t on_line) override;
  std::optional<Incoming> TakeIncoming() override;

  // The port SIP listens on; 0 in a process that does not own the line.
  std::uint16_t port() const { return port_; }

  struct Runner;  // the owner's live calls, on the line's thread

 private:
  SipLine(SipLineConfig config, WorkFolder& folder);

  struct Followed {
    Call call;
    os::Fd lock;  // held while this process runs the call
    bool running = false;
    std::optional<CallStatus> settled;  // the end of a call cut by a dead owner, once known
  };
  std::optional<CallStatus> Published(const Followed& followed) const;

  SipLineConfig config_;
  WorkFolder& folder_;
  std::atomic<std::uint8_t> rings_{1};
  std::uint16_t port_ = 0;
  std::map<std::uint16_t, Followed> followed_;
  std::unique_ptr<Runner> runner_;  // owner only; stopped before what it uses goes
};

}  // namespace casfax::line::sip

#endif  // CASFAX_LINES_SIP_SIP_LINE_H_
