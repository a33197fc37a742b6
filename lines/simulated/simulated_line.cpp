/*
 * Follows one outgoing call at a time and answers questions about it from a plan, a timeline
 * counted from dialling. Dial makes the setup and a first plan; when that plan still lacks the
 * session's result, Status and NextChange both go through PlanOf, which fetches the result or
 * starts the worker, so asking is what moves a call forward. Release ends a call and removes its
 * files. Incoming faxes wait in a separate first-in, first-out queue.
 */
#include "lines/simulated/simulated_line.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <string>
#include <utility>

#include "managers/embedded/session_record.h"

namespace casfax::line::simulated {
namespace fs = std::filesystem;

// The folder is held by reference and must outlive the line.
SimulatedLine::SimulatedLine(Config config, WorkFolder& folder)
    : config_(std::move(config)), folder_(folder) {}

void SimulatedLine::Dial(const Call& call) {
  // Dialling the same call again keeps its plan and any session already fetched.
  if (followed_ && followed_->call.id == call.id) return;
  followed_.emplace();
  followed_->call = call;
  followed_->setup = SetUpCall(call, config_.outcomes, config_.station, rings_);
  followed_->plan = PlanCall(call, config_.model, followed_->setup, std::nullopt);
}

const Plan& SimulatedLine::PlanOf(Followed& followed) {
  if (followed.plan.known) return followed.plan;
  if (const auto bytes = folder_.Read(FilesOf(folder_.Path(), followed.call.id.handle).result)) {
    followed.session = manager::detail::DecodeSession(*bytes);
  }
  // Reached with no result in calls/ or one that does not decode. A result the worker could not
  // publish is handed over once, so it is kept in followed.session.
  if (!followed.session) followed.session = worker_.TakeUnpublished(followed.call.id.handle);
  if (followed.session) {
    followed.plan = PlanCall(followed.call, config_.model, followed.setup, followed.session);
  } else {
    StartSession(followed);
  }
  return followed.plan;
}

// Hands the call's session to the worker, unless another process runs it.
void SimulatedLine::StartSession(const Followed& followed) {
  const Call& call = followed.call;
  // The handle is nonzero only while the thread runs, so repeated requests during a session
  // neither restart it nor open the pages again.
  if (worker_.handle() == call.id.handle) return;
  CallJob job;
  job.handle = call.id.handle;
  job.folder = os::Fd(folder_.Duplicate());
  if (!job.folder) return;  // out of descriptors: a later request tries again
  job.flush = config_.flush;
  job.file_mode = config_.file_mode;
  // Opened here, where the names are checked: the worker reads what they were, links not followed.
  for (const fs::path& page : call.pages) job.pages.emplace_back(folder_.OpenPages(page));
  job.total_pages = call.total_pages;
  job.first_page = std::min(call.first_page, call.total_pages);
  if (!call.far_pages.empty()) job.far_pages = os::Fd(folder_.OpenPages(call.far_pages));
  job.header = call.header;
  job.session.caller_ident = call.caller_ident;
  job.session.answerer_ident = followed.setup.answerer_ident;
  job.session.fault = followed.setup.fault;
  job.session.fault_page = followed.setup.fault_page;
  job.make_dcx = followed.setup.destination == Destination::kThisStation;
  // The answer is not needed: if another process holds the lock, the plan stays unknown and the
  // next request looks in calls/ again.
  worker_.Start(std::move(job));
}

CallFiles SimulatedLine::FilesFor(std::uint16_t handle) const {
  const auto files = FilesOf(folder_.Path(), handle);
  return {files.result, files.receive, files.dcx};
}

std::optional<CallStatus> SimulatedLine::Status(const CallId& call, Seconds now) {
  if (!followed_ || followed_->call.id != call) return std::nullopt;
  CallStatus status = StatusAt(PlanOf(*followed_), now - call.dialled_at);
  status.files = FilesFor(call.handle);
  return status;
}

Wake SimulatedLine::NextChange(Seconds now) {
  Wake wake;
  if (!followed_) return wake;
  const Plan& plan = PlanOf(*followed_);
  const Seconds dialled_at = followed_->call.id.dialled_at;
  if (!plan.known) {
    wake.pending = true;
    return wake;
  }
  // Keeps the earliest moment strictly after now. Dialled at 100 with connect 5, page ends 20 and
  // 35 and duration 40, a request at 120 passes over 105 and 120 and gets 135.
  const auto consider = [&](Seconds moment) {
    if (moment > now && (!wake.at || moment < *wake.at)) wake.at = moment;
  };
  consider(dialled_at + plan.connect);
  for (const Seconds page_end : plan.page_ends) consider(dialled_at + page_end);
  consider(dialled_at + plan.duration);
  return wake;
}

// The session of a call that is over is not wanted any more.
void SimulatedLine::Abort(const CallId& call) {
  if (worker_.handle() == call.handle) worker_.Stop();
}

void SimulatedLine::Release(std::uint16_t handle) {
  // Stop waits for the thread, so nothing is written again after the removal below.
  if (worker_.handle() == handle) worker_.Stop();
  const auto files = FilesOf(folder_.Path(), handle);
  for (const fs::path& path :
       {files.send, files.receive, files.this_call, files.dcx, files.result, files.lock}) {
    folder_.Remove(path);
  }
  if (followed_ && followed_->call.id.handle == handle) followed_.reset();
}

// Work a process left in calls/ for a call that is no longer on the line.
void SimulatedLine::ReleaseAllBut(std::uint16_t on_line) {
  std::set<std::uint16_t> stale;
  for (const std::string& name : folder_.Names()) {
    unsigned handle = 0;
    const char* digits_end = name.data() + std::min<std::size_t>(4, name.size());
    // Only names that begin with four hex digits count: 001F.call gives handle 31, while a shorter
    // name or another character among the four is passed over. Four digits always fit 16 bits, and
    // the set releases a handle once however many files it left.
    const auto [end, parsed] = std::from_chars(name.data(), digits_end, handle, 16);
    if (parsed == std::errc{} && end == name.data() + 4 && handle != 0 && handle != on_line) {
      stale.insert(static_cast<std::uint16_t>(handle));
    }
  }
  for (const std::uint16_t handle : stale) Release(handle);
}

void SimulatedLine::Ring(Incoming fax) { incoming_.push_back(std::move(fax)); }

std::optional<Incoming> SimulatedLine::TakeIncoming() {
  if (incoming_.empty()) return std::nullopt;
  Incoming fax = std::move(incoming_.front());
  incoming_.pop_front();
  return fax;
}

}  // namespace casfax::line::simulated
