// What carries a fax session's T.30 between its two ends. The session (session.cpp) owns the
// protocol's side: the phase handlers, the faults of the line, the result and its completion
// codes; a transport owns the ends' engines and the medium between them. Audio back to back
// (two spandsp fax engines handing each other 8 kHz samples) is the one there is; T.38 (spandsp
// T.38 terminals exchanging IFP packets, over UDPTL on a real line) and audio over RTP slot in
// beside it with the same session.
#ifndef CASFAX_FAX_TRANSPORT_H_
#define CASFAX_FAX_TRANSPORT_H_

#include <spandsp.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace casfax::fax::detail {

// Call time moves in blocks of 20 ms of 8 kHz audio, whatever the transport.
inline constexpr int kSampleRate = 8000;
inline constexpr int kBlockSamples = 160;

// What every fax end of this system offers: the modems, compressions, resolutions and page sizes.
inline constexpr int kModems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
inline constexpr int kCompressions =
    T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION | T30_SUPPORT_T6_COMPRESSION;
inline constexpr int kResolutions =
    T30_SUPPORT_R8_RESOLUTION | T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION;
inline constexpr int kImageSizes = T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_A4_LENGTH |
                                   T30_SUPPORT_US_LETTER_LENGTH | T30_SUPPORT_US_LEGAL_LENGTH |
                                   T30_SUPPORT_B4_LENGTH | T30_SUPPORT_UNLIMITED_LENGTH;

// Sets up a T.30 engine as a fax end of this system: quiet, its ident (cut to what T.30 carries),
// error correction, and what it offers (`resolutions` narrowed for a far end that refuses some).
void ConfigureEnd(t30_state_t* t30, std::string_view ident, bool ecm,
                  int resolutions = kResolutions);

class Transport {
 public:
  virtual ~Transport() = default;
  // The calling end's T.30 engine.
  virtual t30_state_t* caller() = 0;
  // The answering end's T.30 engine; nullptr when nobody answers the call.
  virtual t30_state_t* answerer() = 0;
  // One block of call time: each end says what it has to say (its engine may report progress)...
  virtual void Send() = 0;
  // ...and hears what the other said; a cut line carries nothing (silence) either way.
  virtual void Deliver(bool cut) = 0;
};

// Two audio fax ends joined back to back in memory, the answering one only when `answered`;
// nullptr when out of memory.
std::unique_ptr<Transport> AudioBackToBack(bool answered);

}  // namespace casfax::fax::detail

#endif  // CASFAX_FAX_TRANSPORT_H_
