#include "lines/sip/t38_endpoint.h"

#include <utility>

namespace casfax::line::sip {
namespace {

// A datagram's bytes around its primary IFP: sequence number, length, choice, count of copies.
constexpr std::size_t kUdptlOverhead = 6;
// The smallest datagram that still carries a useful share of a page's data in each IFP.
constexpr std::size_t kMinDatagram = 32;

}  // namespace

T38Endpoint::T38Endpoint(UdpSocket socket, const T38Parameters& parameters)
    : socket_(std::move(socket)), sender_(parameters.redundancy, parameters.max_datagram) {}

std::unique_ptr<T38Endpoint> T38Endpoint::Open(bool calling, const T38Parameters& parameters,
                                               const UdpAddress& local, std::string& error) {
  if (parameters.max_datagram < kMinDatagram || parameters.max_datagram > kMaxIfpBytes) {
    error = "a T.38 datagram of " + std::to_string(parameters.max_datagram) +
            " bytes is not usable (" + std::to_string(kMinDatagram) + " to " +
            std::to_string(kMaxIfpBytes) + ")";
    return nullptr;
  }
  std::optional<UdpSocket> socket = UdpSocket::Open(local, error);
  if (!socket) return nullptr;
  std::unique_ptr<T38Endpoint> endpoint(new T38Endpoint(std::move(*socket), parameters));
  endpoint->terminal_ = t38_terminal_init(nullptr, calling ? 1 : 0, SendPacket, endpoint.get());
  if (endpoint->terminal_ == nullptr) {
    error = "cannot start a T.38 terminal";
    return nullptr;
  }
  t38_terminal_state_t* terminal = endpoint->terminal_;
  span_log_set_level(t38_terminal_get_logging_state(terminal), SPAN_LOG_NONE);
  t38_terminal_set_config(terminal, parameters.paced ? 0 : T38_TERMINAL_OPTION_NO_PACING);
  t38_terminal_set_tep_mode(terminal, 0);
  t38_core_state_t* core = t38_terminal_get_t38_core_state(terminal);
  span_log_set_level(t38_core_get_logging_state(core), SPAN_LOG_NONE);
  t38_set_t38_version(core, parameters.version);
  t38_set_data_rate_management_method(core, parameters.transferred_tcf
                                                ? T38_DATA_RATE_MANAGEMENT_TRANSFERRED_TCF
                                                : T38_DATA_RATE_MANAGEMENT_LOCAL_TCF);
  t38_set_fastest_image_data_rate(core, parameters.max_bit_rate);
  // The core sizes its IFPs to what it is told; UDPTL's own framing must fit beside them, and the
  // redundant copies are left out of a datagram as far as needed.
  t38_set_max_datagram_size(core, static_cast<int>(parameters.max_datagram - kUdptlOverhead));
  t38_set_sequence_number_handling(core, 1);
  span_log_set_level(t30_get_logging_state(endpoint->t30()), SPAN_LOG_NONE);
  return endpoint;
}

T38Endpoint::~T38Endpoint() {
  if (terminal_ != nullptr) t38_terminal_free(terminal_);
}

t30_state_t* T38Endpoint::t30() const { return t38_terminal_get_t30_state(terminal_); }

int T38Endpoint::SendPacket(t38_core_state_t*, void* user_data, const std::uint8_t* buffer,
                            int length, int count) {
  auto& endpoint = *static_cast<T38Endpoint*>(user_data);
  if (length <= 0) return 0;
  const Bytes datagram = endpoint.sender_.Frame(Bytes(buffer, static_cast<std::size_t>(length)));
  if (datagram.empty() || !endpoint.peer_) {
    ++endpoint.stats_.send_failures;
    return 0;
  }
  // Repeats (the core asks for them for indicators) carry the same sequence number.
  for (int copy = 0; copy < count; ++copy) {
    if (endpoint.socket_.SendTo(datagram, *endpoint.peer_)) {
      ++endpoint.stats_.datagrams_sent;
    } else {
      ++endpoint.stats_.send_failures;
    }
  }
  return 0;
}

void T38Endpoint::Tick() {
  t38_core_state_t* core = t38_terminal_get_t38_core_state(terminal_);
  socket_.Drain([&](Bytes datagram, const UdpAddress& from) {
    if (!peer_ || !(from == *peer_)) {
      ++stats_.foreign_datagrams;
      return;
    }
    ++stats_.datagrams_received;
    receiver_.Receive(datagram, [&](std::uint16_t seq, Bytes ifp) {
      t38_core_rx_ifp_packet(core, ifp.data(), static_cast<int>(ifp.size()), seq);
    });
  });
  stats_.malformed = receiver_.malformed();
  stats_.lost = receiver_.lost();
  stats_.recovered = receiver_.recovered();
  t38_terminal_send_timeout(terminal_, kTickSamples);
}

}  // namespace casfax::line::sip
