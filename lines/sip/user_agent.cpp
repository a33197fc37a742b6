/*
 * Places and takes SIP calls for fax over sofia-sip's nua, and keeps one registration if a
 * registrar is set. Control enters through Step: the stack runs its callbacks, which update a
 * SipCall and queue CallEvents, then deadlines are checked and finished calls dropped. The owner
 * drains NextEvent and replies with calls such as Answer, AcceptOffer or Hangup, naming the call
 * by its id. Session descriptions are written and read here, because nua's own media handling is
 * turned off. Impl holds all shared state without a lock, so Step and the other methods belong on
 * one thread.
 */
#include "lines/sip/user_agent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <vector>

#include "lines/sip/udp.h"

// sofia-sip's nua hands back two pointers of the application's own: the agent's and a call's.
namespace casfax::line::sip {
struct SipCall;
}  // namespace casfax::line::sip
// Both macros must be set before nua.h is included: it types the callback's two application
// pointers with them, and Impl::Callback would not match what nua_create expects otherwise.
#define NUA_MAGIC_T casfax::line::sip::UserAgent::Impl
#define NUA_HMAGIC_T casfax::line::sip::SipCall
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_tag_io.h>
#include <sofia-sip/url.h>

namespace casfax::line::sip {

using Clock = std::chrono::steady_clock;

// One call, from its INVITE until Collect drops it. The nua handle carries a raw pointer to this
// object, so the handle has to be unbound before the object is freed.
struct SipCall {
  enum class State : std::uint8_t { kDialing, kIncoming, kEstablished, kEnded };
  CallId id = 0;
  nua_handle_t* handle = nullptr;
  // Moves forward only, from kDialing or kIncoming to kEstablished to kEnded, and may skip
  // straight to kEnded.
  State state = State::kDialing;
  // Our side of the media. A re-INVITE of ours leaves it alone until a 2xx with a readable answer
  // arrives; until then the new description waits in proposed.
  LocalMedia local;
  std::optional<LocalMedia> proposed;  // our re-INVITE's description, until it is answered
  std::optional<SessionDescription> remote;
  std::optional<SessionDescription> offered;  // the far end's re-INVITE, until the owner answers
  std::uint64_t session_id = 0;
  // The next description number to hand out, not the last one used: after the first description,
  // numbered 0, this holds 1.
  std::uint64_t version = 0;
  std::optional<Clock::time_point> deadline;  // dial, answer or offer timeout
  bool authenticated = false;                 // credentials were sent once for this request
  // The stack is done with the call (its dialog ended, or its INVITE failed for good): its
  // handle may go once the ended event is out.
  bool released = false;
};

// Everything the agent shares between the stack's callbacks and the public methods. Its address is
// given to nua_create, so it must not move while the stack lives; passing the unique_ptr on keeps
// it in place.
struct UserAgent::Impl {
  UserAgentOptions options;
  su_root_t* root = nullptr;
  nua_t* nua = nullptr;
  std::uint16_t port = 0;
  // Held by unique_ptr so that a SipCall keeps its address while the map changes, since nua
  // handles point straight at it.
  std::map<CallId, std::unique_ptr<SipCall>> calls;
  std::vector<nua_handle_t*> finished_handles;  // destroyed once the stack is out of its step
  std::deque<CallEvent> events;
  CallId next_call = 1;
  bool shut_down = false;
  nua_handle_t* registration_handle = nullptr;
  Registration registration = Registration::kNone;
  int registration_status = 0;
  // Counts each successful answer from the registrar, refreshes included, so an owner can tell a
  // renewal from an unchanged state.
  int registrations = 0;
  bool registration_authenticated = false;  // credentials went for the request in progress

  // The outcome is worked out from the status for kFailed alone; other kinds carry kConnected
  // whatever their status, so an owner should read it only on a failure.
  void Queue(SipCall& call, CallEvent::Kind kind, int status = 0,
             std::optional<SessionDescription> remote = std::nullopt, std::string from = {}) {
    CallEvent event;
    event.call = call.id;
    event.kind = kind;
    event.status = status;
    event.outcome =
        kind == CallEvent::Kind::kFailed ? OutcomeForStatus(status) : CallOutcome::kConnected;
    event.remote = std::move(remote);
    event.from = std::move(from);
    events.push_back(std::move(event));
  }

