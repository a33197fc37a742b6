#include "lines/sip/sip_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "casfax_fax.h"
#include "fax/transport.h"
#include "lines/simulated/worker.h"
#include "lines/sip/t38_endpoint.h"
#include "managers/embedded/codec.h"
#include "managers/embedded/session_record.h"
#include "os/atomic_write.h"

namespace casfax::line::sip {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kProgressMagic = "casfax-sip-call 1";
constexpr std::string_view kIncomingMagic = "casfax-sip-incoming 1";
constexpr std::size_t kMaxNumber = 47;  // what a control record's phone field holds
// How long a call stays up after its T.30 end is done: the DCN at 300 bit/s takes well under.
constexpr std::chrono::milliseconds kLinger{1000};

// The files of a call in calls/, by the task's handle.
struct CallNames {
  std::string lock, send, whole, progress, record;
};
CallNames NamesOf(std::uint16_t handle) {
  const std::string name = manager::detail::HandleName(handle);
  return {name + ".lock", name + ".send.tif", name + ".whole.tif", name + ".sip", name + ".call"};
}

// Text a far end sent, made safe for a record of lines: printable ASCII only, at most `limit`.
std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() == limit) break;
    if (c >= 0x20 && c < 0x7F) out += c;
  }
  return out;
}

// The number a caller's address gives: the user part of sip:user@host, dialling characters only.
std::string CallerNumber(std::string_view from) {
  if (from.starts_with("sip:")) from.remove_prefix(4);
  if (from.starts_with("sips:")) from.remove_prefix(5);
  from = from.substr(0, from.find('@'));
  std::string number;
  for (const char c : from) {
    if (number.size() == kMaxNumber) break;
    if ((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#') number += c;
  }
  return number;
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "key value" lines after a first line that names the format; nullopt when the first line is not
// `magic` or a line has no space.
std::optional<std::map<std::string, std::string>> ReadRecord(std::span<const std::byte> bytes,
                                                             std::string_view magic) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::map<std::string, std::string> fields;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (first) {
      if (line != magic) return std::nullopt;
      first = false;
      continue;
    }
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    fields[std::string(line.substr(0, space))] = std::string(line.substr(space + 1));
  }
  if (first) return std::nullopt;
  return fields;
}

std::string EncodeProgress(const CallStatus& status, bool record) {
  std::string out(kProgressMagic);
  out += '\n';
  const auto put = [&](std::string_view key, const std::string& value) {
    out += key;
    out += ' ';
    out += value;
    out += '\n';
  };
  put("answered", status.answered ? "1" : "0");
  put("sending", status.sending ? "1" : "0");
  put("pages", std::to_string(status.pages_through));
  put("bit_rate", std::to_string(status.bit_rate));
  put("ident", Printable(status.far_ident, 20));
  put("record", record ? "1" : "0");
  put("sent", status.files.pages.empty() ? "0" : "1");
  if (status.end) {
    put("end", std::to_string(static_cast<int>(status.end->ending)));
    put("kept", std::to_string(status.end->pages_kept));
    put("confirmed", std::to_string(status.end->pages_confirmed));
    put("length", std::to_string(status.end->length));
  }
  return out;
}

// What the owner published; nullopt for anything it could not have written.
std::optional<CallStatus> DecodeProgress(std::span<const std::byte> bytes, bool& record) {
  const auto fields = ReadRecord(bytes, kProgressMagic);
  if (!fields) return std::nullopt;
  const auto field = [&](const char* key) -> std::string_view {
    const auto found = fields->find(key);
    return found == fields->end() ? std::string_view() : std::string_view(found->second);
  };
  CallStatus status;
  const auto pages = ParseNumber<std::uint32_t>(field("pages"));
  const auto bit_rate = ParseNumber<int>(field("bit_rate"));
  if (!pages || !bit_rate || *bit_rate < 0) return std::nullopt;
  status.answered = field("answered") == "1";
  status.sending = field("sending") == "1";
  status.pages_through = *pages;
  status.bit_rate = *bit_rate;
  status.far_ident = Printable(field("ident"), 20);
  record = field("record") == "1";
  if (field("sent") == "1") status.files.pages = "sent";
  if (fields->count("end") != 0) {
    const auto ending = ParseNumber<int>(field("end"));
    const auto kept = ParseNumber<std::uint32_t>(field("kept"));
    const auto confirmed = ParseNumber<std::uint32_t>(field("confirmed"));
    const auto length = ParseNumber<Seconds>(field("length"));
    if (!ending || *ending < 0 || *ending > static_cast<int>(Ending::kWrongNumber) || !kept ||
        !confirmed || !length || *length < 0) {
      return std::nullopt;
    }
    status.end =
        CallEnd{static_cast<Ending>(*ending), Destination::kFarEnd, *kept, *confirmed, *length};
  }
  return status;
}

// The ending a T.30 result gives a call the far end took: a fax end that never said who it is
// (nothing but silence behind the number) is nobody to fax, unless the far end hung up first.
Ending EndingOf(int completion, bool identified, bool far_hung_up) {
  switch (completion) {
    case T30_ERR_OK:
      return Ending::kDelivered;
    case T30_ERR_INCOMPATIBLE:
    case T30_ERR_RX_INCAPABLE:
    case T30_ERR_NORESSUPPORT:
    case T30_ERR_NOSIZESUPPORT:
      return Ending::kIncompatible;
    default:
      return identified || far_hung_up ? Ending::kCut : Ending::kNoAnswer;
  }
}

Ending EndingOf(CallOutcome outcome) {
  switch (outcome) {
    case CallOutcome::kBusy:
      return Ending::kBusy;
    case CallOutcome::kIncompatible:
      return Ending::kIncompatible;
    case CallOutcome::kWrongNumber:
      return Ending::kWrongNumber;
    case CallOutcome::kConnected:  // answered without a usable description
    case CallOutcome::kNoAnswer:
    case CallOutcome::kAuthRefused:
    case CallOutcome::kFailed:
      break;
  }
  return Ending::kNoAnswer;  // nobody took the call: "cannot get through", dialled again
}

Seconds SecondsSince(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return static_cast<Seconds>((elapsed.count() + 999) / 1000);
}

// The call's lock, taken when nobody holds it; an empty Fd otherwise.
os::Fd TryLock(const WorkFolder& folder, const std::string& name, mode_t mode) {
  const fs::path path = folder.Path() / name;
  os::Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {};
  return lock;
}

}  // namespace

