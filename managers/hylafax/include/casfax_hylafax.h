// casfax HylaFAX manager: a CAS manager whose lines are a HylaFAX server's.
//
// A HylaFaxManager installs itself on the manager interrupt (casfax::FAXINT) as the embedded
// manager does and answers every request whose AH is its multiplex number by HylaFAX's client
// protocol: the task queue is the server's send queue, the log its done queue, the receive queue
// its received faxes. Submitted documents become fax pages here (TIFF Class F, the page counts
// the embedded manager gives), which are uploaded and sent as a job; the server dials, retries
// and receives. What the server does not keep lives in a local state folder: the mapping between
// CAS event handles and the server's jobs and received faxes, each control record as the host
// submitted it, copies of the submitted files and pages, and the received faxes fetched.
//
// Nothing here throws for a network or server fault: an unreachable server, a dropped connection,
// a refusal or a failed login is a negative CAS error (the codes below) within the exchange
// timeout, and the server's own words go to Options::problems.
#ifndef CASFAX_HYLAFAX_CASFAX_HYLAFAX_H_
#define CASFAX_HYLAFAX_CASFAX_HYLAFAX_H_

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casfax.h"
#include "casfax_managers.h"

namespace casfax::manager {

// The manager's own CAS errors (class 06h, left to a manager's use).
inline constexpr SHORT kServerUnreachable = -0x0610;   // no connection, or no answer in time
inline constexpr SHORT kServerDisconnected = -0x0611;  // the connection broke mid-exchange
inline constexpr SHORT kServerLoginRefused = -0x0612;  // user or password refused, or no
                                                       // usable credentials
inline constexpr SHORT kServerRefused = -0x0613;       // the server refused the request
inline constexpr SHORT kNotOfferedByServer = -0x0614;  // a function the server has no way to do

// The words for one of the codes above; nullptr for any other code.
const char* DescribeHylaFaxError(SHORT code);

struct HylaFaxOptions {
  // "HOST", "HOST:PORT", "[ADDRESS]:PORT"; the port is 4559 when not given.
  std::string server = "127.0.0.1";
  // A file of "user=NAME" and "password=SECRET" lines, mode 0600. Without one: the user and
  // password of CASFAX_HYLAFAX_USER and CASFAX_HYLAFAX_PASSWORD, else this process's login name
  // with no password.
  std::optional<std::filesystem::path> credentials;
  // The modem or class of modems the jobs go out on.
  std::string modem = "any";
  // The local state folder, created (0700) when missing; the same folder serves every process
  // that reaches this server as this host.
  std::filesystem::path state;
  // csid: the identity (TSI) the jobs send, empty for the modem's own; number: this station's,
  // shown, never dialled here.
  Station station{"", ""};
  PageOptions pages;
  Redials redials;  // the limits of sends submitted without SetRedials
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds exchange_timeout{30000};
  // How often a program waiting for changes looks at the server (NextChange).
  LocalSeconds poll_seconds = 2;
  BYTE multiplex = 0xCB;  // the AH this manager answers
  // Hears a line for each fault of the server or the connection, with the server's words (never
  // a password). Empty: standard error.
  std::function<void(const std::string&)> problems;
};

class HylaFaxManager : public Manager {
 public:
  // Opens (creating if missing) the state folder and installs the manager on casfax::FAXINT. It
  // does not reach the server yet: every request does, on its own. Throws std::system_error when
  // the state folder cannot be used, std::invalid_argument for a server text that names none.
  explicit HylaFaxManager(HylaFaxOptions options);
  // Restores the handler that was on the vector before.
  ~HylaFaxManager() override;
  HylaFaxManager(const HylaFaxManager&) = delete;
  HylaFaxManager& operator=(const HylaFaxManager&) = delete;

  const HylaFaxOptions& options() const;

  const Station& station() const override;
  const PageOptions& page_options() const override;
  const std::filesystem::path& state_folder() const override;
  Redials redials() const override;
  void SetRedials(const Redials& redials) override;

  // A finished job's outcome as the server reports it: its status text, the pages sent.
  std::optional<CallReport> Report(SHORT handle) const override;
  // A job's dials and tries, counted by the server, under the limits it was submitted with.
  std::optional<DialRecord> Dials(SHORT handle) const override;
  std::vector<SHORT> EventsWithDials() const override;
  // A completed send: the pages that were uploaded; a received fax: the pages fetched.
  std::optional<std::filesystem::path> FaxPages(SHORT handle) const override;
  std::optional<std::filesystem::path> SubmittedFile(SHORT handle, unsigned number) const override;
  // The far end is the server's modems: refused (kNotOfferedByServer).
  SHORT Receive(std::string_view csid, std::span<const std::filesystem::path> files) override;

  // The server announces nothing: no descriptor, and the next change is the next look.
  int ChangeDescriptor() override;
  void ClearChanges() override;
  std::optional<LocalSeconds> NextChange() override;
  bool SessionPending() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace casfax::manager

#endif  // CASFAX_HYLAFAX_CASFAX_HYLAFAX_H_