  // The first ending wins. Hangup, a timeout, a BYE and the stack's terminated state can all
  // arrive for one call, and the early return keeps the owner from getting a second ending event.
  // It does not release the handle; the released flag does that.
  void End(SipCall& call, CallEvent::Kind kind, int status) {
    if (call.state == SipCall::State::kEnded) return;
    call.state = SipCall::State::kEnded;
    call.deadline.reset();
    Queue(call, kind, status);
  }

  // Null for an id that was never given out or whose call has been collected, which is why the
  // public methods treat an unknown id as nothing to do.
  SipCall* Find(CallId id) {
    const auto found = calls.find(id);
    return found == calls.end() ? nullptr : found->second.get();
  }

  // Does not bind the handle: the caller must do that with the returned call, or later events for
  // the handle arrive with a null call.
  SipCall& NewCall(nua_handle_t* handle, SipCall::State state) {
    auto call = std::make_unique<SipCall>();
    call->id = next_call++;
    call->handle = handle;
    call->state = state;
    call->session_id =
        static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()) ^ (call->id << 48);
    SipCall& ref = *call;
    calls.emplace(ref.id, std::move(call));
    return ref;
  }

  // Uses up a version number with each description, so a far end can see that the session changed.
  // A refresh that changes nothing must not go through here.
  std::string Sdp(SipCall& call, const LocalMedia& media) {
    return WriteSdp(media, call.session_id, call.version++);
  }

  // The SDP a request or response carries; nullopt (and the reason) when it has none or it is
  // malformed.
  static std::optional<SessionDescription> Body(const sip_t* sip, std::string& error) {
    if (sip == nullptr || sip->sip_payload == nullptr || sip->sip_payload->pl_len == 0) {
      error = "no session description";
      return std::nullopt;
    }
    // A body with no content type at all is let through to ParseSdp; only one that names another
    // type is refused.
    if (sip->sip_content_type != nullptr && sip->sip_content_type->c_type != nullptr &&
        std::string_view(sip->sip_content_type->c_type) != "application/sdp") {
      error = "the body is not a session description";
      return std::nullopt;
    }
    return ParseSdp(std::string_view(sip->sip_payload->pl_data, sip->sip_payload->pl_len), error);
  }

  void Respond(SipCall& call, int status, const char* phrase, const std::string* sdp = nullptr) {
    if (sdp != nullptr) {
      nua_respond(call.handle, status, phrase, SIPTAG_CONTENT_TYPE_STR("application/sdp"),
                  SIPTAG_PAYLOAD_STR(sdp->c_str()), TAG_END());
    } else {
      nua_respond(call.handle, status, phrase, TAG_END());
    }
  }

  // Serves both the first INVITE and a re-INVITE. Clearing the flag gives each new request its own
  // single try at credentials.
  void Invite(SipCall& call, const LocalMedia& media) {
    const std::string sdp = Sdp(call, media);
    call.authenticated = false;
    nua_invite(call.handle, SIPTAG_CONTENT_TYPE_STR("application/sdp"),
               SIPTAG_PAYLOAD_STR(sdp.c_str()), TAG_END());
  }

  // A 401 or 407: the credentials go once; a second challenge is a refusal.
  bool Authenticate(SipCall& call, const sip_t* sip) {
    // False means the challenge is not being answered, and OnInviteAnswered then goes on to treat
    // the 401 or 407 as an ordinary refusal.
    if (!options.credentials || call.authenticated || sip == nullptr) return false;
    const msg_auth_t* challenge = sip->sip_www_authenticate != nullptr
                                      ? sip->sip_www_authenticate
                                      : sip->sip_proxy_authenticate;
    if (challenge == nullptr || challenge->au_scheme == nullptr) return false;
    const char* realm = msg_params_find(challenge->au_params, "realm=");
    if (realm == nullptr) return false;
    // Set before sending, so that if the same INVITE is challenged again the check above fails and
    // wrong credentials cannot loop.
    call.authenticated = true;
    const std::string auth = std::string(challenge->au_scheme) + ":" + realm + ":" +
                             options.credentials->user + ":" + options.credentials->password;
    nua_authenticate(call.handle, NUTAG_AUTH(auth.c_str()), TAG_END());
    return true;
  }