// A call the manager put on the line, with its pages opened on the manager's side.
struct Dialled {
  Call call;
  simulated::CallJob job;
};

// One call of the owner's, outgoing or incoming, from dialling (or ringing) to hanging up.
struct FaxCall {
  enum class Phase : std::uint8_t { kDialing, kRinging, kFax, kOver };
  bool outgoing = true;
  Call call;               // outgoing
  simulated::CallJob job;  // outgoing: its pages, opened on the manager's side
  CallId sip = 0;
  Phase phase = Phase::kDialing;
  bool taken = false;  // the far end took the call (2xx)
  std::unique_ptr<T38Endpoint> endpoint;
  LocalMedia local;
  std::optional<SessionDescription> offer;  // incoming: what the caller offered
  Clock::time_point started = Clock::now();
  Clock::time_point answer_at;
  Clock::time_point last_heard;
  std::uint64_t heard = 0;  // datagrams received by the last look
  // The T.30 end, as its handlers report it.
  bool identified = false;  // phase B: the far fax end said who it is
  std::string far_ident;
  std::uint32_t pages = 0;  // pages confirmed (sent) or kept (received)
  std::vector<double> page_seconds;
  double connect_seconds = 0;
  int bit_rate = 0;
  bool ecm_used = false;
  bool finished = false;
  int completion = T30_ERR_CALLDROPPED;
  // Once the T.30 end is done, its last words (the caller's DCN) still go out for a moment
  // before the call is hung up.
  std::optional<Clock::time_point> linger_until;
  std::uint64_t ticks = 0;
  std::optional<Ending> refused;  // the SIP answer that ended the call before any fax
  bool far_hung_up = false;
  std::string far_number;
  std::string receive_name;  // incoming: the pages' file in calls/
  std::string sent_copy;     // outgoing, delivered: every page of the fax as it went out

  double Now() const { return static_cast<double>(ticks) * T38Endpoint::kTickMilliseconds / 1000; }
};

struct SipLine::Runner {
  Runner(const SipLineConfig& config, const std::atomic<std::uint8_t>& rings, os::Fd folder)
      : config(config), rings(rings), folder(std::move(folder)) {
    folder_path = fs::path("/proc/self/fd") / std::to_string(this->folder.get());
  }
  ~Runner() {
    stop = true;
    if (thread.joinable()) thread.join();
  }

  const SipLineConfig& config;
  const std::atomic<std::uint8_t>& rings;
  os::Fd folder;
  fs::path folder_path;  // calls/ through the descriptor, for the libraries that take paths
  std::unique_ptr<UserAgent> agent;
  std::thread thread;
  std::atomic<bool> stop{false};

