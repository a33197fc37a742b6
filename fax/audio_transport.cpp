// Audio back to back: each end's fax modem output is the other's input, 20 ms at a time. An end
// with nothing to say sends silence, as does a cut line, and a call nobody answers hears only
// silence.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "fax/transport.h"

namespace casfax::fax::detail {
namespace {

struct FaxDeleter {
  void operator()(fax_state_t* fax) const { fax_free(fax); }
};
using FaxPtr = std::unique_ptr<fax_state_t, FaxDeleter>;

using Block = std::array<std::int16_t, kBlockSamples>;

FaxPtr OpenEnd(bool calling) {
  FaxPtr fax(fax_init(nullptr, calling ? 1 : 0));
  if (!fax) return fax;
  span_log_set_level(fax_get_logging_state(fax.get()), SPAN_LOG_NONE);
  fax_set_transmit_on_idle(fax.get(), 1);
  fax_set_tep_mode(fax.get(), 0);
  return fax;
}

// One block of an end's audio.
void Transmit(fax_state_t* fax, Block& block) {
  const int produced = fax_tx(fax, block.data(), kBlockSamples);
  std::fill(block.begin() + std::clamp(produced, 0, kBlockSamples), block.end(), 0);
}

class AudioPair final : public Transport {
 public:
  AudioPair(FaxPtr caller, FaxPtr answerer)
      : caller_(std::move(caller)), answerer_(std::move(answerer)) {}
  t30_state_t* caller() override { return fax_get_t30_state(caller_.get()); }
  t30_state_t* answerer() override {
    return answerer_ ? fax_get_t30_state(answerer_.get()) : nullptr;
  }
  void Send() override {
    Transmit(caller_.get(), from_caller_);
    if (answerer_) Transmit(answerer_.get(), from_answerer_);
  }
  void Deliver(bool cut) override {
    if (cut) {
      from_caller_.fill(0);
      from_answerer_.fill(0);
    }
    if (answerer_) fax_rx(answerer_.get(), from_caller_.data(), kBlockSamples);
    fax_rx(caller_.get(), from_answerer_.data(), kBlockSamples);
  }

 private:
  FaxPtr caller_;
  FaxPtr answerer_;
  Block from_caller_{};
  Block from_answerer_{};
};

}  // namespace

std::unique_ptr<Transport> AudioBackToBack(bool answered) {
  FaxPtr caller = OpenEnd(true);
  FaxPtr answerer = answered ? OpenEnd(false) : nullptr;
  if (!caller || (answered && !answerer)) return nullptr;
  return std::unique_ptr<Transport>(new (std::nothrow)
                                        AudioPair(std::move(caller), std::move(answerer)));
}

}  // namespace casfax::fax::detail
