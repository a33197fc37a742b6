// A client of a HylaFAX server, speaking its FTP-like client protocol over TCP: a command is one
// line, a reply one or more lines headed by a three-digit code; files and listings travel on a
// passive data connection opened for each transfer. One Client is one logged-in connection;
// documents uploaded on it last only as long as it does, so a job is built and submitted on the
// connection that uploaded its pages.
//
// Every exchange is bounded by the timeouts of ServerOptions, and every failure is a Status:
// nothing here throws for a network or server fault, and nothing waits without a deadline.
//
// The server's session keeps its own copy of each job it created, changed or read, and lists and
// reports that copy, whatever the scheduler did with the job since (a job submitted on a session
// lists there as suspended, for good; one it listed may list as it was a second ago). What the
// scheduler made of a job is seen on a new connection; nothing here decides by a job's state as
// an older session reports it.
#ifndef CASFAX_MANAGERS_HYLAFAX_CLIENT_H_
#define CASFAX_MANAGERS_HYLAFAX_CLIENT_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "managers/hylafax/connection.h"
#include "managers/hylafax/credentials.h"
#include "managers/hylafax/listing.h"
#include "managers/hylafax/status.h"

namespace casfax::manager::hylafax {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 4559;
  Credentials credentials;
  std::chrono::milliseconds connect_timeout{5000};
  // The longest the server may take over one exchange: a command's whole reply, or the next
  // piece of a transfer.
  std::chrono::milliseconds exchange_timeout{30000};
  // Limits on what the server may send: one reply, one listing or fetched file.
  std::size_t max_reply_bytes = 1 << 20;
  std::size_t max_transfer_bytes = std::size_t{1} << 30;
};

// Reads "HOST", "HOST:PORT", "[ADDRESS]" or "[ADDRESS]:PORT" (an IPv6 address in brackets) into
// options.host and options.port; the port stays as it was when the text names none.
Status ParseServer(std::string_view text, ServerOptions& options);

// One reply: its code and lines (a single-line reply has one; the code is stripped from the
// first and the last line of a multi-line reply).
struct Reply {
  int code = 0;
  std::vector<std::string> lines;
  // The last line's text: what a one-line reply says.
  const std::string& text() const { return lines.back(); }
};

using JobId = std::uint32_t;

// A job as submitted. Strings may hold any byte but CR, LF and NUL.
struct JobRequest {
  std::string number;                  // the dial string
  std::vector<std::string> documents;  // names Upload returned, sent in this order
  // When to send: nothing for as soon as possible; the server keeps send times to the minute.
  std::optional<std::chrono::system_clock::time_point> send_at;
  // How long after it is due the server keeps trying before it gives the job up (at most
  // 99 days 23:59, the protocol's limit); the server's own default (3 hours) when absent.
  std::optional<std::chrono::minutes> give_up_after;
  int max_dials = 12;
  int max_tries = 3;
  bool fine = true;  // 196 lines per inch, else 98
  int page_width_mm = 209;
  int page_length_mm = 296;
  std::string sender;         // FROMUSER: the sender's name on the server's records
  std::string station_id;     // TSI sent to the far end; empty: the modem's own
  std::string tag;            // JOBINFO: the client's own identifier for the job, listed back
  std::string modem = "any";  // a modem or a class of modems
};

// The one-letter job states of the server's listings.
enum class JobState : char {
  kUndefined = '?',
  kSuspended = 'T',
  kPending = 'P',   // waiting for its time to send
  kSleeping = 'S',  // waiting for its next try
  kBlocked = 'B',   // waiting for a concurrent job to the same number
  kWaiting = 'W',   // ready, waiting for a modem
  kRunning = 'R',
  kDone = 'D',
  kFailed = 'F',
};

struct Job {
  JobId id = 0;
  JobState state = JobState::kUndefined;
  std::string owner;
  std::string number;
  std::int64_t send_at = 0;  // seconds since 1970 UTC
  int pages_sent = 0;
  int pages = 0;
  int dials = 0;
  int max_dials = 0;
  int tries = 0;
  int max_tries = 0;
  int lines_per_inch = 0;
  std::string tag;
  std::string sender;
  std::string modem;
  std::string status;  // why the last try failed, or empty
};

enum class JobQueue : std::uint8_t { kSend, kDone };

struct ReceivedFax {
  std::string name;  // the file within recvq, as Retrieve takes it
  int pages = 0;
  std::string sender;  // the far end's TSI
  std::uint64_t bytes = 0;
  std::int64_t received_at = 0;  // seconds since 1970 UTC
  int lines_per_inch = 0;
  bool receiving = false;  // still arriving
  std::string error;       // why the reception failed, or empty
  std::string owner;
};

struct ModemStatus {
  std::string name;
  std::string number;
  std::string status;
  bool getty_running = false;
};

struct ModemListing {
  std::vector<ModemStatus> modems;
  std::string scheduler;  // the scheduler's line, e.g. "HylaFAX scheduler on host: Running"
};

// Takes a fetched file piece by piece; a failed Status stops the transfer.
using ByteSink = std::function<Status(std::span<const std::byte>)>;

class Client {
 public:
  // Connects, reads the greeting, logs in (USER, then PASS when the server asks for one) and sets
  // the session up: times in UTC, binary transfers of TIFF files.
  static Result<Client> Connect(const ServerOptions& options);

