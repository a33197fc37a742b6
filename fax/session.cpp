// The fax session: two spandsp T.30 engines, one calling and one answering, joined by a
// transport (transport.h: today audio back to back, 20 ms at a time). Everything the call reports
// is stamped with the call time exchanged so far, never the wall clock, so a call is repeatable
// to the sample.
#include <spandsp.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "casfax_fax.h"
#include "fax/transport.h"

namespace casfax::fax {
namespace {

using detail::kBlockSamples;
using detail::kSampleRate;

// Every T.30 state should have a timer, but not every one does: in error correction mode a far end
// that has confirmed the last page waits for the caller's goodbye for ever. Once the line is cut
// or the caller has hung up, the ends are therefore given this long to notice (T.30's own timers,
// T5's 60 s the longest, all fit in it) before those still waiting are ended.
constexpr std::uint64_t kCutGraceSamples = 120ull * kSampleRate;
// Likewise a call in which neither end reports anything (a page begun, a page ended, a hang-up)
// for this long has stalled in the engine: no page at the slowest rate takes near as long.
constexpr std::uint64_t kStallSamples = 3600ull * kSampleRate;

struct End {
  t30_state_t* t30 = nullptr;
  bool finished = false;
  int completion = 0;
};

struct Call {
  const SessionOptions* options = nullptr;
  std::unique_ptr<detail::Transport> transport;
  std::uint64_t samples = 0;                // audio exchanged, including the block being worked on
  std::uint64_t last_event = 0;             // when either end last reported progress
  std::optional<std::uint64_t> cut_at;      // from then on the line carries silence both ways
  std::optional<std::uint64_t> hung_up_at;  // when the calling end finished
  End caller;
  End answerer;
  bool answerer_present = true;
  bool out_of_memory = false;  // a handler could not record what it was told
  SessionResult result;

  double Now() const { return static_cast<double>(samples) / kSampleRate; }
  bool Finished() const { return caller.finished && (!answerer_present || answerer.finished); }
  bool Stalled() const {
    const std::optional<std::uint64_t> line_dead = cut_at ? cut_at : hung_up_at;
    return line_dead ? samples - *line_dead >= kCutGraceSamples
                     : samples - last_event >= kStallSamples;
  }
};

// The engine calls back through C: nothing may be thrown through it. What cannot be recorded
// ends the call instead.
template <typename Body>
void Guarded(Call& call, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    call.out_of_memory = true;
  }
}

t30_stats_t Statistics(t30_state_t* t30) {
  t30_stats_t stats{};
  t30_get_transfer_statistics(t30, &stats);
  return stats;
}

// The caller's view: the pages it has had confirmed, each stamped when it first counted it.
void NoteCallerProgress(Call& call) {
  call.last_event = call.samples;
  const t30_stats_t stats = Statistics(call.caller.t30);
  while (call.result.page_seconds.size() < static_cast<std::size_t>(std::max(stats.pages_tx, 0))) {
    call.result.page_seconds.push_back(call.Now());
  }
  call.result.pages_sent = static_cast<std::uint32_t>(call.result.page_seconds.size());
}

// The far end's view: the pages it kept, and the rows it could not decode in each.
void NoteAnswererProgress(Call& call) {
  call.last_event = call.samples;
  const t30_stats_t stats = Statistics(call.answerer.t30);
  const auto kept = static_cast<std::uint32_t>(std::max(stats.pages_rx, 0));
  if (kept > call.result.pages_received) {
    call.result.bad_rows += stats.bad_rows;
    call.result.pages_received = kept;
  }
  const SessionOptions& options = *call.options;
  if (options.fault == LineFault::kHangUpAfterPage && kept >= options.fault_page && !call.cut_at) {
    call.cut_at = call.samples;
  }
}

int CallerPhaseB(t30_state_t* t30, void* user_data, int) {
  auto& call = *static_cast<Call*>(user_data);
  call.last_event = call.samples;
  if (call.result.answered) return T30_ERR_OK;
  call.result.answered = true;
  call.result.connect_seconds = call.Now();
  const char* ident = t30_get_rx_ident(t30);
  Guarded(call, [&] { call.result.far_ident = ident != nullptr ? ident : ""; });
  const SessionOptions& options = *call.options;
  if (options.fault == LineFault::kHangUpAfterPage && options.fault_page == 0) {
    call.cut_at = call.samples;
  }
  return T30_ERR_OK;
}

// The far end has the caller's choice of rate and mode (DCS), again after every fallback.
int AnswererPhaseB(t30_state_t* t30, void* user_data, int) {
  auto& call = *static_cast<Call*>(user_data);
  call.last_event = call.samples;
  const t30_stats_t stats = Statistics(t30);
  call.result.bit_rate = stats.bit_rate;
  call.result.ecm_used = stats.error_correcting_mode != 0;
  return T30_ERR_OK;
}

int CallerPhaseD(t30_state_t*, void* user_data, int) {
  auto& call = *static_cast<Call*>(user_data);
  Guarded(call, [&] { NoteCallerProgress(call); });
  return T30_ERR_OK;
}

int AnswererPhaseD(t30_state_t*, void* user_data, int) {
  NoteAnswererProgress(*static_cast<Call*>(user_data));
  return T30_ERR_OK;
}

void CallerPhaseE(t30_state_t*, void* user_data, int completion) {
  auto& call = *static_cast<Call*>(user_data);
  Guarded(call, [&] { NoteCallerProgress(call); });
  call.caller.finished = true;
  call.caller.completion = completion;
  call.hung_up_at = call.samples;
  call.result.duration_seconds = call.Now();
}

void AnswererPhaseE(t30_state_t*, void* user_data, int completion) {
  auto& call = *static_cast<Call*>(user_data);
  NoteAnswererProgress(call);
  call.answerer.finished = true;
  call.answerer.completion = completion;
}

// Whether the document's first page is fine (more than 150 rows per inch; a page that does not
// say counts as fine); nullopt when libtiff cannot open the file at all.
std::optional<bool> DocumentIsFine(const std::filesystem::path& path) {
  TIFFOpenOptions* open_options = TIFFOpenOptionsAlloc();
  // Quiet: what is wrong with the file is reported in the result, not on stderr.
  TIFFOpenOptionsSetErrorHandlerExtR(
      open_options, [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(
      open_options, [](TIFF*, void*, const char*, const char*, va_list) { return 1; }, nullptr);
  TIFF* tiff = TIFFOpenExt(path.c_str(), "r", open_options);
  TIFFOpenOptionsFree(open_options);
  if (tiff == nullptr) return std::nullopt;
  float y_resolution = 0;
  std::uint16_t unit = RESUNIT_INCH;
  bool fine = true;
  if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y_resolution) == 1) {
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    fine = (unit == RESUNIT_CENTIMETER ? y_resolution * 2.54f : y_resolution) > 150;
  }
  TIFFClose(tiff);
  return fine;
}

// Ends a call that did not end by itself, so the end closes its file and says how it ended.
void Hang(End& end) {
  if (end.finished) return;
  t30_terminate(end.t30);
  if (!end.finished) {
    end.finished = true;
    end.completion = T30_ERR_CALLDROPPED;
  }
}

SessionResult Failed(int completion) {
  SessionResult result;
  result.completion = completion;
  result.completion_text = t30_completion_code_to_str(completion);
  return result;
}

}  // namespace