  // A null call means the handle is new and this is a fresh incoming call; otherwise it is a
  // re-INVITE inside a known one. Either the request is answered here, or an event is queued and a
  // deadline set for the owner to answer by.
  void OnInvite(nua_handle_t* handle, SipCall* call, const sip_t* sip) {
    std::string error;
    std::optional<SessionDescription> offer = Body(sip, error);
    if (call == nullptr) {
      SipCall& incoming = NewCall(handle, SipCall::State::kIncoming);
      // From here on the stack passes this call with the handle's events, which routes a later
      // CANCEL or BYE to it.
      nua_handle_bind(handle, &incoming);
      if (!offer) {
        // An INVITE without an offer, or with one that cannot be read, is not a fax call this
        // station can take.
        incoming.state = SipCall::State::kEnded;
        Respond(incoming, 488, "Not Acceptable Here");
        return;
      }
      // Copied, not moved, because the same offer is moved into the event further down.
      incoming.remote = offer;
      incoming.deadline = Clock::now() + options.answer_timeout;
      std::string from;
      if (sip != nullptr && sip->sip_from != nullptr) {
        // With a null home the string is allocated on its own and has to be given back with
        // su_free.
        char* text = url_as_string(nullptr, sip->sip_from->a_url);
        if (text != nullptr) {
          from = text;
          su_free(nullptr, text);
        }
      }
      Respond(incoming, SIP_180_RINGING);
      Queue(incoming, CallEvent::Kind::kIncoming, 0, std::move(offer), std::move(from));
      return;
    }
    // Only one media change may be open at a time. If our own re-INVITE is unanswered, or an
    // earlier offer still waits for the owner, 491 tells the far end to try again later.
    if (call->state != SipCall::State::kEstablished || call->offered || call->proposed) {
      Respond(*call, 491, "Request Pending");
      return;
    }
    if (!offer) {
      Respond(*call, 488, "Not Acceptable Here");
      return;
    }
    // A refresh that changes nothing (a session timer's re-INVITE) leaves the media alone.
    if (call->remote && offer->media == call->remote->media) {
      // Repeats the last version number handed out, since nothing changed: a call answered once
      // has version 1, so this sends 0 again and leaves the counter alone.
      const std::string sdp = WriteSdp(call->local, call->session_id, call->version - 1);
      Respond(*call, SIP_200_OK, &sdp);
      return;
    }
    call->offered = offer;
    // If the owner neither accepts nor refuses by then, CheckTimers refuses with 488 and the call
    // goes on with its old media.
    call->deadline = Clock::now() + options.answer_timeout;
    Queue(*call, CallEvent::Kind::kOffer, 0, std::move(offer));
  }

  // Takes the answers to both kinds of INVITE and tells them apart by state: kDialing means the
  // first one, kEstablished means a re-INVITE. Provisional answers are ignored, so ringing does
  // not extend the dial deadline.
  void OnInviteAnswered(SipCall& call, int status, const sip_t* sip) {
    if (status < 200) return;
    if (call.state == SipCall::State::kEnded) {
      // Answered after we gave up on it (a CANCEL crossed the 200): hang it up.
      if (status < 300) nua_bye(call.handle, TAG_END());
      return;
    }
    // When credentials go out the call stays as it is, with its deadline still running, and the
    // next answer comes back through here.
    if ((status == 401 || status == 407) && Authenticate(call, sip)) return;
    std::string error;
    if (call.state == SipCall::State::kDialing) {
      if (status >= 300) {
        // A final refusal leaves no dialog to close, so the handle can go as soon as the owner has
        // taken the failure event.
        call.released = true;
        End(call, CallEvent::Kind::kFailed, status);
        return;
      }
      std::optional<SessionDescription> answer = Body(sip, error);
      if (!answer) {
        // The far end accepted, but without a description we can read. The call is reported as
        // failed with 488, which maps to kIncompatible, and the BYE closes the dialog the 2xx
        // opened.
        End(call, CallEvent::Kind::kFailed, 488);
        nua_bye(call.handle, TAG_END());
        return;
      }
      call.state = SipCall::State::kEstablished;
      call.deadline.reset();
      call.remote = answer;
      Queue(call, CallEvent::Kind::kConnected, status, std::move(answer));
      return;
    }
    // With no proposal open there is nothing for this answer to settle.
    if (!call.proposed) return;
    const LocalMedia proposed = *call.proposed;
    call.proposed.reset();
    std::optional<SessionDescription> answer =
        status < 300 ? Body(sip, error) : std::optional<SessionDescription>();
    if (!answer) {
      // local and remote stay as they were. A 2xx without a readable description is reported as
      // 488, so the owner does not see a success code on a refusal.
      Queue(call, CallEvent::Kind::kSwitchRefused, status < 300 ? 488 : status);
      return;
    }
    // Both sides change together and only now, so local_media and remote_media describe the old
    // session until the answer is in.
    call.local = proposed;
    call.remote = answer;
    Queue(call, CallEvent::Kind::kMediaChanged, status, std::move(answer));
  }