  // Stores a TIFF on the server for this connection; returns the name a job's DOCUMENT takes.
  Result<std::string> Upload(std::span<const std::byte> tiff);
  // Creates a job, sets its parameters and submits it. A job that cannot be completed is
  // removed again, on a new connection when this one broke; the Status then says whether that
  // removal failed.
  Result<JobId> Submit(const JobRequest& request);

  Result<std::vector<Job>> ListJobs(JobQueue queue);
  Result<std::vector<ReceivedFax>> ListReceived();
  Result<ModemListing> ListModems();
  // Fetches a received fax (a name from ListReceived) into `sink`.
  Status Retrieve(std::string_view name, const ByteSink& sink);
  // Removes a received fax from the server (the server lets only some users do it).
  Status RemoveReceived(std::string_view name);

  // Takes a job out of scheduling until it is submitted again.
  Status Suspend(JobId job);
  // Hands a suspended job back to the scheduler.
  Status Resubmit(JobId job);
  // Ends a job wherever it is (it moves to the done queue).
  Status Kill(JobId job);
  // Interrupts a job being sent; the scheduler retries it as its limits allow.
  Status Interrupt(JobId job);
  // Removes a done or suspended job from the server.
  Status Remove(JobId job);
  // Kills a job that is still queued, then removes it; a job that is done or was never
  // submitted is removed as it is, and one the server does not know is gone already.
  Status KillAndRemove(JobId job);
  // Sets one job parameter (a suspended job takes most; see the server's JPARM) to a string.
  Status SetParameter(JobId job, std::string_view name, std::string_view value);
  // Sets when a job is sent: the job is suspended, changed and submitted again (a job that was
  // suspended is scheduled afterwards too). The server keeps its last time to send as a span
  // after the send time: that span is kept as it was. The change is made on a session of its
  // own (see the class comment), so this session goes on reporting the job as it read it.
  // `give_up`, when given, is the span to set instead.
  Status SetSendTime(JobId job, std::chrono::system_clock::time_point when,
                     std::optional<std::chrono::minutes> give_up = std::nullopt);
  // Reads one job parameter back as the server holds it.
  Result<std::string> Parameter(JobId job, std::string_view name);

  // Sends a command line and reads its reply; any code is a reply here.
  Result<Reply> Exchange(std::string_view command);
  // Ends the session politely; the connection is closed either way.
  Status Quit();

 private:
  explicit Client(const ServerOptions& options) : options_(options) {}
  Status Login();
  // Exchange, with any code outside [low, high] turned into a kRefused Status.
  Result<Reply> Expect(std::string_view command, int low, int high);
  Status SelectJob(JobId job);
  // Selects the job and sends a job command that takes no argument (JSUSP, JKILL, ...).
  Status JobCommand(std::string_view verb, JobId job);
  Result<Connection> OpenPassive();
  // A queue's listing in the format the fields make; text fields the first listing leaves in
  // doubt are listed again one by one (see listing.h).
  template <typename Record, std::size_t N>
  Result<std::vector<Record>> List(std::string_view format_command, std::string_view folder,
                                   const std::array<Field<Record>, N>& fields);
  Status SetJobParameter(std::string_view name, std::string_view value, bool quoted);
  // Opens a passive data connection, sends `command` and feeds what arrives to `sink`.
  Status ReceiveData(std::string_view command, const ByteSink& sink);
  Result<std::string> ReceiveListing(std::string_view command);
  // Removes a job left half made, on this connection or, when it is gone, a new one.
  Status Discard(JobId job);
  // SetSendTime's change, on a session that reads the job as suspended.
  Status ChangeSuspended(JobId job, std::chrono::system_clock::time_point when,
                         std::optional<std::chrono::minutes> give_up);
  // A received fax's name, checked to stay inside the receive queue.
  static Status CheckReceivedName(std::string_view name);
  Clock::time_point Deadline() const { return Clock::now() + options_.exchange_timeout; }

  ServerOptions options_;
  Connection control_;
};

// A string as the protocol quotes it: in double quotes, with backslash before `"` and `\`.
// CR, LF and NUL cannot travel in a command line and are refused.
Result<std::string> Quote(std::string_view value);
// How far ahead the scheduler takes a job's last time to send: it refuses a job whose last time
// is a year or more away (365 days, measured), and a job refused at submission ends.
inline constexpr std::chrono::hours kSchedulerHorizon{364 * 24};
// The span to the last time to send for a job sent at `send` (nothing: now): `span`, cut so that
// the last time stays within kSchedulerHorizon; refused (kBadArgument) when the send time itself
// is past it.
Result<std::chrono::minutes> WithinHorizon(
    std::optional<std::chrono::system_clock::time_point> send, std::chrono::minutes span);
// The LASTTIME value for a span of time: DDHHMM, refused past 99 days 23:59.
Result<std::string> RelativeTime(std::chrono::minutes span);
// SENDTIME's value for an instant: YYYYMMDDHHMM in UTC (the server reads it back with seconds
// 00 added).
std::string AbsoluteTime(std::chrono::system_clock::time_point when);

}  // namespace casfax::manager::hylafax

#endif  // CASFAX_MANAGERS_HYLAFAX_CLIENT_H_
