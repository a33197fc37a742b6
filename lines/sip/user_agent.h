// The SIP signalling of a fax station: a user agent (sofia-sip's nua, its own media handling off:
// this station writes and reads every SDP itself) that places calls, answers them, switches a
// call from audio to T.38 by re-INVITE, hangs up, and answers digest challenges. It is driven
// from the caller's loop: Step() between media ticks, then the events it queued.
//
// Every exchange has a timer: a call with no final answer within the dial timeout is cancelled
// (no answer), an incoming INVITE or re-INVITE the owner leaves unanswered is refused, and the
// SIP transactions themselves (re-INVITE, BYE) end with sofia's own timers (32 s).
#ifndef CASFAX_LINES_SIP_USER_AGENT_H_
#define CASFAX_LINES_SIP_USER_AGENT_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lines/sip/sdp.h"

namespace casfax::line::sip {

// Digest credentials for a registrar or proxy. Never written to a log or an error message.
struct Credentials {
  std::string user;
  std::string password;
};

// Reads credentials from `file` ("user" and "password" lines of `key=value`) when it is given
// (the file must be a regular file of mode 0600 or stricter and owned by this user: a file others
// could read is refused), else from CASFAX_SIP_USER and CASFAX_SIP_PASSWORD; nullopt with
// `error` set when neither gives both.
std::optional<Credentials> LoadCredentials(const std::filesystem::path& file, std::string& error);

// What a call placed came to, as the line reports it to the manager.
enum class CallOutcome : std::uint8_t {
  kConnected,     // 2xx
  kBusy,          // 486, 600
  kNoAnswer,      // 408, 480, or no final answer within the dial timeout
  kIncompatible,  // 488, 415: the far end cannot take the media offered
  kWrongNumber,   // 404, 484, 604
  kAuthRefused,   // 401/407 again after this station's credentials (or none to give)
  kFailed,        // any other final failure
};
// The outcome a final response status gives.
CallOutcome OutcomeForStatus(int status);

using CallId = std::uint64_t;

struct CallEvent {
  enum class Kind : std::uint8_t {
    kIncoming,       // an INVITE: answer it (Answer) or refuse it (Reject); `remote`, `from`
    kConnected,      // our INVITE was answered 2xx; `remote` is the far end's description
    kFailed,         // our INVITE ended without a call; `outcome`, `status`
    kOffer,          // the far end's re-INVITE with a new description: AcceptOffer or RefuseOffer
    kMediaChanged,   // a re-INVITE (ours or theirs) went through; `remote` is the far end's now
    kSwitchRefused,  // our re-INVITE was refused (`status`): the call keeps its earlier media
    kEnded,          // the call is over (BYE either way, CANCEL, or a refused incoming call)
  };
  CallId call = 0;
  Kind kind = Kind::kEnded;
  int status = 0;
  CallOutcome outcome = CallOutcome::kFailed;
  std::optional<SessionDescription> remote;
  std::string from;  // kIncoming: the caller's address of record (sip:user@host)
};

struct UserAgentOptions {
  std::string address = "127.0.0.1";  // where SIP listens (numeric), UDP and TCP
  std::uint16_t port = 5060;          // 0: a free port
  std::string user = "fax";           // the user part of this station's From and Contact
  std::string domain;                 // of the numbers dialled; empty: this station's address
  std::string outbound_proxy;         // a sip: URI every request goes through; empty: none
  std::optional<Credentials> credentials;
  // A registrar (sip: URI) this station registers its address of record (sip:user@domain) with,
  // answering its digest challenge; the stack registers again before each registration expires.
  // Empty: none.
  std::string registrar;
  std::chrono::seconds registration_expiry{3600};
  std::chrono::milliseconds dial_timeout{60000};    // INVITE to final answer
  std::chrono::milliseconds answer_timeout{10000};  // the owner's answer to an INVITE
};

// Where the station's registration stands.
enum class Registration : std::uint8_t {
  kNone,         // no registrar configured
  kRegistering,  // sent, no final answer yet
  kRegistered,   // the registrar took it (and every refresh so far)
  kFailed,       // refused (registration_status says how), or challenged again after credentials
};

class UserAgent {
 public:
  // Starts the agent listening; nullptr with `error` set when it cannot (a taken port, an
  // address that is not numeric).
  static std::unique_ptr<UserAgent> Open(const UserAgentOptions& options, std::string& error);
  ~UserAgent();
  UserAgent(const UserAgent&) = delete;
  UserAgent& operator=(const UserAgent&) = delete;

  // The port SIP listens on (the one picked when the options said 0).
  std::uint16_t port() const { return port_; }

  // Runs the stack for at most `wait` (0: only what is ready) and checks the timers.
  void Step(std::chrono::milliseconds wait = std::chrono::milliseconds(0));
  // The next event queued, oldest first.
  std::optional<CallEvent> NextEvent();

  // Places a call to sip:<number>@<domain> offering `media`. `number` is digits and + * #;
  // nullopt for anything else.
  std::optional<CallId> Dial(std::string_view number, const LocalMedia& media);
  // Places a call to a full sip: URI (a station's own address, say).
  std::optional<CallId> DialUri(const std::string& uri, const LocalMedia& media);
  // Answers an incoming call with `media`.
  void Answer(CallId call, const LocalMedia& media);
  // Refuses an incoming call with a final status (486 busy, 488 incompatible, ...).
  void Reject(CallId call, int status);
  // Offers `media` on an established call (audio to T.38): kMediaChanged or kSwitchRefused.
  void Reinvite(CallId call, const LocalMedia& media);
  // Answers the far end's re-INVITE (kOffer) with `media`, or refuses it (488): a refused
  // offer leaves the call as it was.
  void AcceptOffer(CallId call, const LocalMedia& media);
  void RefuseOffer(CallId call);
  // Ends a call in any state: BYE once established, CANCEL while dialling.
  void Hangup(CallId call);

  Registration registration() const;
  // The registrar's last final status (0 before any).
  int registration_status() const;
  // Registrations the registrar has taken: the first, then one for each refresh.
  int registrations() const;

  // This end's current description of the call and the far end's; nullopt for a call not known.
  std::optional<LocalMedia> local_media(CallId call) const;
  std::optional<SessionDescription> remote_media(CallId call) const;

  struct Impl;

 private:
  explicit UserAgent(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace casfax::line::sip

#endif  // CASFAX_LINES_SIP_USER_AGENT_H_