  void OnEvent(nua_event_t event, int status, nua_handle_t* handle, SipCall* call, const sip_t* sip,
               tagi_t tags[]) {
    switch (event) {
      case nua_i_invite:
        OnInvite(handle, call, sip);
        break;
      case nua_r_invite:
        if (call != nullptr) OnInviteAnswered(*call, status, sip);
        break;
      case nua_i_cancel:
        if (call != nullptr) End(*call, CallEvent::Kind::kEnded, 487);
        break;
      case nua_i_bye:
      case nua_r_bye:
        if (call != nullptr) End(*call, CallEvent::Kind::kEnded, status);
        break;
      case nua_i_state: {
        // Stays at init if the event carries no call state tag, and is then ignored like any state
        // but terminated.
        int state = nua_callstate_init;
        tl_gets(tags, NUTAG_CALLSTATE_REF(state), TAG_END());
        if (state != nua_callstate_terminated || call == nullptr) break;
        // The one place where a call that got past dialing is marked released, so a call ended by
        // Hangup or a BYE stays in the map until the stack reports it terminated.
        call->released = true;
        if (call->state == SipCall::State::kDialing) {
          // A terminated dial may carry a status below 300. Passing on 200, say, would make
          // OutcomeForStatus call the failure kConnected, so 500 stands in.
          End(*call, CallEvent::Kind::kFailed, status >= 300 ? status : 500);
        } else {
          End(*call, CallEvent::Kind::kEnded, status);
        }
        break;
      }
      case nua_r_register:
        if (handle == registration_handle) OnRegistered(status, sip);
        break;
      case nua_r_shutdown:
        // The stack may report progress with 1xx before it is done; only a final status ends the
        // destructor's wait.
        if (status >= 200) shut_down = true;
        break;
      default:
        // Requests this station does not take outside a call (OPTIONS, MESSAGE, ...) are
        // answered by the stack itself; a handle it made for one is not ours to keep.
        if (call == nullptr && handle != nullptr && handle != registration_handle &&
            event != nua_r_set_params && event != nua_r_get_params) {
          finished_handles.push_back(handle);
        }
        break;
    }
  }

  // The registrar's answer to a REGISTER (the first or a refresh); its challenge is answered once
  // a request.
  void OnRegistered(int status, const sip_t* sip) {
    if (status < 200) return;
    if (status == 401 || status == 407) {
      if (options.credentials && !registration_authenticated && sip != nullptr) {
        const msg_auth_t* challenge = sip->sip_www_authenticate != nullptr
                                          ? sip->sip_www_authenticate
                                          : sip->sip_proxy_authenticate;
        const char* realm = challenge != nullptr && challenge->au_scheme != nullptr
                                ? msg_params_find(challenge->au_params, "realm=")
                                : nullptr;
        if (realm != nullptr) {
          // Stays set across the return below, so a second challenge to the same request falls
          // through and is recorded as kFailed with its 401 or 407.
          registration_authenticated = true;
          const std::string auth = std::string(challenge->au_scheme) + ":" + realm + ":" +
                                   options.credentials->user + ":" + options.credentials->password;
          nua_authenticate(registration_handle, NUTAG_AUTH(auth.c_str()), TAG_END());
          return;
        }
      }
    }
    registration_authenticated = false;  // a refresh is challenged afresh
    registration_status = status;
    if (status < 300) {
      registration = Registration::kRegistered;
      ++registrations;
    } else {
      registration = Registration::kFailed;
    }
  }