  std::mutex mutex;  // guards what follows, shared with the manager's thread
  std::condition_variable changed;
  std::deque<Dialled> dials;
  std::set<std::uint16_t> hang_ups;
  std::set<std::uint16_t> forgets;
  std::map<std::uint16_t, CallStatus> status;  // the outgoing calls run here
  std::deque<Incoming> incoming;

  // The line's thread alone.
  std::vector<std::unique_ptr<FaxCall>> calls;
  unsigned serial = 0;

  // Starts the thread, which opens the user agent (sofia's loop belongs to the thread that made
  // it); false with `error` set when the agent cannot listen.
  bool Start(std::string& error) {
    std::optional<std::string> opened;  // empty once open, the reason otherwise
    thread = std::thread([this, &opened] {
      std::string why;
      std::unique_ptr<UserAgent> made = UserAgent::Open(config.agent, why);
      {
        std::lock_guard<std::mutex> lock(mutex);
        agent = std::move(made);
        opened = agent ? std::string() : why;
      }
      changed.notify_all();
      if (agent) Loop();
    });
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return opened.has_value(); });
    error = *opened;
    return agent != nullptr;
  }

  // Asks the thread to drop a call and waits until it has (it may be publishing its files).
  void Forget(std::uint16_t handle) {
    std::unique_lock<std::mutex> lock(mutex);
    forgets.insert(handle);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return forgets.count(handle) == 0; });
  }

  bool Write(const std::string& name, const std::string& text) {
    const std::string temporary = name + ".new";
    os::WriteOptions options;
    options.mode = config.file_mode;
    options.exact_mode = true;
    options.sync = config.flush;
    ::unlinkat(folder.get(), temporary.c_str(), 0);
    return !os::WriteAtomic({folder.get(), temporary.c_str()}, {folder.get(), name.c_str()},
                            std::as_bytes(std::span(text.data(), text.size())), options);
  }

  // The call's status as it stands, for this process and, through calls/, for the others.
  void Publish(FaxCall& fax, std::optional<CallEnd> end = std::nullopt, bool record = false) {
    CallStatus now;
    now.answered = fax.taken;
    now.sending = fax.identified;
    now.far_ident = fax.far_ident;
    // Pages earlier calls got through count as the fax's once the far end answers.
    now.pages_through = fax.pages + (now.answered ? fax.call.first_page : 0);
    now.bit_rate = fax.bit_rate;
    now.end = end;
    const CallNames names = NamesOf(fax.call.id.handle);
    if (record) now.files.record = names.record;
    // The far end confirmed every page of a delivered fax: what it holds is what went out.
    if (end && end->ending == Ending::kDelivered) now.files.pages = fax.sent_copy;
    const std::string text = EncodeProgress(now, record);
    {
      // Known here before the file tells the manager's change watch to look.
      std::lock_guard<std::mutex> lock(mutex);
      status[fax.call.id.handle] = std::move(now);
    }
    Write(names.progress, text);
  }

  static int PhaseB(t30_state_t* t30, void* user_data, int) {
    auto& fax = *static_cast<FaxCall*>(user_data);
    if (!fax.identified) {
      fax.identified = true;
      fax.connect_seconds = fax.Now();
      const char* ident = t30_get_rx_ident(t30);
      fax.far_ident = Printable(ident != nullptr ? ident : "", 20);
    }
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30, &stats);
    fax.bit_rate = stats.bit_rate;
    fax.ecm_used = stats.error_correcting_mode != 0;
    return T30_ERR_OK;
  }
  static void Count(FaxCall& fax, t30_state_t* t30) {
    t30_stats_t stats{};
    t30_get_transfer_statistics(t30, &stats);
    const int pages = fax.outgoing ? stats.pages_tx : stats.pages_rx;
    while (fax.page_seconds.size() < static_cast<std::size_t>(std::max(pages, 0))) {
      fax.page_seconds.push_back(fax.Now());
    }
    fax.pages = static_cast<std::uint32_t>(fax.page_seconds.size());
    if (stats.bit_rate != 0) fax.bit_rate = stats.bit_rate;
  }
  static int PhaseD(t30_state_t* t30, void* user_data, int) {
    Count(*static_cast<FaxCall*>(user_data), t30);
    return T30_ERR_OK;
  }
  static void PhaseE(t30_state_t* t30, void* user_data, int completion) {
    auto& fax = *static_cast<FaxCall*>(user_data);
    Count(fax, t30);
    fax.finished = true;
    fax.completion = completion;
  }

  // Makes the call's endpoint again with what the two descriptions agree, pointed at the far
  // end's stream, and sets up its T.30 end; false when the far end's stream cannot be used.
  bool StartFax(FaxCall& fax, const SessionDescription& far) {
    const MediaDescription* image = far.Find(MediaKind::kT38);
    if (image == nullptr) return false;
    const auto peer = UdpAddress::Parse(image->address, image->port);
    if (!peer) return false;
    const UdpAddress local =
        fax.endpoint ? fax.endpoint->local() : *UdpAddress::Parse(config.agent.address, 0);
    fax.endpoint.reset();
    std::string error;
    fax.endpoint = T38Endpoint::Open(fax.outgoing, AgreeT38(*image, fax.local), local, error);
    if (!fax.endpoint) return false;
    fax.local.port = fax.endpoint->local().port();
    fax.endpoint->SetPeer(*peer);
    t30_state_t* t30 = fax.endpoint->t30();
    fax::detail::ConfigureEnd(t30, fax.outgoing ? fax.call.caller_ident : config.ident, config.ecm);
    if (fax.outgoing) {
      const std::string send = (folder_path / NamesOf(fax.call.id.handle).send).string();
      t30_set_tx_file(t30, send.c_str(), -1, -1);
    } else {
      t30_set_rx_file(t30, (folder_path / fax.receive_name).c_str(), -1);
    }
    t30_set_phase_b_handler(t30, PhaseB, &fax);
    t30_set_phase_d_handler(t30, PhaseD, &fax);
    t30_set_phase_e_handler(t30, PhaseE, &fax);
    fax.phase = FaxCall::Phase::kFax;
    fax.taken = true;
    fax.last_heard = Clock::now();
    return true;
  }

  LocalMedia OurMedia(std::uint16_t port) const {
    LocalMedia media;
    media.kind = MediaKind::kT38;
    media.address = config.agent.address;
    media.port = port;
    media.unpaced = config.unpaced;
    return media;
  }

  void EndOutgoing(FaxCall& fax, Ending ending) {
    fax.phase = FaxCall::Phase::kOver;
    const bool connected = fax.endpoint != nullptr && fax.refused == std::nullopt;
    bool record = false;
    if (connected) {
      fax::SessionResult result;
      result.completion = fax.completion;
      result.completion_text = t30_completion_code_to_str(fax.completion);
      result.answered = fax.identified;
      result.far_ident = fax.far_ident;
      result.connect_seconds = fax.connect_seconds;
      result.page_seconds = fax.page_seconds;
      result.pages_sent = fax.pages;
      result.pages_received = fax.pages;  // each one the far end confirmed it kept
      result.duration_seconds = fax.Now();
      result.bit_rate = fax.bit_rate;
      result.ecm_used = fax.ecm_used;
      record = Write(NamesOf(fax.call.id.handle).record, manager::detail::EncodeSession(result));
    }
    if (ending == Ending::kDelivered) fax.sent_copy = SentCopy(fax);
    fax.endpoint.reset();
    const std::uint32_t confirmed = fax.call.first_page + fax.pages;
    Publish(fax,
            CallEnd{ending, Destination::kFarEnd, confirmed, confirmed, SecondsSince(fax.started)},
            record);
  }

  // The whole fax as it went out, for the far end's copy: the pages this call sent, or for a
  // resumed fax all of them composed again (earlier calls sent the first ones).
  std::string SentCopy(FaxCall& fax) {
    const CallNames names = NamesOf(fax.call.id.handle);
    if (fax.call.first_page == 0) return names.send;
    fax.job.first_page = 0;
    const std::atomic<bool> never{false};
    const bool made = simulated::ComposePages(fax.job, folder_path / names.whole, never).ok() &&
                      ::fchmodat(folder.get(), names.whole.c_str(), config.file_mode, 0) == 0;
    return made ? names.whole : std::string();
  }

  void EndIncoming(FaxCall& fax) {
    fax.phase = FaxCall::Phase::kOver;
    fax.endpoint.reset();
    const std::string base = fax.receive_name.substr(0, fax.receive_name.size() - 4);
    if (fax.pages == 0) {
      ::unlinkat(folder.get(), fax.receive_name.c_str(), 0);
      return;
    }
    const std::string dcx = base + ".dcx";
    if (!fax::MakeDcx(folder_path / fax.receive_name, folder_path / dcx).ok()) return;
    ::fchmodat(folder.get(), fax.receive_name.c_str(), config.file_mode, 0);
    ::fchmodat(folder.get(), dcx.c_str(), config.file_mode, 0);
    Incoming received{fax.far_ident, fax.far_number, fs::path(), fs::path(), fax.pages};
    std::string text(kIncomingMagic);
    text += "\nident " + Printable(received.far_ident, 20) + "\nnumber " + received.far_number +
            "\npages " + std::to_string(received.page_count) + "\n";
    received.pages = fax.receive_name;
    received.dcx = dcx;
    {
      // Queued before the record's rename tells the manager's change watch to look.
      std::lock_guard<std::mutex> lock(mutex);
      incoming.push_back(std::move(received));
    }
    Write(base + ".rx", text);
  }

  void Hangup(FaxCall& fax) {
    if (!fax.far_hung_up && fax.sip != 0) agent->Hangup(fax.sip);
  }

  // The call's T.30 end is done: hang up and say how it went.
  void Finish(FaxCall& fax) {
    Hangup(fax);
    if (fax.outgoing) {
      EndOutgoing(fax, EndingOf(fax.completion, fax.identified, fax.far_hung_up));
    } else {
      EndIncoming(fax);
    }
  }

  void Terminate(FaxCall& fax) {
    if (fax.endpoint && !fax.finished) t30_terminate(fax.endpoint->t30());
    fax.finished = true;
  }

  void Dial(Dialled dialled) {
    auto fax = std::make_unique<FaxCall>();
    fax->call = std::move(dialled.call);
    fax->job = std::move(dialled.job);
    FaxCall& placed = *fax;
    const Call& call = placed.call;
    calls.push_back(std::move(fax));
    Publish(placed);
    const std::atomic<bool> never{false};
    const CallNames names = NamesOf(call.id.handle);
    const fax::Status composed =
        simulated::ComposePages(placed.job, folder_path / names.send, never);
    ::fchmodat(folder.get(), names.send.c_str(), config.file_mode, 0);
    std::string error;
    placed.endpoint = T38Endpoint::Open(true, T38Parameters{},
                                        *UdpAddress::Parse(config.agent.address, 0), error);
    if (!composed.ok() || !placed.endpoint) {
      placed.endpoint.reset();
      placed.refused = Ending::kCut;
      EndOutgoing(placed, Ending::kCut);  // a try that failed here; the manager redials
      return;
    }
    placed.local = OurMedia(placed.endpoint->local().port());
    const std::optional<CallId> sip = agent->Dial(call.number, placed.local);
    if (!sip) {
      placed.refused = Ending::kWrongNumber;
      EndOutgoing(placed, Ending::kWrongNumber);
      return;
    }
    placed.sip = *sip;
  }

  FaxCall* Find(CallId sip) {
    for (const auto& fax : calls) {
      if (fax->sip == sip && fax->phase != FaxCall::Phase::kOver) return fax.get();
    }
    return nullptr;
  }

  bool Busy() const {
    return std::any_of(calls.begin(), calls.end(), [](const std::unique_ptr<FaxCall>& fax) {
      return fax->phase != FaxCall::Phase::kOver;
    });
  }

  void OnIncoming(const CallEvent& event) {
    const std::uint8_t answer_rings = rings.load();
    if (answer_rings == 0) {
      agent->Reject(event.call, 480);  // answering is off
      return;
    }
    if (Busy()) {
      agent->Reject(event.call, 486);
      return;
    }
    if (!event.remote || event.remote->Find(MediaKind::kT38) == nullptr) {
      agent->Reject(event.call, 488);  // no T.38 offered: this line takes no audio fax
      return;
    }
    auto fax = std::make_unique<FaxCall>();
    fax->outgoing = false;
    fax->sip = event.call;
    fax->phase = FaxCall::Phase::kRinging;
    fax->offer = event.remote;
    fax->answer_at = Clock::now() + config.ring * answer_rings;
    fax->far_number = CallerNumber(event.from);
    fax->receive_name =
        "in-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".tif";
    calls.push_back(std::move(fax));
  }

  void Answer(FaxCall& fax) {
    fax.local = OurMedia(0);
    if (!StartFax(fax, *fax.offer)) {
      agent->Reject(fax.sip, 488);
      fax.phase = FaxCall::Phase::kOver;
      return;
    }
    agent->Answer(fax.sip, fax.local);
  }

  void OnEvent(const CallEvent& event) {
    if (event.kind == CallEvent::Kind::kIncoming) {
      OnIncoming(event);
      return;
    }
    FaxCall* fax = Find(event.call);
    if (fax == nullptr) return;
    switch (event.kind) {
      case CallEvent::Kind::kConnected:
        if (!event.remote || !StartFax(*fax, *event.remote)) {
          fax->refused = Ending::kIncompatible;
          agent->Hangup(fax->sip);
          EndOutgoing(*fax, Ending::kIncompatible);
          return;
        }
        Publish(*fax);
        break;
      case CallEvent::Kind::kFailed:
        fax->refused = EndingOf(event.outcome);
        fax->endpoint.reset();
        fax->far_hung_up = true;
        EndOutgoing(*fax, *fax->refused);
        break;
      case CallEvent::Kind::kEnded:
        fax->far_hung_up = true;
        if (fax->phase == FaxCall::Phase::kRinging) {
          fax->phase = FaxCall::Phase::kOver;  // the caller gave up before the answer
        } else if (fax->phase == FaxCall::Phase::kDialing) {
          EndOutgoing(*fax, Ending::kNoAnswer);
        } else {
          Terminate(*fax);
        }
        break;
      case CallEvent::Kind::kOffer: {
        // The far end moves its stream (a refresh that changes nothing never gets here): the
        // fax carries on towards the new address; an offer without T.38 is refused.
        const MediaDescription* image =
            event.remote ? event.remote->Find(MediaKind::kT38) : nullptr;
        const auto peer =
            image != nullptr ? UdpAddress::Parse(image->address, image->port) : std::nullopt;
        if (fax->phase == FaxCall::Phase::kFax && peer) {
          fax->endpoint->SetPeer(*peer);
          agent->AcceptOffer(fax->sip, fax->local);
        } else {
          agent->RefuseOffer(fax->sip);
        }
        break;
      }
      case CallEvent::Kind::kIncoming:
      case CallEvent::Kind::kMediaChanged:
      case CallEvent::Kind::kSwitchRefused:
        break;
    }
  }

  void TakeCommands() {
    std::deque<Dialled> dialled;
    std::set<std::uint16_t> hung_up;
    std::set<std::uint16_t> forgotten;
    {
      std::lock_guard<std::mutex> lock(mutex);
      dialled.swap(dials);
      hung_up.swap(hang_ups);
      forgotten = forgets;
    }
    for (Dialled& call : dialled) Dial(std::move(call));
    for (auto& fax : calls) {
      if (!fax->outgoing || fax->phase == FaxCall::Phase::kOver) continue;
      const std::uint16_t handle = fax->call.id.handle;
      if (hung_up.count(handle) == 0 && forgotten.count(handle) == 0) continue;
      if (fax->phase == FaxCall::Phase::kFax) {
        Terminate(*fax);
        Finish(*fax);
      } else {
        Hangup(*fax);
        fax->refused = Ending::kCut;
        fax->endpoint.reset();
        EndOutgoing(*fax, Ending::kCut);
      }
    }
    if (forgotten.empty()) return;
    std::erase_if(calls, [&](const std::unique_ptr<FaxCall>& fax) {
      return fax->outgoing && forgotten.count(fax->call.id.handle) != 0;
    });
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::uint16_t handle : forgotten) {
      status.erase(handle);
      forgets.erase(handle);
    }
    changed.notify_all();
  }

  void Tick() {
    const Clock::time_point now = Clock::now();
    for (auto& fax : calls) {
      if (fax->phase == FaxCall::Phase::kRinging && now >= fax->answer_at) Answer(*fax);
      if (fax->phase != FaxCall::Phase::kFax) continue;
      const std::uint32_t pages = fax->pages;
      const bool identified = fax->identified;
      fax->endpoint->Tick();
      ++fax->ticks;
      if (fax->endpoint->stats().datagrams_received != fax->heard) {
        fax->heard = fax->endpoint->stats().datagrams_received;
        fax->last_heard = now;
      } else if (now - fax->last_heard >= config.silence) {
        Terminate(*fax);
      }
      if (fax->finished && !fax->linger_until) fax->linger_until = now + kLinger;
      if (fax->finished && (fax->far_hung_up || now >= *fax->linger_until)) {
        Finish(*fax);
      } else if (fax->outgoing && (pages != fax->pages || identified != fax->identified)) {
        Publish(*fax);
      }
    }
    std::erase_if(calls, [](const std::unique_ptr<FaxCall>& fax) {
      return fax->phase == FaxCall::Phase::kOver && !fax->outgoing;
    });
  }

  void Loop() {
    const auto tick = std::chrono::milliseconds(T38Endpoint::kTickMilliseconds);
    Clock::time_point next_tick = Clock::now();
    while (!stop.load()) {
      TakeCommands();
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
      agent->Step(std::clamp(wait, std::chrono::milliseconds(0), tick));
      while (auto event = agent->NextEvent()) OnEvent(*event);
      const Clock::time_point now = Clock::now();
      if (now < next_tick) continue;
      Tick();
      next_tick += tick;
      if (now - next_tick > 10 * tick) next_tick = now;  // a stall is not made up in a burst
    }
    // What this process runs goes with it: hung up, and cut for whoever looks next.
    for (auto& fax : calls) {
      if (fax->phase == FaxCall::Phase::kOver) continue;
      Hangup(*fax);
      fax->endpoint.reset();
    }
    calls.clear();
    agent.reset();
  }
};

