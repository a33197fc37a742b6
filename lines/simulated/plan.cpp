// Setting up, planning and following calls. A busy number is dialled again after the retry wait
// and never connects; every other call is a fax session, and once it has run its timeline says
// when the far end answered, when each page ended and when the line fell free.
#include "lines/simulated/plan.h"

#include <algorithm>
#include <cmath>

#include "lines/simulated/worker.h"
#include "managers/embedded/codec.h"

namespace casfax::line::simulated {
namespace {

using manager::detail::DialledDigits;

// Call time on the clock: `speed` seconds of call pass in one second of the clock.
Seconds OnClock(double call_seconds, double speed) {
  if (!(call_seconds > 0)) return 0;
  const double seconds = std::ceil(call_seconds / (speed > 0 ? speed : 1));
  return seconds > 1e12 ? Seconds{1'000'000'000'000} : static_cast<Seconds>(seconds);
}

}  // namespace

Setup SetUpCall(const Call& call, std::span<const manager::Outcome> outcomes,
                const manager::Station& station, std::uint8_t rings) {
  Setup setup;
  const std::string& dialled = call.number;
  setup.answerer_ident = dialled;
  setup.file_transfer = call.file_transfer;
  const auto outcome = std::find_if(outcomes.begin(), outcomes.end(), [&](const auto& o) {
    return DialledDigits(o.number).value_or("") == dialled;
  });
  if (outcome != outcomes.end()) {
    switch (outcome->kind) {
      case manager::OutcomeKind::kBusy:
        setup.busy = true;
        setup.busy_attempts = std::max(1, outcome->attempts);
        setup.failure = Ending::kBusy;
        break;
      case manager::OutcomeKind::kNoAnswer:
        setup.fault = fax::LineFault::kNoAnswer;
        setup.failure = Ending::kNoAnswer;
        break;
      case manager::OutcomeKind::kRemoteIncompatible:
        setup.fault = fax::LineFault::kRefuseResolution;
        setup.failure = Ending::kIncompatible;
        break;
      case manager::OutcomeKind::kHangUpAfterPage: {
        const auto page = static_cast<std::uint32_t>(std::max(0, outcome->page));
        setup.destination = Destination::kFarEnd;  // when the far end had everything first
        // Counted in the pages this call sends: a call that resumes the fax gets further.
        if (page < call.total_pages - std::min(call.first_page, call.total_pages)) {
          setup.fault = fax::LineFault::kHangUpAfterPage;
          setup.fault_page = page;
        }
        break;
      }
    }
  } else if (dialled == DialledDigits(station.number).value_or("")) {
    setup.answerer_ident = station.csid.substr(0, 20);
    if (rings == 0) {
      setup.fault = fax::LineFault::kNoAnswer;
      setup.failure = Ending::kNoAnswer;
    } else {
      setup.destination = Destination::kThisStation;
    }
  }
  return setup;
}

Plan PlanCall(const Call& call, const manager::LineModel& line, const Setup& setup,
              const std::optional<fax::SessionResult>& result) {
  Plan plan;
  plan.total = call.total_pages;
  plan.first = std::min(call.first_page, call.total_pages);
  plan.confirmed = plan.first;
  if (setup.busy) {
    const Seconds attempts = setup.busy_attempts;
    plan.known = true;
    plan.connect = attempts * std::max<Seconds>(0, line.connect_seconds) +
                   (attempts - 1) * std::max<Seconds>(0, line.retry_seconds);
    plan.duration = plan.connect;
    plan.ending = setup.failure;
    return plan;
  }
  if (setup.file_transfer) {  // no session: the far end answers and refuses, or never answers
    plan.known = true;
    plan.connected = setup.fault != fax::LineFault::kNoAnswer;
    plan.far_ident = plan.connected ? setup.answerer_ident : std::string();
    plan.connect = plan.duration = std::max<Seconds>(0, line.connect_seconds);
    plan.ending = plan.connected ? Ending::kNoFileTransfer : Ending::kNoAnswer;
    return plan;
  }
  if (!result) return plan;
  plan.known = true;
  plan.connected = result->answered;
  plan.far_ident = result->far_ident;
  plan.bit_rate = result->bit_rate;
  plan.duration = OnClock(result->duration_seconds, line.speed);
  plan.connect = plan.connected ? OnClock(result->connect_seconds, line.speed) : plan.duration;
  // The pages earlier calls got through count from the moment the far end answers.
  plan.page_ends.assign(plan.connected ? plan.first : 0, plan.connect);
  for (const double end : result->page_seconds) {
    plan.page_ends.push_back(std::max(plan.connect, OnClock(end, line.speed)));
  }
  if (!plan.page_ends.empty()) plan.duration = std::max(plan.duration, plan.page_ends.back());
  plan.pages = std::min(plan.first + result->pages_received, plan.total);
  plan.confirmed = std::min<std::uint32_t>(
      plan.first + static_cast<std::uint32_t>(result->page_seconds.size()), plan.total);
  if (result->completion == kNoRoom) {
    plan.ending = Ending::kNoRoom;
  } else if (result->ok()) {
    plan.pages = plan.confirmed = plan.total;
    plan.destination = setup.destination;
    plan.ending = Ending::kDelivered;
  } else if (setup.fault != fax::LineFault::kNone) {
    plan.ending = setup.failure;
  } else {
    plan.ending = plan.connected ? Ending::kCut : Ending::kNoAnswer;
  }
  return plan;
}

CallStatus StatusAt(const Plan& plan, Seconds elapsed) {
  CallStatus status;
  if (!plan.known) {
    status.elapsed = std::max<Seconds>(0, elapsed);
    return status;
  }
  elapsed = std::clamp<Seconds>(elapsed, 0, plan.duration);
  status.elapsed = elapsed;
  status.answered = plan.connected;
  status.far_ident = plan.far_ident;
  status.bit_rate = plan.bit_rate;
  const bool over = elapsed >= plan.duration;
  if (over)
    status.end = CallEnd{plan.ending, plan.destination, plan.pages, plan.confirmed, plan.duration};
  if (elapsed < plan.connect || !plan.connected) return status;
  status.sending = true;
  std::uint32_t done = over ? plan.pages : 0;
  if (!over) {
    while (done < plan.page_ends.size() && plan.page_ends[done] <= elapsed) ++done;
    done = std::min(done, plan.total);
  }
  status.pages_through = done;
  // How far the page on the line has gone, from when the page before it ended.
  const Seconds page_start = done == 0                       ? plan.connect
                             : done <= plan.page_ends.size() ? plan.page_ends[done - 1]
                                                             : plan.duration;
  const Seconds page_end = done < plan.page_ends.size() ? plan.page_ends[done] : plan.duration;
  status.page_fraction =
      over || page_end <= page_start
          ? 0.0
          : static_cast<double>(elapsed - page_start) / static_cast<double>(page_end - page_start);
  return status;
}

}  // namespace casfax::line::simulated