  static void Callback(nua_event_t event, int status, char const*, nua_t*, Impl* impl,
                       nua_handle_t* handle, SipCall* call, sip_t const* sip, tagi_t tags[]) {
    impl->OnEvent(event, status, handle, call, sip, tags);
  }

  // Runs only from Step, so a deadline takes effect at the first Step after it passes, not at the
  // exact moment. Ending a call here does not erase it, which keeps the loop's iterator valid.
  void CheckTimers() {
    const Clock::time_point now = Clock::now();
    for (auto& [id, call] : calls) {
      if (!call->deadline || now < *call->deadline) continue;
      // Cleared for every state up front; the established case does not go through End, and would
      // otherwise come up again at the next Step.
      call->deadline.reset();
      switch (call->state) {
        case SipCall::State::kDialing:
          // A 200 may already be on its way. The call is then kEnded when it arrives, and
          // OnInviteAnswered hangs it up.
          nua_cancel(call->handle, TAG_END());
          End(*call, CallEvent::Kind::kFailed, 408);
          break;
        case SipCall::State::kIncoming:
          Respond(*call, SIP_480_TEMPORARILY_UNAVAILABLE);
          End(*call, CallEvent::Kind::kEnded, 480);
          break;
        case SipCall::State::kEstablished:
          // Only the offer is refused; the call itself stays up. Status 408 and 480 in the cases
          // above both read as no answer, while this one queues no event at all.
          if (call->offered) {
            call->offered.reset();
            Respond(*call, SIP_488_NOT_ACCEPTABLE);
          }
          break;
        case SipCall::State::kEnded:
          break;
      }
    }
  }

  // Calls that are over and that nobody will ask about again (their ended event is out).
  void Collect() {
    // A call goes when three things hold: it has ended, the stack has released it, and no event of
    // its own is still queued. Until then the owner can still look up its media after seeing the
    // ending.
    for (auto it = calls.begin(); it != calls.end();) {
      SipCall& call = *it->second;
      const bool reported = std::none_of(events.begin(), events.end(),
                                         [&](const CallEvent& e) { return e.call == call.id; });
      if (call.state == SipCall::State::kEnded && call.released && reported) {
        // Unbound before the SipCall is freed, so an event that still comes for this handle brings
        // a null call instead of a dangling pointer.
        nua_handle_bind(call.handle, nullptr);
        finished_handles.push_back(call.handle);
        it = calls.erase(it);
      } else {
        ++it;
      }
    }
  }
};

// Statuses not listed fall to kFailed, redirects and 603 among them.
CallOutcome OutcomeForStatus(int status) {
  if (status >= 200 && status < 300) return CallOutcome::kConnected;
  switch (status) {
    case 486:
    case 600:
      return CallOutcome::kBusy;
    case 408:
    case 480:
      return CallOutcome::kNoAnswer;
    case 488:
    case 415:
      return CallOutcome::kIncompatible;
    case 404:
    case 484:
    case 604:
      return CallOutcome::kWrongNumber;
    case 401:
    case 407:
      return CallOutcome::kAuthRefused;
    default:
      return CallOutcome::kFailed;
  }
}