SipLine::SipLine(SipLineConfig config, WorkFolder& folder)
    : config_(std::move(config)), folder_(folder) {}

std::unique_ptr<SipLine> SipLine::Open(SipLineConfig config, WorkFolder& folder,
                                       std::string& error) {
  std::unique_ptr<SipLine> line(new SipLine(std::move(config), folder));
  if (!line->config_.owner) return line;
  os::Fd calls(folder.Duplicate());
  if (!calls) {
    error = "cannot open the calls folder " + folder.Path().string();
    return nullptr;
  }
  auto runner = std::make_unique<Runner>(line->config_, line->rings_, std::move(calls));
  if (!runner->Start(error)) return nullptr;
  line->port_ = runner->agent->port();
  // Faxes received before a stop and not yet filed are handed over again; a reception a dead
  // process left unfinished goes.
  std::set<std::string> names;
  std::vector<Incoming> left;
  for (std::string& name : folder.Names()) {
    if (name.starts_with("in-")) names.insert(std::move(name));
  }
  for (const std::string& name : names) {
    if (!name.ends_with(".rx")) continue;
    const std::string base = name.substr(0, name.size() - 3);
    const auto bytes = folder.Read(folder.Path() / name);
    const auto fields = bytes ? ReadRecord(*bytes, kIncomingMagic) : std::nullopt;
    const auto pages = fields && fields->count("pages") != 0
                           ? ParseNumber<std::uint32_t>(fields->at("pages"))
                           : std::nullopt;
    if (pages && names.count(base + ".tif") != 0 && names.count(base + ".dcx") != 0) {
      left.push_back({Printable(fields->count("ident") ? fields->at("ident") : "", 20),
                      CallerNumber(fields->count("number") ? fields->at("number") : ""),
                      base + ".tif", base + ".dcx", *pages});
    } else {
      folder.Remove(folder.Path() / name);
    }
  }
  for (const std::string& name : names) {
    const std::size_t dash = name.find('-', 3);
    const auto pid = ParseNumber<pid_t>(std::string_view(name).substr(3, dash - 3));
    const std::string base = name.substr(0, name.find('.'));
    const bool kept = names.count(base + ".rx") != 0 && folder.Read(folder.Path() / (base + ".rx"));
    if (!kept && pid && *pid != ::getpid() && ::kill(*pid, 0) != 0 && errno == ESRCH) {
      folder.Remove(folder.Path() / name);
    }
  }
  {
    std::lock_guard<std::mutex> lock(runner->mutex);
    runner->incoming.insert(runner->incoming.end(), left.begin(), left.end());
  }
  line->runner_ = std::move(runner);
  return line;
}