namespace detail {

void ConfigureEnd(t30_state_t* t30, std::string_view ident, bool ecm, int resolutions) {
  span_log_set_level(t30_get_logging_state(t30), SPAN_LOG_NONE);
  const std::string id(ident.substr(0, T30_MAX_IDENT_LEN));
  t30_set_tx_ident(t30, id.c_str());
  t30_set_ecm_capability(t30, ecm ? 1 : 0);
  t30_set_supported_modems(t30, kModems);
  t30_set_supported_compressions(t30, kCompressions);
  t30_set_supported_resolutions(t30, resolutions);
  t30_set_supported_image_sizes(t30, kImageSizes);
}

}  // namespace detail

SessionResult RunSession(const SessionOptions& options) {
  // A document that cannot even be opened is refused before dialling, as a fax end would; so is
  // a far end told to write over the very document being sent.
  const std::optional<bool> fine = DocumentIsFine(options.send_file);
  std::error_code error;
  if (!fine || std::filesystem::equivalent(options.send_file, options.receive_file, error)) {
    return Failed(T30_ERR_FILEERROR);
  }
  // What an earlier call left there must not pass for pages this one delivered.
  std::filesystem::remove(options.receive_file, error);

  Call call;
  call.options = &options;
  call.answerer_present = options.fault != LineFault::kNoAnswer;
  const int answerer_resolutions =
      options.fault != LineFault::kRefuseResolution
          ? detail::kResolutions
          : T30_SUPPORT_R8_RESOLUTION |
                (*fine ? T30_SUPPORT_STANDARD_RESOLUTION : T30_SUPPORT_FINE_RESOLUTION);

  call.transport = detail::AudioBackToBack(call.answerer_present);
  if (!call.transport) return Failed(T30_ERR_NOMEM);
  call.caller.t30 = call.transport->caller();
  call.answerer.t30 = call.transport->answerer();
  detail::ConfigureEnd(call.caller.t30, options.caller_ident, options.ecm);
  t30_set_tx_file(call.caller.t30, options.send_file.c_str(), -1, -1);
  t30_set_phase_b_handler(call.caller.t30, CallerPhaseB, &call);
  t30_set_phase_d_handler(call.caller.t30, CallerPhaseD, &call);
  t30_set_phase_e_handler(call.caller.t30, CallerPhaseE, &call);
  if (call.answerer_present) {
    detail::ConfigureEnd(call.answerer.t30, options.answerer_ident, options.ecm,
                         answerer_resolutions);
    // A far end with nowhere to put a document offers no reception: how a standard document,
    // which every fax end takes, is refused.
    if (options.fault != LineFault::kRefuseResolution || *fine) {
      t30_set_rx_file(call.answerer.t30, options.receive_file.c_str(), -1);
    }
    t30_set_phase_b_handler(call.answerer.t30, AnswererPhaseB, &call);
    t30_set_phase_d_handler(call.answerer.t30, AnswererPhaseD, &call);
    t30_set_phase_e_handler(call.answerer.t30, AnswererPhaseE, &call);
  }

  while (!call.Finished() && !call.Stalled() && !call.out_of_memory) {
    if (options.stop != nullptr && options.stop->load(std::memory_order_relaxed)) {
      call.result.stopped = true;
      break;
    }
    call.samples += kBlockSamples;
    call.transport->Send();
    call.transport->Deliver(call.cut_at.has_value());
  }
  if (!call.caller.finished) call.result.duration_seconds = call.Now();
  Hang(call.caller);
  if (call.answerer_present) Hang(call.answerer);

  if (call.out_of_memory && call.caller.completion == T30_ERR_OK) {
    call.caller.completion = T30_ERR_NOMEM;
  }
  call.result.completion = call.caller.completion;
  call.result.completion_text = t30_completion_code_to_str(call.caller.completion);
  call.result.far_completion = call.answerer.completion;
  return std::move(call.result);
}

}  // namespace casfax::fax