// Reads from the file if a path is given and from the environment otherwise; the two are never
// mixed. Null comes with a reason in error.
std::optional<Credentials> LoadCredentials(const std::filesystem::path& file, std::string& error) {
  Credentials credentials;
  if (!file.empty()) {
    struct stat status {};
    if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
      error = "the credentials file " + file.string() + " is not a regular file";
      return std::nullopt;
    }
    // The mask covers all group and other bits: 0640 leaves 040 and is refused, while 0600 and
    // 0400 leave 0 and pass. The owner must be the effective user of this process.
    if ((status.st_mode & 077) != 0 || status.st_uid != geteuid()) {
      error = "the credentials file " + file.string() +
              " must be this user's and of mode 0600: others could read it";
      return std::nullopt;
    }
    std::ifstream in(file);
    std::string line;
    // Stops after 64 lines, whatever the file's size. If a key is repeated, the last one read
    // counts.
    for (int lines = 0; lines < 64 && std::getline(in, line); ++lines) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Split at the first equals sign, so password=a=b gives a=b. Nothing is trimmed: a space
      // before the sign makes the key unknown, and one after it becomes part of the value.
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      if (key == "user") credentials.user = line.substr(equals + 1);
      if (key == "password") credentials.password = line.substr(equals + 1);
    }
  } else {
    const char* user = std::getenv("CASFAX_SIP_USER");
    const char* password = std::getenv("CASFAX_SIP_PASSWORD");
    if (user != nullptr) credentials.user = user;
    if (password != nullptr) credentials.password = password;
  }
  if (credentials.user.empty() || credentials.password.empty()) {
    error = file.empty() ? "CASFAX_SIP_USER and CASFAX_SIP_PASSWORD are not both set"
                         : "the credentials file " + file.string() + " lacks a user or a password";
    return std::nullopt;
  }
  // The digest string sofia reads separates its parts with colons.
  if (credentials.user.find(':') != std::string::npos) {
    error = "a SIP user name cannot contain ':'";
    return std::nullopt;
  }
  return credentials;
}

UserAgent::UserAgent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { port_ = impl_->port; }