SipLine::~SipLine() { runner_.reset(); }

void SipLine::Dial(const Call& call) {
  const auto found = followed_.find(call.id.handle);
  if (found != followed_.end()) {
    if (found->second.call.id == call.id) return;
    Release(call.id.handle);  // dialled again: the earlier try is over
  }
  Followed& followed = followed_[call.id.handle];
  followed.call = call;
  if (!runner_) return;  // followed through what the owner publishes
  const CallNames names = NamesOf(call.id.handle);
  followed.lock = TryLock(folder_, names.lock, config_.file_mode);
  if (!followed.lock) return;  // another process runs it
  if (folder_.Read(folder_.Path() / names.progress)) {
    followed.lock = os::Fd();  // begun by a process now gone: Status reads how far it got
    return;
  }
  followed.running = true;
  Dialled dialled;
  dialled.call = call;
  for (const fs::path& page : call.pages) dialled.job.pages.emplace_back(folder_.OpenPages(page));
  dialled.job.total_pages = call.total_pages;
  dialled.job.first_page = call.first_page;
  dialled.job.header = call.header;
  std::lock_guard<std::mutex> lock(runner_->mutex);
  runner_->dials.push_back(std::move(dialled));
}

std::optional<CallStatus> SipLine::Published(const Followed& followed) const {
  const CallNames names = NamesOf(followed.call.id.handle);
  bool record = false;
  const auto read = [&]() -> std::optional<CallStatus> {
    const auto bytes = folder_.Read(folder_.Path() / names.progress);
    if (!bytes) return std::nullopt;
    auto status = DecodeProgress(*bytes, record);
    if (!status) status = CallStatus{};  // damaged: nothing of it is believed
    return status;
  };
  std::optional<CallStatus> status = read();
  if (status && !status->end) {
    // Begun and not ended: its owner runs it, or died running it.
    if (const os::Fd lock = TryLock(folder_, names.lock, config_.file_mode)) {
      status = read();  // the owner may have ended it just before letting go
      if (status && !status->end) {
        status->end = CallEnd{Ending::kCut, Destination::kFarEnd, status->pages_through,
                              status->pages_through, 0};
      }
    }
  }
  if (status && status->end && record) status->files.record = names.record;
  if (status && !status->files.pages.empty()) status->files.pages = names.send;
  return status;
}

std::optional<CallStatus> SipLine::Status(const line::CallId& call, Seconds now) {
  const auto found = followed_.find(call.handle);
  if (found == followed_.end() || found->second.call.id != call) return std::nullopt;
  Followed& followed = found->second;
  const Seconds elapsed = std::max<Seconds>(0, now - call.dialled_at);
  std::optional<CallStatus> status;
  if (followed.running) {
    std::lock_guard<std::mutex> lock(runner_->mutex);
    const auto own = runner_->status.find(call.handle);
    if (own != runner_->status.end()) status = own->second;
  } else if (followed.settled) {
    status = followed.settled;
  } else {
    status = Published(followed);
    if (status && status->end) followed.settled = status;
  }
  if (!status) status = CallStatus{};
  if (status->end) {
    // A length the manager's clock has not reached yet (a dead owner's, unknown) is now's.
    if (status->end->length == 0) status->end->length = elapsed;
    status->elapsed = status->end->length;
  } else {
    status->elapsed = elapsed;
  }
  for (fs::path* file : {&status->files.record, &status->files.pages}) {
    if (!file->empty()) *file = folder_.Path() / file->filename();
  }
  return status;
}

Wake SipLine::NextChange(Seconds) {
  // Every change is published in calls/, which the manager's change descriptor watches.
  return {};
}