// Builds in the order su_init, root, nua, registration, and the destructor takes these down in
// reverse. A null result comes with a reason in error.
std::unique_ptr<UserAgent> UserAgent::Open(const UserAgentOptions& options, std::string& error) {
  const std::optional<UdpAddress> address = UdpAddress::Parse(options.address, options.port);
  if (!address) {
    error = "the SIP address is not a numeric address: " + options.address;
    return nullptr;
  }
  std::uint16_t port = options.port;
  if (port == 0) {
    // A free port, found by binding one: sofia reports no port it picked itself.
    std::optional<UdpSocket> probe = UdpSocket::Open(*address, error);
    // The probe goes out of scope at the end of this block, before nua_create needs the port for
    // itself.
    if (!probe) return nullptr;
    port = probe->local().port();
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->port = port;
  if (su_init() != 0) {
    error = "cannot start the SIP stack";
    return nullptr;
  }
  impl->root = su_root_create(nullptr);
  if (impl->root == nullptr) {
    su_deinit();
    error = "cannot start the SIP stack's loop";
    return nullptr;
  }
  // An IPv6 address needs brackets in a URI, or its colons would run into the one before the port.
  const std::string host = address->ipv6() ? "[" + options.address + "]" : options.address;
  const std::string url = "sip:" + host + ":" + std::to_string(port) + ";transport=udp";
  const std::string from = "<sip:" + options.user + "@" + host + ":" + std::to_string(port) + ">";
  // The stack gets the raw Impl pointer for its callbacks. NUTAG_MEDIA_ENABLE(0) keeps nua from
  // handling SDP itself, which leaves the bodies to Sdp and Body.
  impl->nua = nua_create(
      impl->root, Impl::Callback, impl.get(), NUTAG_URL(url.c_str()), NUTAG_MEDIA_ENABLE(0),
      NUTAG_M_USERNAME(options.user.c_str()), SIPTAG_FROM_STR(from.c_str()),
      TAG_IF(!options.outbound_proxy.empty(), NUTAG_PROXY(options.outbound_proxy.c_str())),
      TAG_END());
  if (impl->nua == nullptr) {
    su_root_destroy(impl->root);
    su_deinit();
    error = "cannot listen for SIP on " + host + ":" + std::to_string(port);
    return nullptr;
  }
  if (!options.registrar.empty()) {
    const std::string& domain = options.domain.empty() ? host : options.domain;
    const std::string aor = "sip:" + options.user + "@" + domain;
    impl->registration_handle = nua_handle(impl->nua, nullptr, SIPTAG_TO_STR(aor.c_str()),
                                           SIPTAG_FROM_STR(aor.c_str()), TAG_END());
    if (impl->registration_handle == nullptr) {
      error = "cannot register with " + options.registrar;
      return nullptr;
    }
    // Only the starting state: the result arrives in OnRegistered during a later Step, so a
    // successful Open does not mean the registrar accepted us.
    impl->registration = Registration::kRegistering;
    const std::string expires = std::to_string(options.registration_expiry.count());
    // Plain registration: no outbound keep-alives or self-checks, which registrars rarely want.
    nua_register(impl->registration_handle, NUTAG_REGISTRAR(options.registrar.c_str()),
                 SIPTAG_EXPIRES_STR(expires.c_str()),
                 NUTAG_OUTBOUND("no-options-keepalive no-validate"), TAG_END());
  }
  return std::unique_ptr<UserAgent>(new UserAgent(std::move(impl)));
}

Registration UserAgent::registration() const { return impl_->registration; }
int UserAgent::registration_status() const { return impl_->registration_status; }
int UserAgent::registrations() const { return impl_->registrations; }

UserAgent::~UserAgent() {
  Impl& impl = *impl_;
  // Calls the stack is done with go first: one refused with a challenge waits in the stack for
  // credentials and would hold the shutdown. The shutdown ends the others (BYE, CANCEL).
  for (auto it = impl.calls.begin(); it != impl.calls.end();) {
    if (!it->second->released) {
      ++it;
      continue;
    }
    nua_handle_bind(it->second->handle, nullptr);
    nua_handle_destroy(it->second->handle);
    it = impl.calls.erase(it);
  }
  // Completion is reported by an event, so the loop below has to keep running the root; Impl must
  // stay alive meanwhile because callbacks still reach it.
  nua_shutdown(impl.nua);
  // The stack says goodbye to its calls and transactions; it is not waited on for ever.
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
  while (!impl.shut_down && Clock::now() < give_up) su_root_step(impl.root, 50);
  for (auto& [id, call] : impl.calls) {
    nua_handle_bind(call->handle, nullptr);
    nua_handle_destroy(call->handle);
  }
  for (nua_handle_t* handle : impl.finished_handles) nua_handle_destroy(handle);
  if (impl.registration_handle != nullptr) nua_handle_destroy(impl.registration_handle);
  nua_destroy(impl.nua);
  su_root_destroy(impl.root);
  su_deinit();
}

// Handles are destroyed after su_root_step returns, because the callbacks that put them on the
// list run inside it. Collect comes before that loop so that the calls it drops lose their handles
// in the same Step.
void UserAgent::Step(std::chrono::milliseconds wait) {
  Impl& impl = *impl_;
  su_root_step(impl.root, static_cast<su_duration_t>(wait.count()));
  impl.CheckTimers();
  impl.Collect();
  for (nua_handle_t* handle : impl.finished_handles) nua_handle_destroy(handle);
  impl.finished_handles.clear();
}

// Taking an event also lets go of its call: Collect keeps an ended call while one of its events is
// queued, so an owner that never drains this keeps its calls in memory.
std::optional<CallEvent> UserAgent::NextEvent() {
  if (impl_->events.empty()) return std::nullopt;
  CallEvent event = std::move(impl_->events.front());
  impl_->events.pop_front();
  return event;
}

// Accepts digits, plus, star and hash only, so a number cannot add other URI syntax. The limit of
// 64 counts the characters given, before any hash grows to three.
std::optional<CallId> UserAgent::Dial(std::string_view number, const LocalMedia& media) {
  if (number.empty() || number.size() > 64) return std::nullopt;
  std::string user;
  for (const char c : number) {
    if ((c >= '0' && c <= '9') || c == '+' || c == '*') {
      user += c;
    } else if (c == '#') {
      // A bare hash is not allowed in the user part of a SIP URI, so *31# is sent as *31%23.
      user += "%23";
    } else {
      return std::nullopt;
    }
  }
  const std::string& domain =
      impl_->options.domain.empty() ? impl_->options.address : impl_->options.domain;
  return DialUri("sip:" + user + "@" + domain, media);
}

// An id means only that the INVITE was handed to the stack. The result follows as kConnected or
// kFailed, at the latest when dial_timeout runs out.
std::optional<CallId> UserAgent::DialUri(const std::string& uri, const LocalMedia& media) {
  Impl& impl = *impl_;
  nua_handle_t* handle = nua_handle(impl.nua, nullptr, SIPTAG_TO_STR(uri.c_str()), TAG_END());
  if (handle == nullptr) return std::nullopt;
  SipCall& call = impl.NewCall(handle, SipCall::State::kDialing);
  nua_handle_bind(handle, &call);
  call.local = media;
  call.deadline = Clock::now() + impl.options.dial_timeout;
  impl.Invite(call, media);
  return call.id;
}

// The call counts as established once the 200 is handed over, and no kConnected event is queued
// for it; that kind is for dialled calls.
void UserAgent::Answer(CallId id, const LocalMedia& media) {
  SipCall* call = impl_->Find(id);
  if (call == nullptr || call->state != SipCall::State::kIncoming) return;
  call->local = media;
  call->state = SipCall::State::kEstablished;
  call->deadline.reset();
  const std::string sdp = impl_->Sdp(*call, media);
  impl_->Respond(*call, SIP_200_OK, &sdp);
}

void UserAgent::Reject(CallId id, int status) {
  SipCall* call = impl_->Find(id);
  if (call == nullptr || call->state != SipCall::State::kIncoming) return;
  impl_->Respond(*call, status, nullptr);
  impl_->End(*call, CallEvent::Kind::kEnded, status);
}

// Does nothing while a change from either side is open, since proposed can hold only one
// description. The result comes as kMediaChanged or kSwitchRefused.
void UserAgent::Reinvite(CallId id, const LocalMedia& media) {
  SipCall* call = impl_->Find(id);
  if (call == nullptr || call->state != SipCall::State::kEstablished || call->proposed ||
      call->offered) {
    return;
  }
  call->proposed = media;
  impl_->Invite(*call, media);
}

void UserAgent::AcceptOffer(CallId id, const LocalMedia& media) {
  SipCall* call = impl_->Find(id);
  if (call == nullptr || !call->offered) return;
  call->local = media;
  call->remote = std::move(call->offered);
  // Moving out of an optional leaves it engaged, so without this reset the offer would still look
  // open and block later changes.
  call->offered.reset();
  call->deadline.reset();
  const std::string sdp = impl_->Sdp(*call, media);
  impl_->Respond(*call, SIP_200_OK, &sdp);
  impl_->Queue(*call, CallEvent::Kind::kMediaChanged, 200, call->remote);
}

// The session keeps its former media, and no event is queued because the owner already knows.
void UserAgent::RefuseOffer(CallId id) {
  SipCall* call = impl_->Find(id);
  if (call == nullptr || !call->offered) return;
  call->offered.reset();
  call->deadline.reset();
  impl_->Respond(*call, SIP_488_NOT_ACCEPTABLE);
}

// How a call is ended depends on how far it got: CANCEL for an unanswered dial, a final response
// for an unanswered incoming call, BYE for an established one. The ended event is queued at once
// with status 0, without waiting for the far end.
void UserAgent::Hangup(CallId id) {
  SipCall* call = impl_->Find(id);
  if (call == nullptr) return;
  switch (call->state) {
    case SipCall::State::kDialing:
      nua_cancel(call->handle, TAG_END());
      break;
    case SipCall::State::kIncoming:
      impl_->Respond(*call, SIP_480_TEMPORARILY_UNAVAILABLE);
      break;
    case SipCall::State::kEstablished:
      nua_bye(call->handle, TAG_END());
      break;
    case SipCall::State::kEnded:
      return;
  }
  impl_->End(*call, CallEvent::Kind::kEnded, 0);
}

std::optional<LocalMedia> UserAgent::local_media(CallId id) const {
  const SipCall* call = impl_->Find(id);
  if (call == nullptr) return std::nullopt;
  return call->local;
}

std::optional<SessionDescription> UserAgent::remote_media(CallId id) const {
  const SipCall* call = impl_->Find(id);
  if (call == nullptr) return std::nullopt;
  return call->remote;
}

}  // namespace casfax::line::sip