void SipLine::Abort(const line::CallId& call) {
  const auto found = followed_.find(call.handle);
  if (!runner_ || found == followed_.end() || !found->second.running) return;
  std::lock_guard<std::mutex> lock(runner_->mutex);
  runner_->hang_ups.insert(call.handle);
}

void SipLine::Release(std::uint16_t handle) {
  const auto found = followed_.find(handle);
  if (found != followed_.end() && found->second.running) runner_->Forget(handle);
  const CallNames names = NamesOf(handle);
  for (const std::string& name :
       {names.send, names.whole, names.progress, names.record, names.lock}) {
    folder_.Remove(folder_.Path() / name);
  }
  if (found != followed_.end()) followed_.erase(found);
}

void SipLine::ReleaseAllBut(std::uint16_t on_line) {
  std::set<std::uint16_t> stale;
  for (const std::string& name : folder_.Names()) {
    unsigned handle = 0;
    const char* digits_end = name.data() + std::min<std::size_t>(4, name.size());
    const auto [end, parsed] = std::from_chars(name.data(), digits_end, handle, 16);
    if (parsed == std::errc{} && end == name.data() + 4 && handle != 0 && handle != on_line &&
        !followed_.count(static_cast<std::uint16_t>(handle))) {
      stale.insert(static_cast<std::uint16_t>(handle));
    }
  }
  for (const std::uint16_t handle : stale) Release(handle);
}

std::optional<Incoming> SipLine::TakeIncoming() {
  if (!runner_) return std::nullopt;
  std::optional<Incoming> fax;
  {
    std::lock_guard<std::mutex> lock(runner_->mutex);
    if (runner_->incoming.empty()) return std::nullopt;
    fax = std::move(runner_->incoming.front());
    runner_->incoming.pop_front();
  }
  // The manager files the pages at once, under its lock: the record that would hand them over
  // again after a stop goes now.
  const std::string base = fax->pages.stem().string();
  fax->pages = folder_.Path() / fax->pages;
  fax->dcx = folder_.Path() / fax->dcx;
  folder_.Remove(folder_.Path() / (base + ".rx"));
  return fax;
}

}  // namespace casfax::line::sip
