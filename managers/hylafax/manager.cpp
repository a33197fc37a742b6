// HylaFaxManager: the CAS functions answered by a HylaFAX server.
//
// Every listing and every change is made on a connection of its own, which ends with it: a
// session reports a job as it read it, which may be before the scheduler's latest change (see
// client.h). A listing is a snapshot per queue, taken again at the start of each walk, for the
// change counters, and whenever it is older than kSnapshotAge, and dropped at once by a change
// this manager makes.
#include "casfax_hylafax.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "cas/gateway/gateway.h"
#include "casfax_fax.h"
#include "casfax_host.h"
#include "managers/embedded/codec.h"
#include "managers/embedded/engine.h"
#include "managers/embedded/pages.h"
#include "managers/embedded/parse.h"
#include "managers/hylafax/client.h"
#include "managers/hylafax/state.h"

namespace casfax::manager {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::Code;
using detail::DosFailure;
using detail::TaskImage;
using gateway::HighByte;
using gateway::LowByte;
using gateway::Word;
using hylafax::Client;
using hylafax::Fault;
using hylafax::Job;
using hylafax::JobState;
using hylafax::ReceivedFax;

namespace {

constexpr auto kSnapshotAge = 1s;
// CurrentEvent puts this in BX when no job runs, so an error code stands where a handle would be.
constexpr USHORT kNoCurrentEvent = static_cast<USHORT>(Code(CasError::BadEventHandle));
constexpr SHORT kAccessDenied = DosFailure(host::kDosAccessDenied);
// The longest span the server keeps a job after its send time (LASTTIME is DDHHMM).
constexpr std::chrono::minutes kLongestGiveUp{99 * 24 * 60 + 23 * 60 + 59};

void Fail(Registers& r, SHORT code) { r.AX = static_cast<USHORT>(code); }
void Fail(Registers& r, CasError error) { Fail(r, Code(error)); }

// Local seconds of a UTC instant, and back.
LocalSeconds LocalOf(std::int64_t utc) {
  // Local seconds count as if the local clock showed UTC: the zone's offset at that instant,
  // daylight saving included, is added. Two hours east of UTC, instant 0 becomes 7200.
  const auto seconds = static_cast<std::time_t>(utc);
  std::tm local{};
  localtime_r(&seconds, &local);
  return static_cast<LocalSeconds>(utc) + local.tm_gmtoff;
}

// Undoes LocalOf: gmtime_r splits the count into calendar fields, and mktime then reads those
// fields as local time. Two hours east of UTC, 7200 becomes 02:00 and then instant 0.
std::chrono::system_clock::time_point UtcOf(LocalSeconds local) {
  std::tm fields{};
  const std::time_t as_utc = static_cast<std::time_t>(local);
  gmtime_r(&as_utc, &fields);
  // With -1 mktime works out for itself whether daylight saving applies on that date; the 0 left
  // by gmtime_r would claim standard time and shift summer times.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

// The packed date fills the upper 16 bits and the packed time the lower, so comparing keys as
// numbers compares moments, and GetDate and GetTime can take the halves apart again.
std::uint32_t SortKeyOf(LocalSeconds local) {
  const detail::Stamp stamp = detail::PackLocal(local);
  return detail::SortKey(stamp.date, stamp.time);
}

// The prefix keeps job keys apart from FaxKey's in the shared state folder, and SubmittedFile
// tests for it.
std::string JobKey(hylafax::JobId id) { return "job-" + std::to_string(id); }

// A received fax's key, for the names the state folder makes of it: the server's file name, when
// it is one the folder can take as it is.
std::optional<std::string> FaxKey(std::string_view name) {
  // The rules keep path separators and a leading dot out, so the key stays one plain file name. A
  // name that breaks them gives nullopt, and Fresh leaves that fax out of the queue.
  if (name.empty() || name.size() > 48 || name.front() == '.') return std::nullopt;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return std::nullopt;
    }
  }
  return "fax-" + std::string(name);
}

// The CAS status of a job in the done queue: completed, aborted, or why it failed.
SHORT LoggedStatus(const Job& job) {
  // The order of the tests decides: a text that names a busy line gives the dial error even when
  // pages were sent, and the page count matters just when no text matched.
  if (job.state == JobState::kDone) return protocol::kStatusDone;
  const std::string& why = job.status;
  if (why.find("aborted by request") != std::string::npos) return protocol::kStatusAborted;
  if (why.find("Busy") != std::string::npos || why.find("busy") != std::string::npos) {
    return Code(CasError::TooManyDialRetries);
  }
  if (job.pages_sent > 0) return Code(CasError::UnexpectedDisconnect);
  return Code(CasError::CannotGetThrough);
}

SHORT QueuedStatus(const Job& job) {
  if (job.state != JobState::kRunning) return protocol::kStatusWaiting;
  return job.pages_sent > 0 ? protocol::kStatusSending : protocol::kStatusDialled;
}

// The CAS error of a fault of the server or the connection.
SHORT CasErrorOf(const hylafax::Status& status) {
  switch (status.fault) {
    case Fault::kNone:
      return 0;
    case Fault::kUnreachable:
    case Fault::kTimedOut:
      return kServerUnreachable;
    case Fault::kDisconnected:
    case Fault::kProtocol:
    case Fault::kTooLarge:
      return kServerDisconnected;
    case Fault::kLoginFailed:
    case Fault::kCredentials:
      return kServerLoginRefused;
    case Fault::kBadArgument:
      return Code(CasError::InvalidParameter);
    case Fault::kRefused:
      // The reason for a refusal is taken from the server's wording: a missing job becomes a bad
      // handle, and wording that is not recognized here stays a plain refusal.
      if (status.text.find("not permitted") != std::string::npos) return kAccessDenied;
      if (status.text.find("does not exist") != std::string::npos ||
          status.text.find("Unknown job") != std::string::npos) {
        return Code(CasError::BadEventHandle);
      }
      return kServerRefused;
  }
  return kServerRefused;
}

// An open file of the host runtime's, read-only, holding `bytes`: a file in memory, opened again
// for reading only.
SHORT OpenBytes(std::span<const std::byte> bytes, USHORT& handle) {
  const int memory = ::memfd_create("casfax-record", MFD_CLOEXEC);
  if (memory < 0) return DosFailure(host::DosErrorFromErrno(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(memory, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(memory);
      return DosFailure(host::kDosWriteFault);
    }
    done += static_cast<std::size_t>(n);
  }
  // Opening through /proc makes a second open file with its own offset and read-only access. The
  // first descriptor stands at the end after the writes, so a duplicate of it would read nothing.
  const std::string path = "/proc/self/fd/" + std::to_string(memory);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Saved at once because the close that follows may overwrite errno.
  const int error = errno;
  ::close(memory);
  if (fd < 0) return DosFailure(host::DosErrorFromErrno(error));
  if (const USHORT dos = host::AdoptFile(fd, handle); dos != 0) return DosFailure(dos);
  return 0;
}

SHORT OpenPath(const fs::path& path, USHORT& handle) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return errno == ENOENT ? Code(CasError::FileNotFound)
                           : DosFailure(host::DosErrorFromErrno(errno));
  }
  if (const USHORT dos = host::AdoptFile(fd, handle); dos != 0) return DosFailure(dos);
  return 0;
}

// The packed date has seven bits for the year counted from 1980, so 2107 (1980 + 127) is the last
// one it can hold.
bool ValidDate(unsigned year, unsigned month, unsigned day) {
  if (year < 1980 || year > 2107) return false;
  return std::chrono::year_month_day{std::chrono::year{static_cast<int>(year)},
                                     std::chrono::month{month}, std::chrono::day{day}}
      .ok();
}

}  // namespace

const char* DescribeHylaFaxError(SHORT code) {
  switch (code) {
    case kServerUnreachable:
      return "the HylaFAX server cannot be reached";
    case kServerDisconnected:
      return "the connection to the HylaFAX server broke";
    case kServerLoginRefused:
      return "the HylaFAX server refused the login";
    case kServerRefused:
      return "the HylaFAX server refused the request";
    case kNotOfferedByServer:
      return "the HylaFAX server offers no way to do this";
    default:
      return nullptr;
  }
}

// One queue as last listed: its events in queue order, and where each came from.
struct Listed {
  std::uint32_t key = 0;  // packed date and time
  USHORT handle = 0;
  SHORT status = 0;
  // Sorting moves the entries but not the jobs or faxes, so this index stays right afterwards; it
  // is not the entry's own place in order.
  std::size_t index = 0;  // into jobs or faxes
};

// Fresh builds a new one aside and moves it in whole, carrying over the fingerprint and the change
// counter. Clearing valid leaves the old contents in place, which Fresh still compares with the
// next listing.
struct Snapshot {
  bool valid = false;
  hylafax::Clock::time_point taken;
  std::vector<Job> jobs;
  // Holds no fax without a key: Fresh drops those, and later code dereferences FaxKey's result on
  // the strength of that.
  std::vector<ReceivedFax> faxes;
  std::vector<Listed> order;
  std::unordered_map<USHORT, std::size_t> by_handle;  // into order
  std::size_t fingerprint = 0;
  bool fingerprinted = false;
  USHORT changes = 0;
};

// A walk is remembered by the date key and handle of the event last returned, not by a position,
// so FindNext can go on in a snapshot listed since. A new FindFirst on the queue replaces it.
struct Walk {
  bool started = false;
  bool reverse = false;
  USHORT filter = 0xFFFF;
  std::uint32_t key = 0;
  USHORT handle = 0;
};

struct HylaFaxManager::Impl {
  // A server setting that cannot be parsed stops construction with an exception. Credentials that
  // cannot be resolved do not: the fault is kept, and Changer and Listing return before they try
  // to connect.
  explicit Impl(HylaFaxOptions options_in)
      : options(std::move(options_in)), state(options.state), redials(options.redials) {
    server.connect_timeout = options.connect_timeout;
    server.exchange_timeout = options.exchange_timeout;
    if (const hylafax::Status parsed = hylafax::ParseServer(options.server, server); !parsed.ok()) {
      throw std::invalid_argument(parsed.text);
    }
    hylafax::Result<hylafax::Credentials> credentials =
        hylafax::ResolveCredentials(options.credentials);
    if (credentials.ok()) {
      server.credentials = credentials.value();
    } else {
      credentials_fault = credentials.status();
    }
    render_options.pages = options.pages;
  }

  // The function dispatch, and each function (below).
  void Dispatch(Registers& r);
  SHORT Submit(const Registers& r, BYTE function);
  void Abort(Registers& r);
  void FindFirst(Registers& r);
  void FindNext(Registers& r);
  void Open(Registers& r);
  SHORT DeleteOne(protocol::Queue queue, USHORT handle, USHORT number);
  void GetDate(Registers& r);
  void GetTime(Registers& r);
  void SetSchedule(Registers& r, bool date);
  void ExternalData(Registers& r);
  void ReceiveState(Registers& r);
  void CurrentEvent(Registers& r);
  void QueueStatus(Registers& r);
  void HardwareStatus(Registers& r);
  void Diagnostics(Registers& r);
  void Move(Registers& r);
  void CoverStatus(Registers& r);

  void Problem(const std::string& what, const hylafax::Status& status) {
    const std::string line = "HylaFAX server " + server.host + ":" + std::to_string(server.port) +
                             ": " + what + ": " + status.text;
    // One fault met again by the next request (a walk over a server that is down) is told once.
    if (line == last_problem) return;
    last_problem = line;
    if (options.problems) {
      options.problems(line);
    } else {
      std::cerr << "casfax: " << line << "\n" << std::flush;
    }
  }

  // A fresh session for a change; nullopt (and the error in `error`) when there is none.
  std::optional<Client> Changer(SHORT& error) {
    if (!credentials_fault.ok()) {
      Problem("credentials", credentials_fault);
      error = kServerLoginRefused;
      return std::nullopt;
    }
    hylafax::Result<Client> client = Client::Connect(server);
    if (!client.ok()) {
      Problem("connecting", client.status());
      error = CasErrorOf(client.status());
      return std::nullopt;
    }
    return std::move(client.value());
  }

  // Runs a listing on a session of its own: an older session may report a job as it read it
  // before, not as the scheduler has it now (see client.h).
  template <typename T, typename List>
  hylafax::Result<T> Listing(List list) {
    // The list callable gets the connected client. Its answer is held in result while the session
    // ends, so the session is closed whether the listing worked or not.
    if (!credentials_fault.ok()) return credentials_fault;
    hylafax::Result<Client> client = Client::Connect(server);
    if (!client.ok()) return client.status();
    hylafax::Result<T> result = list(client.value());
    (void)client->Quit();
    return result;
  }

  // The queue as listed no longer ago than `age`: 0 when it is listed now, or the CAS error.
  SHORT Fresh(protocol::Queue queue, hylafax::Clock::duration age = kSnapshotAge);
  void Invalidate(protocol::Queue queue) { snapshots[queue].valid = false; }
  // The pointer leads into the snapshot and is good until Fresh next replaces it, so a caller must
  // copy what it needs before a call that may list again.
  const Listed* Find(protocol::Queue queue, USHORT handle) {
    Snapshot& snapshot = snapshots[queue];
    const auto found = snapshot.by_handle.find(handle);
    return found == snapshot.by_handle.end() ? nullptr : &snapshot.order[found->second];
  }
  // The event in `queue` under `handle`, listed again when the snapshot does not have it.
  const Listed* Locate(protocol::Queue queue, USHORT handle, SHORT& error);
  const Job* RunningJob(USHORT* handle);

  // Control records.
  TaskImage JobRecord(const Job& job, protocol::Queue queue, SHORT status);
  TaskImage FaxRecord(const ReceivedFax& fax, const std::string& key);
  // Fetches a received fax into the state folder (TIFF Class F and DCX): 0 or the CAS error.
  SHORT Fetch(const ReceivedFax& fax, const std::string& key);
  void SaveRecord(const std::string& key, const TaskImage& task) {
    const std::vector<std::byte> bytes = detail::Serialize(task);
    (void)state.WriteWhole(state.RecordPath(key), bytes);
  }
  // A missing record and one that does not parse look alike to the caller: JobRecord and FaxRecord
  // then build one from the listing, and SubmittedFile finds no file.
  std::optional<TaskImage> SavedRecord(const std::string& key) {
    const auto bytes = state.ReadWhole(state.RecordPath(key));
    if (!bytes) return std::nullopt;
    auto parsed = detail::ParseStored(*bytes);
    if (!parsed.ok()) return std::nullopt;
    return std::move(parsed.value);
  }

  // A job held past the scheduler's horizon (held/KEY): nullopt for one that is not.
  struct Held {
    // The send time the host asked for, in local seconds; the server's own send time for the job
    // is a different one meanwhile.
    LocalSeconds when = 0;
    long give_up_minutes = 0;
  };
  std::optional<Held> HeldOf(const std::string& key) const {
    const auto bytes = state.ReadWhole(state.HeldPath(key));
    if (!bytes) return std::nullopt;
    const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    Held held;
    long long when = 0;
    if (std::sscanf(text.c_str(), "%lld %ld", &when, &held.give_up_minutes) != 2) {
      return std::nullopt;
    }
    held.when = when;
    return held;
  }
  bool Hold(const std::string& key, const Held& held) const {
    const std::string text =
        std::to_string(held.when) + " " + std::to_string(held.give_up_minutes) + "\n";
    return state.WriteWhole(state.HeldPath(key),
                            std::as_bytes(std::span(text.data(), text.size())));
  }
  // The span to the last time to send that the redial limits give, in minutes.
  std::chrono::minutes GiveUp() const {
    // A limit of zero or less gives the longest span. Otherwise the seconds are rounded up to
    // whole minutes, so 90 becomes 2, and the result is cut at 143999 minutes (99 days, 23 hours,
    // 59 minutes).
    return redials.give_up_seconds <= 0
               ? kLongestGiveUp
               : std::min(kLongestGiveUp, std::chrono::ceil<std::chrono::minutes>(
                                              std::chrono::seconds(redials.give_up_seconds)));
  }

  // Must stay declared before state and redials: members are built in this order, and both of
  // those are initialized from it.
  HylaFaxOptions options;
  hylafax::ServerOptions server;
  hylafax::Status credentials_fault;
  hylafax::StateFolder state;
  Redials redials;
  Options render_options;  // the embedded manager's render settings, for the same pages
  std::array<Snapshot, protocol::kQueueCount> snapshots;
  std::array<Walk, protocol::kQueueCount> walks;
  bool diagnostics_failed = false;
  std::string last_problem;
  // Set by the unload function; the interrupt handler then passes calls on to the previous
  // handler, while the vector itself is given back by the destructor.
  bool unloaded = false;
  host::InterruptHandler previous;
  USHORT vector = 0;
};

// Lists the queue, gives its entries handles, sorts them and swaps the result in. An error returns
// before the swap, so the former snapshot and its change counter stay as they were.
SHORT HylaFaxManager::Impl::Fresh(protocol::Queue queue, hylafax::Clock::duration age) {
  Snapshot& snapshot = snapshots[queue];
  // An elapsed time is not below zero, so an age of zero forces a listing.
  if (snapshot.valid && hylafax::Clock::now() - snapshot.taken < age) return 0;
  Snapshot next;
  next.changes = snapshot.changes;
  next.fingerprint = snapshot.fingerprint;
  next.fingerprinted = snapshot.fingerprinted;
  std::vector<std::string> keys;
  std::size_t fingerprint = 0;
  auto mix = [&fingerprint](std::size_t value) {
    fingerprint ^= value + 0x9e3779b97f4a7c15ull + (fingerprint << 6) + (fingerprint >> 2);
  };
  if (queue == protocol::kReceiveQueue) {
    auto listed = Listing<std::vector<ReceivedFax>>([](Client& c) { return c.ListReceived(); });
    if (!listed.ok()) {
      Problem("listing the received faxes", listed.status());
      return CasErrorOf(listed.status());
    }
    for (ReceivedFax& fax : listed.value()) {
      const auto key = FaxKey(fax.name);
      // Skipped before either push, so keys and faxes grow together and position i means the same
      // fax in both.
      if (fax.receiving || !key) continue;  // still arriving, or a name kept out of the folder
      keys.push_back(*key);
      mix(std::hash<std::string>{}(fax.name));
      next.faxes.push_back(std::move(fax));
    }
  } else {
    const auto which =
        queue == protocol::kTaskQueue ? hylafax::JobQueue::kSend : hylafax::JobQueue::kDone;
    auto listed = Listing<std::vector<Job>>([which](Client& c) { return c.ListJobs(which); });
    if (!listed.ok()) {
      Problem("listing the jobs", listed.status());
      return CasErrorOf(listed.status());
    }
    next.jobs = std::move(listed.value());
    // The server leaves out of a listing a job whose file the scheduler is rewriting at that
    // moment: a job the last listing had and this one lacks is looked for once more, so that
    // it does not seem to leave the queue and come back.
    std::unordered_set<hylafax::JobId> now;
    for (const Job& job : next.jobs) now.insert(job.id);
    // With no former jobs, as at the first listing, nothing can be missing and the wait is spared.
    // A job that has really left costs the extra listing once, because the new snapshot no longer
    // has it.
    if (std::any_of(snapshot.jobs.begin(), snapshot.jobs.end(),
                    [&](const Job& job) { return now.count(job.id) == 0; })) {
      std::this_thread::sleep_for(20ms);
      auto again = Listing<std::vector<Job>>([which](Client& c) { return c.ListJobs(which); });
      if (again.ok()) {
        for (Job& job : again.value()) {
          // insert tells whether the id was new: after a first listing of 1 and 3, a second of 1,
          // 2 and 3 adds just 2.
          if (now.insert(job.id).second) next.jobs.push_back(std::move(job));
        }
      }
    }
    // Keys are made after the second look, so keys and jobs match position by position. The values
    // mixed in decide what counts as a change: a new dial does, a new status text does not.
    for (const Job& job : next.jobs) {
      keys.push_back(JobKey(job.id));
      mix(job.id);
      mix(static_cast<std::size_t>(job.state));
      mix(static_cast<std::size_t>(job.pages_sent) << 16 | static_cast<std::size_t>(job.dials));
      mix(static_cast<std::size_t>(job.send_at));
    }
  }
  std::unordered_set<std::string_view> live(keys.begin(), keys.end());
  std::vector<USHORT> handles;
  try {
    // The callback tells whether a key is still in use. Besides the keys just listed, that holds
    // for a job in a snapshot of any queue, this queue's former one included, as when a job is
    // passing from the send to the done queue.
    handles = state.HandlesFor(keys, [&](std::string_view key) {
      if (live.count(key) != 0) return true;
      for (const Snapshot& other : snapshots) {
        for (const Job& job : other.jobs) {
          if (JobKey(job.id) == key) return true;
        }
      }
      return false;
    });
  } catch (const std::system_error&) {
    return DosFailure(host::kDosWriteFault);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (handles[i] == 0) continue;  // no handle free: the entry stays out of sight
    Listed entry;
    entry.handle = handles[i];
    // The place in keys, not in order: entries without a handle are left out of order, and the
    // sort moves the others.
    entry.index = i;
    if (queue == protocol::kReceiveQueue) {
      entry.key = SortKeyOf(LocalOf(next.faxes[i].received_at));
      entry.status = protocol::kStatusDone;
    } else {
      const Job& job = next.jobs[i];
      entry.key = SortKeyOf(LocalOf(job.send_at));
      if (job.state == JobState::kSuspended) {
        if (const auto held = HeldOf(keys[i])) entry.key = SortKeyOf(held->when);
      }
      entry.status = queue == protocol::kTaskQueue ? QueuedStatus(job) : LoggedStatus(job);
    }
    next.order.push_back(entry);
  }
  std::sort(next.order.begin(), next.order.end(), [](const Listed& a, const Listed& b) {
    // Handles break ties between equal keys. FindNext needs this strict order to tell which of two
    // events with the same time comes next.
    return a.key != b.key ? a.key < b.key : a.handle < b.handle;
  });
  for (std::size_t i = 0; i < next.order.size(); ++i) next.by_handle[next.order[i].handle] = i;
  // The first listing has nothing to differ from, so it is not counted as a change.
  if (next.fingerprinted && fingerprint != next.fingerprint) {
    next.changes = static_cast<USHORT>((next.changes + 1) % 0x8000);
  }
  next.fingerprint = fingerprint;
  next.fingerprinted = true;
  next.valid = true;
  next.taken = hylafax::Clock::now();
  snapshot = std::move(next);
  return 0;
}

// Two kinds of failure come back through error: a failed listing gives its own code, and an
// unknown handle gives BadEventHandle. CoverStatus relies on the difference to decide whether to
// search on.
const Listed* HylaFaxManager::Impl::Locate(protocol::Queue queue, USHORT handle, SHORT& error) {
  error = Fresh(queue);
  if (error != 0) return nullptr;
  if (const Listed* found = Find(queue, handle)) return found;
  // Listed again when the snapshot is older than the handle (another process's new job).
  if (hylafax::Clock::now() - snapshots[queue].taken > 100ms) {
    // With a snapshot no older than 100 ms this step is left out, so an unknown handle does not
    // cause two listings in a row.
    error = Fresh(queue, hylafax::Clock::duration::zero());
    if (error != 0) return nullptr;
    if (const Listed* found = Find(queue, handle)) return found;
  }
  error = Code(CasError::BadEventHandle);
  return nullptr;
}

// Null means that no job runs or that the queue could not be listed; handle is then left
// untouched. The pointer leads into the task queue's snapshot and lasts until that is replaced.
const Job* HylaFaxManager::Impl::RunningJob(USHORT* handle) {
  if (Fresh(protocol::kTaskQueue) != 0) return nullptr;
  const Snapshot& snapshot = snapshots[protocol::kTaskQueue];
  const Job* running = nullptr;
  for (const Listed& entry : snapshot.order) {
    const Job& job = snapshot.jobs[entry.index];
    if (job.state != JobState::kRunning) continue;
    // This host's own jobs first, then anyone's.
    if (running == nullptr ||
        (job.owner == server.credentials.user && running->owner != server.credentials.user)) {
      // The first running job is taken, then exchanged at most once, for the first of this user's
      // own. With A of another user, then B and C of this one, the result is B.
      running = &job;
      if (handle != nullptr) *handle = entry.handle;
    }
  }
  return running;
}

// Starts from the record Submit saved, which has the host's own fields and files, and lays the
// server's present state over it. A job without one gets a header made from the listing and no
// file records.
TaskImage HylaFaxManager::Impl::JobRecord(const Job& job, protocol::Queue queue, SHORT status) {
  const std::string key = JobKey(job.id);
  std::optional<TaskImage> saved = SavedRecord(key);
  TaskImage task;
  if (saved) {
    task = std::move(*saved);
  } else {
    ControlRecord& h = task.header;
    // 150 lines per inch divides the resolutions: 196 gives 0, which Submit requests as fine, and
    // 98 gives 1.
    h.TransferType = job.lines_per_inch >= 150 ? 0 : 1;
    protocol::StoreVerbatim(h.Phone, job.number);
    protocol::StoreVerbatim(h.AppTag, job.tag);
    protocol::StoreVerbatim(h.SenderName, job.sender);
    h.TotalPages = static_cast<ULONG>(std::max(job.pages, 0));
  }
  ControlRecord& h = task.header;
  h.EventStatus = status;
  const auto held = queue == protocol::kTaskQueue ? HeldOf(key) : std::nullopt;
  const detail::Stamp stamp = detail::PackLocal(held ? held->when : LocalOf(job.send_at));
  h.SendDate = stamp.date;
  h.SendTime = stamp.time;
  h.FileCount = static_cast<SHORT>(task.files.size());
  h.PagesSent = static_cast<ULONG>(std::max(job.pages_sent, 0));
  if (job.pages > 0) h.TotalPages = static_cast<ULONG>(job.pages);
  // The comparison counts as 1 for a finished job, whose last try succeeded: 3 tries then give 2
  // errors, while 3 tries of an unfinished job give 3.
  h.ErrorCount = static_cast<USHORT>(std::max(job.tries - (job.state == JobState::kDone), 0));
  // Files count as sent as the pages do, the cover page first.
  ULONG pages = h.PagesSent;
  if (h.CoverFlag == 1 && pages > 0) --pages;
  h.FilesSent = 0;
  for (FileTransferRecord& file : task.files) {
    // Pages are dealt out to the files in order. With 4 sent, a cover page, and files of 2 and 3
    // pages, 3 remain: the first file gets 2 and is whole, the second gets 1.
    const ULONG in_file = std::min<ULONG>(pages, file.PageCount);
    file.PagesSent = static_cast<USHORT>(in_file);
    file.BytesSent = in_file == file.PageCount ? file.FileSize : 0;
    if (in_file == file.PageCount && queue == protocol::kLogQueue) ++h.FilesSent;
    pages -= in_file;
  }
  return task;
}

TaskImage HylaFaxManager::Impl::FaxRecord(const ReceivedFax& fax, const std::string& key) {
  // A saved record is returned as it stands, because it carries the marks for opened, deleted and
  // moved files and the cover flag; the listing serves until one is saved.
  if (std::optional<TaskImage> saved = SavedRecord(key)) return std::move(*saved);
  TaskImage task;
  ControlRecord& h = task.header;
  h.EventType = 1;
  h.TransferType = fax.lines_per_inch >= 150 ? 0 : 1;
  h.EventStatus = protocol::kStatusDone;
  const detail::Stamp stamp = detail::PackLocal(LocalOf(fax.received_at));
  h.SendDate = stamp.date;
  h.SendTime = stamp.time;
  protocol::StoreVerbatim(h.RemoteCsid, fax.sender.substr(0, protocol::kMaxCsidLength));
  h.TotalPages = h.PagesSent = static_cast<ULONG>(std::max(fax.pages, 0));
  h.FilesSent = 1;
  FileTransferRecord record{};
  record.FileType = protocol::kTypeDcx;
  record.PageCount = record.PagesSent = static_cast<USHORT>(std::clamp(fax.pages, 0, 0xFFFF));
  std::error_code error;
  const fs::path dcx = state.PagesPath(key, "dcx");
  // Without a fetched DCX the size comes out as 0, which is why Open and Move call Fetch before
  // this.
  const std::uintmax_t size = fs::file_size(dcx, error);
  record.FileSize = record.BytesSent = error ? 0 : static_cast<ULONG>(size);
  protocol::StoreVerbatim(record.QFileName, dcx.string());
  task.files.push_back(record);
  h.FileCount = 1;
  return task;
}

// Downloads the TIFF, makes the DCX from it, and renames both from temporary names into place, so
// a run that fails half-way leaves no partial file under the final names.
SHORT HylaFaxManager::Impl::Fetch(const ReceivedFax& fax, const std::string& key) {
  const fs::path tiff = state.PagesPath(key, "tif");
  const fs::path dcx = state.PagesPath(key, "dcx");
  std::error_code error;
  // Both must be there: a run that ended between the two renames left just the DCX, and the fax is
  // then fetched again.
  if (fs::exists(tiff, error) && fs::exists(dcx, error)) return 0;
  const fs::path part = state.TemporaryPath("tif");
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return DosFailure(host::DosErrorFromErrno(errno));
  hylafax::Result<bool> fetched = Listing<bool>([&](Client& client) -> hylafax::Result<bool> {
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
      return hylafax::Status{Fault::kTooLarge, 0, "cannot write the fetched fax"};
    }
    hylafax::Status status = client.Retrieve(fax.name, [fd](std::span<const std::byte> bytes) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return hylafax::Status{Fault::kTooLarge, 0, "cannot write the fetched fax"};
        done += static_cast<std::size_t>(n);
      }
      return hylafax::Status::Ok();
    });
    if (!status.ok()) return status;
    return true;
  });
  ::close(fd);
  if (!fetched.ok()) {
    ::unlink(part.c_str());
    Problem("fetching " + fax.name, fetched.status());
    return CasErrorOf(fetched.status());
  }
  const fs::path dcx_part = state.TemporaryPath("dcx");
  const fax::Status made = fax::MakeDcx(part, dcx_part);
  // The conversion must succeed before either rename is tried. On failure, removing a temporary
  // name that was already renamed finds nothing and does no harm.
  if (!made.ok() || ::rename(dcx_part.c_str(), dcx.c_str()) != 0 ||
      ::rename(part.c_str(), tiff.c_str()) != 0) {
    ::unlink(part.c_str());
    ::unlink(dcx_part.c_str());
    return made.ok() ? DosFailure(host::kDosWriteFault) : Code(CasError::BadPcxHeader);
  }
  return 0;
}

// --- the functions ------------------------------------------------------------------------

void HylaFaxManager::Impl::Dispatch(Registers& r) {
  // The low byte of AX picks the function; the interrupt handler has matched the high byte before.
  // Functions that take Registers by reference fill in the answer themselves, while Submit and
  // DeleteOne return the value for AX.
  switch (LowByte(r.AX)) {
    case gateway::kInstalled:
      r.AX = Word(HighByte(r.AX), 0xFF);
      break;
    case gateway::kSubmitTask:
    case gateway::kSubmitSingle:
      r.AX = static_cast<USHORT>(Submit(r, LowByte(r.AX)));
      break;
    case gateway::kAbortCurrent:
      Abort(r);
      break;
    case gateway::kFindFirst:
      FindFirst(r);
      break;
    case gateway::kFindNext:
      FindNext(r);
      break;
    case gateway::kOpenFile:
      Open(r);
      break;
    case gateway::kDeleteFile: {
      const BYTE queue = LowByte(r.DX);
      if (queue > protocol::kLogQueue) return Fail(r, CasError::InvalidQueue);
      r.AX = static_cast<USHORT>(DeleteOne(static_cast<protocol::Queue>(queue), r.BX, r.CX));
      break;
    }
    case gateway::kDeleteAll: {
      const BYTE selector = LowByte(r.DX);
      if (selector > protocol::kLogQueue) return Fail(r, CasError::InvalidQueue);
      const auto queue = static_cast<protocol::Queue>(selector);
      if (const SHORT error = Fresh(queue, hylafax::Clock::duration::zero()); error != 0) {
        return Fail(r, error);
      }
      SHORT result = 0;
      std::vector<USHORT> handles;
      // Handles are copied out first: DeleteOne invalidates the queue, and its next lookup
      // replaces the order this loop reads.
      for (const Listed& entry : snapshots[queue].order) handles.push_back(entry.handle);
      for (const USHORT handle : handles) {
        // One failure does not stop the rest; the last error met is the answer, and a later
        // success does not clear it.
        if (const SHORT error = DeleteOne(queue, handle, 0); error != 0) result = error;
      }
      r.AX = static_cast<USHORT>(result);
      break;
    }
    case gateway::kGetEventDate:
      GetDate(r);
      break;
    case gateway::kSetEventDate:
      SetSchedule(r, true);
      break;
    case gateway::kGetEventTime:
      GetTime(r);
      break;
    case gateway::kSetEventTime:
      SetSchedule(r, false);
      break;
    case gateway::kGetExternalData:
      ExternalData(r);
      break;
    case gateway::kReceiveState:
      ReceiveState(r);
      break;
    case gateway::kCurrentEvent:
      CurrentEvent(r);
      break;
    case gateway::kQueueStatus:
      QueueStatus(r);
      break;
    case gateway::kHardwareStatus:
      HardwareStatus(r);
      break;
    case gateway::kDiagnostics:
      Diagnostics(r);
      break;
    case gateway::kMoveFile:
      Move(r);
      break;
    case gateway::kUnload:
      if (!gateway::IsUnloadKey(r)) {
        return Fail(r, CasError::InvalidParameter);
      }
      unloaded = true;
      r.AX = 0;
      break;
    case gateway::kSetCoverStatus:
      CoverStatus(r);
      break;
    default:
      Fail(r, CasError::UnknownCommand);
      break;
  }
}

// Renders first, connects second and stores last. Document and parameter errors thus return before
// the server is touched, and once the job exists, a failure to store it removes it again. The
// result is the event handle or an error code.
SHORT HylaFaxManager::Impl::Submit(const Registers& r, BYTE function) {
  detail::Result<TaskImage> parsed = detail::SubmittedTask(r, function);
  if (!parsed.ok()) return parsed.error;
  TaskImage task = std::move(parsed.value);
  ControlRecord& h = task.header;
  if (h.EventType != 0) return Code(CasError::UnknownTaskType);  // polling is not offered
  if (h.TransferType == detail::kTransferFile) return kNotOfferedByServer;

  // The pages, rendered as the embedded manager renders them, in one TIFF Class F file: the
  // cover page, then each file's pages.
  const fs::path pages = state.TemporaryPath("tif");
  // Deletes the temporary TIFF on every way out of the function; its bytes are read into memory
  // before the upload.
  struct Remove {
    fs::path path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove_pages{pages};
  auto writer = fax::OpenTiffWriter(pages, fax::Compression::kG4);
  if (!writer) return DosFailure(host::kDosWriteFault);
  const fax::RenderOptions render = detail::RenderOptionsFor(h.TransferType, render_options);
  std::vector<std::byte> logo;
  if (const auto path = protocol::FieldText(h.LogoPath); path && !path->empty()) {
    auto bytes = detail::ReadCallerFile(*path);
    if (!bytes.ok()) return bytes.error;
    // A throwaway record: CountPages is called just to learn whether the logo parses as PCX, so a
    // bad one is refused before a page is rendered.
    FileTransferRecord layout{};
    layout.FileType = protocol::kTypePcx;
    if (!detail::CountPages(layout, bytes.value).ok()) return Code(CasError::BadPcxHeader);
    logo = std::move(bytes.value);
  }
  const fax::PageSink sink = [&](const fax::Page& page) { return writer->Add(page); };
  // The files as submitted, kept for the state folder and written once the job has a handle, so
  // the caller's files are read just once.
  std::vector<std::vector<std::byte>> copies;
  // The paper the documents' first page length names, the cover page's too, as the job's.
  const fax::PaperSize paper =
      task.files.empty() ? render.paper : detail::PaperOf(task.files.front(), render.paper);
  if (h.CoverFlag == 1) {
    fax::RenderOptions cover = render;
    cover.paper = paper;
    const fax::Status made = fax::RenderCover(fax::CoverPage{task.cover, logo}, cover, sink);
    if (!made.ok()) return detail::DocumentError(made, true);
  }
  for (FileTransferRecord& record : task.files) {
    auto bytes = detail::ReadCallerFile(*protocol::FieldText(record.QFileName));
    if (!bytes.ok()) return bytes.error;
    const fax::Format format = fax::DetectFormat(bytes.value);
    const bool image = format == fax::Format::kPcx || format == fax::Format::kDcx;
    // Hides the member options inside this loop and starts again from the common settings, so one
    // file's layout does not carry over to the next.
    fax::RenderOptions options = render;
    options.text = detail::TextLayoutOf(record);
    options.paper = detail::PaperOf(record, options.paper);
    // The writer counts pages across the whole TIFF, so a file's share is a difference: 1 page
    // before and 4 after give 3. It must fit the record's 16 bits.
    const std::uint32_t before = writer->pages();
    const fax::Status made =
        fax::RenderDocument(std::span<const std::byte>(bytes.value), options, sink);
    if (!made.ok()) return detail::DocumentError(made, image);
    if (writer->pages() - before > 0xFFFF) return Code(CasError::InvalidParameter);
    record.PageCount = static_cast<USHORT>(writer->pages() - before);
    record.FileSize = static_cast<ULONG>(bytes.value.size());
    copies.push_back(std::move(bytes.value));
  }
  if (const fax::Status finished = writer->Finish(); !finished.ok()) {
    return detail::DocumentError(finished, false);
  }
  h.TotalPages = writer->pages();
  h.FileCount = static_cast<SHORT>(task.files.size());
  const auto tiff = state.ReadWhole(pages);
  if (!tiff) return DosFailure(host::kDosReadFault);

  hylafax::JobRequest request;
  request.number = std::string(*protocol::FieldText(h.Phone));
  request.modem = options.modem;
  request.fine = h.TransferType == 0;
  // A4 leaves the request's own page size as it is. Other papers are 216 mm wide; Letter is 279 mm
  // long and what remains gets 356.
  if (paper != fax::PaperSize::kA4) {
    request.page_width_mm = 216;
    request.page_length_mm = paper == fax::PaperSize::kLetter ? 279 : 356;
  }
  request.sender = std::string(protocol::TerminatedText(h.SenderName));
  request.station_id = options.station.csid.substr(0, protocol::kMaxCsidLength);
  request.tag = std::string(protocol::TerminatedText(h.AppTag));
  request.max_dials = static_cast<int>(std::max(redials.max_dials, 1u));
  request.max_tries = static_cast<int>(std::max(redials.max_tries, 1u));
  // Date and time both 0 mean at once, and so does a moment already past: send_at then stays
  // unset.
  if (h.SendDate != 0 || h.SendTime != 0) {
    const auto local = detail::UnpackLocal(h.SendDate, h.SendTime);
    if (!local) return Code(CasError::InvalidParameter);
    const auto when = UtcOf(*local);
    if (when > std::chrono::system_clock::now()) request.send_at = when;
  }
  request.give_up_after = GiveUp();
  // A send time past the scheduler's horizon: the job waits on the server suspended, a week
  // ahead, its own time kept here until it is moved within reach.
  std::optional<Held> held;
  if (request.send_at && !hylafax::WithinHorizon(request.send_at, std::chrono::minutes(0)).ok()) {
    // The host's time and the real give-up span are kept here, while the request itself gets
    // provisional values for both.
    held = Held{*detail::UnpackLocal(h.SendDate, h.SendTime), GiveUp().count()};
    request.send_at = std::chrono::system_clock::now() + std::chrono::hours(7 * 24);
    request.give_up_after = std::chrono::minutes(60);
  }

  SHORT error = 0;
  std::optional<Client> client = Changer(error);
  if (!client) return error;
  hylafax::Result<std::string> document = client->Upload(*tiff);
  if (!document.ok()) {
    Problem("uploading the pages", document.status());
    return CasErrorOf(document.status());
  }
  request.documents = {document.value()};
  hylafax::Result<hylafax::JobId> job = client->Submit(request);
  if (!job.ok()) {
    Problem("submitting the job", job.status());
    return CasErrorOf(job.status());
  }
  const std::string key = JobKey(job.value());
  USHORT handle = 0;
  bool kept = false;
  try {
    // A held job must be suspended and also have its time written: without the first it could go
    // out at the provisional time, without the second the wanted time would be lost. A job not
    // held passes at once.
    kept = !held || (client->Suspend(job.value()).ok() && Hold(key, *held));
    handle =
        !kept ? 0 : state.HandlesFor(std::span(&key, 1), [](std::string_view) { return true; })[0];
    if (handle != 0) {
      SaveRecord(key, task);
      const fs::path folder = state.FilesFolder(key);
      kept = state.WriteWhole(state.PagesPath(key, "tif"), *tiff);
      // Files are named by their place from 1 and the extension of their type, the logo as 0.pcx.
      // SubmittedFile builds the same names, so the two must change together. The first failed
      // write stops the copying.
      for (std::size_t i = 0; kept && i < copies.size(); ++i) {
        const std::string name =
            std::to_string(i + 1) + "." + std::string(detail::ExtensionOf(task.files[i].FileType));
        kept = state.WriteWhole(folder / name, copies[i]);
      }
      if (kept && !logo.empty()) kept = state.WriteWhole(folder / "0.pcx", logo);
    }
  } catch (const std::system_error&) {
    kept = false;
  }
  if (handle == 0 || !kept) {
    // The host gets no handle for it, so it must not be sent.
    const hylafax::Status removed = client->KillAndRemove(job.value());
    if (!removed.ok()) Problem("removing job " + std::to_string(job.value()), removed);
    state.Forget(key);
    // Handle 0 with nothing else wrong means that no handle was free; the other cases count as
    // write failures.
    return handle == 0 && kept ? kNoFreeEventHandles : DosFailure(host::kDosWriteFault);
  }
  (void)client->Quit();
  Invalidate(protocol::kTaskQueue);
  return static_cast<SHORT>(handle);
}

void HylaFaxManager::Impl::Abort(Registers& r) {
  // RunningJob accepts a snapshot up to a second old; listing here first keeps Abort from choosing
  // a job by outdated state.
  if (const SHORT error = Fresh(protocol::kTaskQueue, hylafax::Clock::duration::zero());
      error != 0) {
    return Fail(r, error);
  }
  USHORT handle = 0;
  const Job* running = RunningJob(&handle);
  if (running == nullptr) return Fail(r, CasError::BadEventHandle);
  SHORT error = 0;
  std::optional<Client> client = Changer(error);
  if (!client) return Fail(r, error);
  const hylafax::Status killed = client->Kill(running->id);
  (void)client->Quit();
  // A killed job goes from the send queue to the done queue, so both have changed. Invalidate
  // leaves the jobs in place, so running can still be used for the error text.
  Invalidate(protocol::kTaskQueue);
  Invalidate(protocol::kLogQueue);
  if (!killed.ok()) {
    Problem("aborting job " + std::to_string(running->id), killed);
    return Fail(r, CasErrorOf(killed));
  }
  r.AX = handle;
}

void HylaFaxManager::Impl::FindFirst(Registers& r) {
  const BYTE selector = LowByte(r.DX);
  if (selector > protocol::kLogQueue) return Fail(r, CasError::InvalidQueue);
  if (HighByte(r.DX) > 1) return Fail(r, CasError::InvalidParameter);
  const auto queue = static_cast<protocol::Queue>(selector);
  if (const SHORT error = Fresh(queue, hylafax::Clock::duration::zero()); error != 0) {
    return Fail(r, error);
  }
  Walk& walk = walks[queue];
  walk = Walk{true, HighByte(r.DX) == 1, r.CX, 0, 0};
  walk.started = false;  // nothing returned yet: the next match is the first
  const Snapshot& snapshot = snapshots[queue];
  auto matches = [&](const Listed& entry) {
    return walk.filter == 0xFFFF || entry.status == static_cast<SHORT>(walk.filter);
  };
  const Listed* found = nullptr;
  if (walk.reverse) {
    const auto it = std::find_if(snapshot.order.rbegin(), snapshot.order.rend(), matches);
    if (it != snapshot.order.rend()) found = &*it;
  } else {
    const auto it = std::find_if(snapshot.order.begin(), snapshot.order.end(), matches);
    if (it != snapshot.order.end()) found = &*it;
  }
  if (found == nullptr) {
    // The walk still counts as started, set beyond the last possible event, so FindNext answers
    // NoMoreEvents and not that FindFirst is lacking. Forward that is the highest key and handle,
    // in reverse the lowest.
    walk.started = true;
    walk.key = walk.reverse ? 0 : ~std::uint32_t{0};
    walk.handle = walk.reverse ? 0 : 0xFFFF;
    return Fail(r, CasError::NoMoreEvents);
  }
  walk.started = true;
  walk.key = found->key;
  walk.handle = found->handle;
  r.AX = 0;
  r.BX = found->handle;
}

void HylaFaxManager::Impl::FindNext(Registers& r) {
  const BYTE selector = LowByte(r.DX);
  if (selector > protocol::kLogQueue) return Fail(r, CasError::InvalidQueue);
  const auto queue = static_cast<protocol::Queue>(selector);
  Walk& walk = walks[queue];
  if (!walk.started) return Fail(r, CasError::FindNextWithoutFirst);
  if (const SHORT error = Fresh(queue); error != 0) return Fail(r, error);
  const Snapshot& snapshot = snapshots[queue];
  // From the last key returned, so a change between two calls neither repeats nor skips one.
  auto after = [&](const Listed& entry) {
    // Order is by key, then by handle. After key K with handle 5, a forward walk can take K with
    // handle 6 and a reverse walk K with handle 4; the event itself fits neither.
    const bool later = entry.key != walk.key ? entry.key > walk.key : entry.handle > walk.handle;
    const bool beyond =
        walk.reverse ? !later && !(entry.key == walk.key && entry.handle == walk.handle) : later;
    return beyond && (walk.filter == 0xFFFF || entry.status == static_cast<SHORT>(walk.filter));
  };
  const Listed* found = nullptr;
  if (walk.reverse) {
    const auto it = std::find_if(snapshot.order.rbegin(), snapshot.order.rend(), after);
    if (it != snapshot.order.rend()) found = &*it;
  } else {
    const auto it = std::find_if(snapshot.order.begin(), snapshot.order.end(), after);
    if (it != snapshot.order.end()) found = &*it;
  }
  // The position stays where it was, so a later call can still return an event that has come in
  // beyond it.
  if (found == nullptr) return Fail(r, CasError::NoMoreEvents);
  walk.key = found->key;
  walk.handle = found->handle;
  r.AX = 0;
  r.BX = found->handle;
}

void HylaFaxManager::Impl::Open(Registers& r) {
  const BYTE selector = LowByte(r.DX);
  if (selector == 3 || selector == 4) {  // group files: the server runs no CAS group events
    // The event is looked up even though no file can follow, so a bad handle is told apart from a
    // missing file.
    const auto owner = selector == 3 ? protocol::kTaskQueue : protocol::kLogQueue;
    SHORT error = 0;
    return Fail(r, Locate(owner, r.BX, error) ? Code(CasError::FileNotFound) : error);
  }
  if (selector > protocol::kLogQueue) return Fail(r, CasError::InvalidQueue);
  const auto queue = static_cast<protocol::Queue>(selector);
  SHORT error = 0;
  const Listed* entry = Locate(queue, r.BX, error);
  if (entry == nullptr) return Fail(r, error);
  USHORT handle = 0;
  if (queue != protocol::kReceiveQueue) {
    const Job job = snapshots[queue].jobs[entry->index];
    error = OpenBytes(detail::Serialize(JobRecord(job, queue, entry->status)), handle);
  } else {
    const ReceivedFax fax = snapshots[queue].faxes[entry->index];
    // The snapshot has no fax without a key, so the optional is set.
    const std::string key = *FaxKey(fax.name);
    // Comes before FaxRecord, which reads the size of the DCX made here.
    if (const SHORT fetched = Fetch(fax, key); fetched != 0) return Fail(r, fetched);
    TaskImage task = FaxRecord(fax, key);
    if (r.CX == 0) {
      error = OpenBytes(detail::Serialize(task), handle);
    } else if (r.CX > task.files.size()) {
      error = Code(CasError::FileNotFound);
    } else {
      FileTransferRecord& file = task.files[r.CX - 1u];
      if (file.FileStatus == protocol::kFileMoved || file.FileStatus == protocol::kFileDeleted) {
        return Fail(r, CasError::FileNotFound);
      }
      error = OpenPath(state.PagesPath(key, "dcx"), handle);
      // Marked after the open succeeded, and just the first time; from then on FaxRecord returns
      // the saved record.
      if (error == 0 && file.FileStatus == protocol::kFileUntouched) {
        file.FileStatus = protocol::kFileOpened;
        SaveRecord(key, task);
      }
    }
  }
  if (error != 0) return Fail(r, error);
  r.AX = 0;
  r.BX = handle;
}

// The number matters for received faxes alone: a nonzero one marks that file as deleted in the
// saved record and leaves the fax on the server. A job is removed whole, whatever the number.
SHORT HylaFaxManager::Impl::DeleteOne(protocol::Queue queue, USHORT handle, USHORT number) {
  SHORT error = 0;
  const Listed* entry = Locate(queue, handle, error);
  if (entry == nullptr) return error;
  if (queue == protocol::kReceiveQueue) {
    const ReceivedFax fax = snapshots[queue].faxes[entry->index];
    const std::string key = *FaxKey(fax.name);
    if (number != 0) {
      TaskImage task = FaxRecord(fax, key);
      if (number > task.files.size()) return Code(CasError::FileNotFound);
      FileTransferRecord& file = task.files[number - 1u];
      if (file.FileStatus == protocol::kFileMoved || file.FileStatus == protocol::kFileDeleted) {
        return Code(CasError::FileNotFound);
      }
      file.FileStatus = protocol::kFileDeleted;
      SaveRecord(key, task);
      return 0;
    }
    std::optional<Client> client = Changer(error);
    if (!client) return error;
    const hylafax::Status removed = client->RemoveReceived(fax.name);
    (void)client->Quit();
    if (!removed.ok()) {
      Problem("removing " + fax.name, removed);
      return CasErrorOf(removed);
    }
    // What is stored here goes after the server has agreed, so a refused removal leaves the event
    // usable.
    state.Forget(key);
    Invalidate(queue);
    return 0;
  }
  const Job job = snapshots[queue].jobs[entry->index];
  if (job.state == JobState::kRunning) return Code(CasError::BoardBusy);
  std::optional<Client> client = Changer(error);
  if (!client) return error;
  const hylafax::Status removed = client->KillAndRemove(job.id);
  (void)client->Quit();
  if (!removed.ok()) {
    Problem("removing job " + std::to_string(job.id), removed);
    return CasErrorOf(removed);
  }
  state.Forget(JobKey(job.id));
  Invalidate(queue);
  return 0;
}

void HylaFaxManager::Impl::GetDate(Registers& r) {
  const BYTE selector = LowByte(r.DX);
  if (selector > protocol::kLogQueue) return Fail(r, CasError::InvalidQueue);
  SHORT error = 0;
  const Listed* entry = Locate(static_cast<protocol::Queue>(selector), r.BX, error);
  if (entry == nullptr) return Fail(r, error);
  // Upper half of the sort key: 7 bits of year from 1980, 4 of month, 5 of day. 0x5A2F gives 2025
  // in CX and 0x010F in DX, which is 15 January.
  const auto date = static_cast<USHORT>(entry->key >> 16);
  r.AX = 0;
  r.CX = static_cast<USHORT>(1980 + (date >> 9));
  r.DX = Word(static_cast<BYTE>(date >> 5 & 0x0F), static_cast<BYTE>(date & 0x1F));
}

void HylaFaxManager::Impl::GetTime(Registers& r) {
  const BYTE selector = LowByte(r.DX);
  if (selector > protocol::kLogQueue) return Fail(r, CasError::InvalidQueue);
  SHORT error = 0;
  const Listed* entry = Locate(static_cast<protocol::Queue>(selector), r.BX, error);
  if (entry == nullptr) return Fail(r, error);
  // Lower half: 5 bits of hour, 6 of minute, 5 of seconds divided by two, so just even seconds
  // come back. 0x6DAF gives 0x0D2D in CX and 0x1E00 in DX, which is 13:45:30.
  const auto time = static_cast<USHORT>(entry->key & 0xFFFF);
  r.AX = 0;
  r.CX = Word(static_cast<BYTE>(time >> 11), static_cast<BYTE>(time >> 5 & 0x3F));
  r.DX = Word(static_cast<BYTE>((time & 0x1F) * 2), 0);
}

// Changes either the date or the time and keeps the other half. What happens on the server depends
// on whether the new moment lies within its horizon and whether the job is held now.
void HylaFaxManager::Impl::SetSchedule(Registers& r, bool date) {
  SHORT error = 0;
  const Listed* entry = Locate(protocol::kTaskQueue, r.BX, error);
  if (entry == nullptr) return Fail(r, error);
  const Job job = snapshots[protocol::kTaskQueue].jobs[entry->index];
  if (job.state == JobState::kRunning) return Fail(r, CasError::BoardBusy);
  const std::string key = JobKey(job.id);
  const std::optional<Held> held = HeldOf(key);
  const LocalSeconds current = held ? held->when : LocalOf(job.send_at);
  // Local midnight of that day. The second modulo keeps the remainder positive for times before
  // 1970: 100000 gives 86400, and -1 gives -86400.
  const LocalSeconds day = current - (current % 86400 + 86400) % 86400;
  LocalSeconds when = current;
  if (date) {
    const unsigned month = HighByte(r.DX);
    const unsigned mday = LowByte(r.DX);
    if (r.CX == 0 && month == 0 && mday == 0) {  // at once
      when = SystemClock()();
    } else {
      if (!ValidDate(r.CX, month, mday)) return Fail(r, CasError::InvalidParameter);
      const auto days =
          std::chrono::sys_days{
              std::chrono::year_month_day{std::chrono::year{static_cast<int>(r.CX)},
                                          std::chrono::month{month}, std::chrono::day{mday}}}
              .time_since_epoch()
              .count();
      // Days since 1970 as seconds, plus the former time of day. For 1 January 1980 at 13600
      // seconds into the day: 3652 * 86400 + 13600 = 315546400.
      when = static_cast<LocalSeconds>(days) * 86400 + (current - day);
    }
  } else {
    const unsigned hour = HighByte(r.CX);
    const unsigned minute = LowByte(r.CX);
    const unsigned second = HighByte(r.DX);
    if (hour > 23 || minute > 59 || second > 59) return Fail(r, CasError::InvalidParameter);
    when = day + hour * 3600 + minute * 60 + second;
  }
  std::optional<Client> client = Changer(error);
  if (!client) return Fail(r, error);
  // A time already past is sent at once, as the server does with any past send time.
  const auto utc = std::max(
      UtcOf(when), std::chrono::system_clock::time_point(
                       std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now())));
  hylafax::Status changed;
  // A job already held is already suspended, so just its kept time is rewritten. One not yet held
  // is suspended first and takes its give-up span from the current redial limits.
  if (!hylafax::WithinHorizon(utc, std::chrono::minutes(0)).ok()) {
    // Past the scheduler's horizon: held suspended, the time kept here.
    if (!held) changed = client->Suspend(job.id);
    if (changed.ok() && !Hold(key, Held{when, held ? held->give_up_minutes : GiveUp().count()})) {
      (void)client->Resubmit(job.id);
      (void)client->Quit();
      return Fail(r, DosFailure(host::kDosWriteFault));
    }
  } else {
    // Within reach the server gets the time itself. A held job also gets its kept give-up span
    // back, since Submit may have given the server 60 minutes instead.
    changed = client->SetSendTime(
        job.id, utc,
        held ? std::optional(std::chrono::minutes(held->give_up_minutes)) : std::nullopt);
    // The hold ends after the server took the new time, so a refusal leaves the kept time in
    // force.
    if (changed.ok() && held) ::unlink(state.HeldPath(key).c_str());
  }
  (void)client->Quit();
  Invalidate(protocol::kTaskQueue);
  if (!changed.ok()) {
    Problem("changing the send time of job " + std::to_string(job.id), changed);
    return Fail(r, CasErrorOf(changed));
  }
  r.AX = 0;
}

void HylaFaxManager::Impl::ExternalData(Registers& r) {
  std::array<std::byte, protocol::kExternalDataSize> block{};
  block[0] = std::byte{1};
  block[1] = std::byte{2};
  std::string folder = state.root().string();
  if (!folder.ends_with('/')) folder.push_back('/');
  // The path starts at offset 2 and may take 67 bytes, which leaves a zero byte after it at offset
  // 69. A longer one is left out whole, since a cut path would name another folder.
  if (folder.size() < 68) std::memcpy(block.data() + 2, folder.data(), folder.size());
  const std::string csid = options.station.csid.substr(0, protocol::kMaxCsidLength);
  std::memcpy(block.data() + 0x80, csid.data(), csid.size());
  if (!detail::WriteArea(r, block)) return Fail(r, CasError::InvalidParameter);
  r.AX = 0;
}

void HylaFaxManager::Impl::ReceiveState(Registers& r) {
  // The modems' answering belongs to the server's configuration: it can be read, not set.
  if (HighByte(r.DX) != 0) return Fail(r, kNotOfferedByServer);
  auto modems = Listing<hylafax::ModemListing>([](Client& c) { return c.ListModems(); });
  if (!modems.ok()) {
    Problem("reading the modems' status", modems.status());
    return Fail(r, CasErrorOf(modems.status()));
  }
  const bool answering = std::any_of(modems->modems.begin(), modems->modems.end(),
                                     [](const hylafax::ModemStatus& m) { return m.getty_running; });
  r.AX = answering ? 1 : 0;
}

void HylaFaxManager::Impl::CurrentEvent(Registers& r) {
  USHORT handle = 0;
  const Job* running = RunningJob(&handle);
  // AX stays 0 when no job runs: an idle manager is no error, and BX tells the host. RunningJob
  // also gives null when the queue cannot be listed, which is answered the same way.
  r.AX = 0;
  if (running == nullptr) {
    r.BX = kNoCurrentEvent;
    return;
  }
  const TaskImage task = JobRecord(*running, protocol::kTaskQueue, QueuedStatus(*running));
  std::array<std::byte, protocol::kStatusAreaSize> area{};
  std::memcpy(area.data(), &task.header, protocol::kControlHeaderSize);
  // The file being sent: the first one not all sent.
  const auto current = std::find_if(task.files.begin(), task.files.end(), [](const auto& file) {
    return file.PagesSent < file.PageCount;
  });
  if (current != task.files.end()) {
    std::memcpy(area.data() + protocol::kControlHeaderSize, &*current, protocol::kFileRecordSize);
  }
  if (!detail::WriteArea(r, area)) return Fail(r, CasError::InvalidParameter);
  r.BX = handle;
}

void HylaFaxManager::Impl::QueueStatus(Registers& r) {
  const BYTE selector = LowByte(r.DX);
  // Keeps 15 bits, so a count does not look negative as a signed value: 32767 stays and 32768
  // becomes 0.
  auto counter = [](std::size_t value) { return static_cast<USHORT>(value % 0x8000); };
  if (selector > 4) return Fail(r, CasError::InvalidQueue);
  r.CX = 0;
  if (selector <= protocol::kLogQueue) {
    const auto queue = static_cast<protocol::Queue>(selector);
    // These counters are how a host can notice a change, so the snapshot may be less old here than
    // elsewhere.
    if (const SHORT error = Fresh(queue, 200ms); error != 0) return Fail(r, error);
    const Snapshot& snapshot = snapshots[queue];
    r.AX = snapshot.changes;
    r.BX = counter(snapshot.order.size());
    if (queue == protocol::kReceiveQueue) r.CX = counter(snapshot.order.size());
    return;
  }
  // Sends and receptions the server has on record, not since any start of this manager's.
  const auto queue = selector == 3 ? protocol::kLogQueue : protocol::kReceiveQueue;
  if (const SHORT error = Fresh(queue); error != 0) return Fail(r, error);
  const Snapshot& snapshot = snapshots[queue];
  if (selector == 3) {
    // An aborted job counts with the completed ones, and BX gets the remainder: 10 logged events,
    // 7 done and 1 aborted, give 8 and 2.
    const auto done = static_cast<std::size_t>(
        std::count_if(snapshot.order.begin(), snapshot.order.end(), [](const Listed& entry) {
          return entry.status == protocol::kStatusDone || entry.status == protocol::kStatusAborted;
        }));
    r.AX = counter(done);
    r.BX = counter(snapshot.order.size() - done);
  } else {
    r.AX = 0;  // the server receives no file transfers
    r.BX = counter(snapshot.order.size());
  }
}

void HylaFaxManager::Impl::HardwareStatus(Registers& r) {
  auto modems = Listing<hylafax::ModemListing>([](Client& c) { return c.ListModems(); });
  if (!modems.ok()) {
    Problem("reading the modems' status", modems.status());
    return Fail(r, CasErrorOf(modems.status()));
  }
  std::array<std::byte, protocol::kHardwareStatusSize> block{};
  auto put16 = [&](std::size_t at, std::uint32_t value) {
    block[at] = std::byte{static_cast<BYTE>(value)};
    block[at + 1] = std::byte{static_cast<BYTE>(value >> 8)};
  };
  auto put_text = [&](std::size_t at, std::string_view text, std::size_t size) {
    text = text.substr(0, size);
    std::memcpy(block.data() + at, text.data(), text.size());
  };
  USHORT handle = 0;
  const Job* running = RunningJob(&handle);
  const bool answering = std::any_of(modems->modems.begin(), modems->modems.end(),
                                     [](const hylafax::ModemStatus& m) { return m.getty_running; });
  // 0x80: a job runs; 0x40: a page of it is out; 0x20: a modem answers; 0x02: the job has the
  // coarse resolution. A coarse job with one page sent, beside an answering modem, gives 0xE2.
  BYTE flags = 0;
  if (running != nullptr) flags |= 0x80;
  if (running != nullptr && running->pages_sent > 0) flags |= 0x40;
  if (answering) flags |= 0x20;
  if (running != nullptr && running->lines_per_inch < 150) flags |= 0x02;
  block[0x00] = std::byte{flags};
  block[0x01] = std::byte{static_cast<BYTE>(running == nullptr        ? 0
                                            : running->pages_sent > 0 ? 3
                                                                      : 1)};
  block[0x02] = std::byte{static_cast<BYTE>(answering ? 1 : 0)};
  if (running != nullptr) {
    put16(0x04, handle);
    // The page in hand is one past those sent, but not past the last: 2 sent of 5 gives 3, and 5
    // of 5 stays 5.
    put16(0x06, static_cast<std::uint32_t>(std::min(running->pages_sent + 1, running->pages)));
    put16(0x08, static_cast<std::uint32_t>(std::max(running->pages, 0)));
  }
  // This call may replace the snapshot running points into, so whatever is taken from running has
  // to be written before it. A failed listing leaves the count at 0.
  if (Fresh(protocol::kTaskQueue) == 0) {
    put16(0x10, static_cast<std::uint32_t>(snapshots[protocol::kTaskQueue].order.size()));
  }
  put16(0x12, 144);
  block[0x14] = std::byte{'H'};
  block[0x15] = std::byte{1};
  put_text(0x16, options.station.csid, protocol::kMaxCsidLength);
  put_text(0x40, options.station.number, protocol::kMaxCsidLength);
  block[0x55] = std::byte{static_cast<BYTE>(std::min<std::size_t>(modems->modems.size(), 255))};
  // The first modem's name and status line, as the server reports them.
  if (!modems->modems.empty()) {
    // 15 bytes from 0x56 reach 0x64, so a zero byte at 0x65 stays between the name and the status
    // text.
    put_text(0x56, modems->modems.front().name, 15);
    put_text(0x66, modems->modems.front().status, 25);
  }
  if (!detail::WriteArea(r, block)) return Fail(r, CasError::InvalidParameter);
  r.AX = 0;
}

void HylaFaxManager::Impl::Diagnostics(Registers& r) {
  // Mode 1 runs the test and stores the outcome; mode 0 reports the stored outcome without asking
  // the server, and 0 if no test has run yet.
  const BYTE mode = LowByte(r.DX);
  if (mode == 1) {
    // The self-test is a look at the server: it answers, and its scheduler runs.
    auto modems = Listing<hylafax::ModemListing>([](Client& c) { return c.ListModems(); });
    if (!modems.ok()) {
      Problem("diagnostics", modems.status());
      return Fail(r, CasErrorOf(modems.status()));
    }
    diagnostics_failed = modems->scheduler.find("Running") == std::string::npos;
    r.AX = 0;
  } else if (mode == 0) {
    r.AX = diagnostics_failed ? 0x8001 : 0;  // bit 0: the scheduler does not run
  } else {
    Fail(r, CasError::InvalidParameter);
  }
}

// Copies the fax's DCX to the path the caller names and then marks the file as moved. The copy in
// the state folder stays, but Open refuses the file afterwards.
void HylaFaxManager::Impl::Move(Registers& r) {
  SHORT error = 0;
  const Listed* entry = Locate(protocol::kReceiveQueue, r.BX, error);
  if (entry == nullptr) return Fail(r, error);
  if (r.CX == 0) return Fail(r, CasError::InvalidParameter);
  const auto target = detail::TextAt(r);
  // The path must leave room for a closing NUL in QFileName, where it is recorded once the copy is
  // complete.
  if (!target || target->empty() || target->size() >= sizeof FileTransferRecord::QFileName) {
    return Fail(r, CasError::InvalidParameter);
  }
  const ReceivedFax fax = snapshots[protocol::kReceiveQueue].faxes[entry->index];
  const std::string key = *FaxKey(fax.name);
  if (const SHORT fetched = Fetch(fax, key); fetched != 0) return Fail(r, fetched);
  TaskImage task = FaxRecord(fax, key);
  if (r.CX > task.files.size()) return Fail(r, CasError::FileNotFound);
  FileTransferRecord& file = task.files[r.CX - 1u];
  if (file.FileStatus == protocol::kFileMoved || file.FileStatus == protocol::kFileDeleted) {
    return Fail(r, CasError::FileNotFound);
  }
  const auto bytes = state.ReadWhole(state.PagesPath(key, "dcx"));
  if (!bytes) return Fail(r, CasError::FileNotFound);
  // Never over an existing file, and never through a link at the target.
  const int fd =
      ::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(r, CasError::FileExists);
    if (errno == ENOENT || errno == ENOTDIR) return Fail(r, CasError::PathNotFound);
    return Fail(r, DosFailure(host::DosErrorFromErrno(errno)));
  }
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // close stands first in the condition so that it runs even after a failed write. Its result
  // counts, as a file system may report a write error just then.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(target->c_str());
    return Fail(r, DosFailure(host::kDosWriteFault));
  }
  file.FileStatus = protocol::kFileMoved;
  protocol::StoreVerbatim(file.QFileName, *target);
  SaveRecord(key, task);
  r.AX = 0;
}

void HylaFaxManager::Impl::CoverStatus(Registers& r) {
  if (LowByte(r.CX) > 1) return Fail(r, CasError::InvalidParameter);
  for (const auto queue : {protocol::kLogQueue, protocol::kReceiveQueue}) {
    SHORT error = 0;
    const Listed* entry = Locate(queue, r.BX, error);
    if (entry == nullptr) {
      // An unknown handle in one queue leads to the next; a failed listing ends the search, since
      // the event might be in the queue that could not be read.
      if (error != Code(CasError::BadEventHandle)) return Fail(r, error);
      continue;
    }
    std::string key;
    TaskImage task;
    if (queue == protocol::kLogQueue) {
      const Job& job = snapshots[queue].jobs[entry->index];
      key = JobKey(job.id);
      task = JobRecord(job, queue, entry->status);
    } else {
      const ReceivedFax& fax = snapshots[queue].faxes[entry->index];
      key = *FaxKey(fax.name);
      task = FaxRecord(fax, key);
    }
    task.header.CoverReadFlag = LowByte(r.CX);
    SaveRecord(key, task);
    r.AX = 0;
    return;
  }
  Fail(r, CasError::BadEventHandle);
}

// --- HylaFaxManager -----------------------------------------------------------------------

HylaFaxManager::HylaFaxManager(HylaFaxOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // The handler captures the plain pointer to Impl, whose address does not change while impl_ owns
  // it; the destructor takes the handler out before Impl goes.
  Impl* impl = impl_.get();
  impl->vector = FAXINT;
  impl->previous = host::SetInterruptVector(impl->vector, [impl](Registers& r) -> USHORT {
    // Calls for another multiplex number go down the chain, and so does everything after an
    // unload. With no previous handler the answer is 0 and the registers stay as they are.
    if (HighByte(r.AX) != impl->options.multiplex || impl->unloaded) {
      return impl->previous ? impl->previous(r) : USHORT{0};
    }
    try {
      impl->Dispatch(r);
    } catch (...) {
      // Nothing of a fault leaves the interrupt as an exception (std::bad_alloc, say).
      r.AX = static_cast<USHORT>(Code(CasError::MultiplexFailed));
    }
    return 0;
  });
}

HylaFaxManager::~HylaFaxManager() {
  // A destructor's body runs before its members are destroyed, so the handler that points into
  // Impl is replaced while Impl still exists.
  host::SetInterruptVector(impl_->vector, std::move(impl_->previous));
}

const HylaFaxOptions& HylaFaxManager::options() const { return impl_->options; }
const Station& HylaFaxManager::station() const { return impl_->options.station; }
const PageOptions& HylaFaxManager::page_options() const { return impl_->options.pages; }
const std::filesystem::path& HylaFaxManager::state_folder() const { return impl_->state.root(); }
Redials HylaFaxManager::redials() const { return impl_->redials; }
// Jobs submitted later get the new limits, as does the give-up span of a job SetSchedule newly
// holds; jobs on the server are not changed here.
void HylaFaxManager::SetRedials(const Redials& redials) { impl_->redials = redials; }

std::optional<CallReport> HylaFaxManager::Report(SHORT handle) const {
  // Event handles are positive here, so zero and negative codes are turned away. The log queue
  // alone is searched, so a job still queued has no report.
  if (handle <= 0) return std::nullopt;
  SHORT error = 0;
  const Listed* entry = impl_->Locate(protocol::kLogQueue, static_cast<USHORT>(handle), error);
  if (entry == nullptr) return std::nullopt;
  const Job& job = impl_->snapshots[protocol::kLogQueue].jobs[entry->index];
  if (job.dials == 0 && job.pages_sent == 0) return std::nullopt;  // never connected
  CallReport report;
  report.completion = job.state == JobState::kDone ? 0 : 1;
  report.completion_text = job.state == JobState::kDone ? "OK" : job.status;
  report.pages_received = static_cast<std::uint32_t>(std::max(job.pages_sent, 0));
  return report;
}

std::optional<DialRecord> HylaFaxManager::Dials(SHORT handle) const {
  if (handle <= 0) return std::nullopt;
  // The first of the two queues that knows the handle answers. One that cannot be listed is passed
  // over like one without the event.
  for (const auto queue : {protocol::kTaskQueue, protocol::kLogQueue}) {
    SHORT error = 0;
    const Listed* entry = impl_->Locate(queue, static_cast<USHORT>(handle), error);
    if (entry == nullptr) continue;
    const Job& job = impl_->snapshots[queue].jobs[entry->index];
    DialRecord record;
    // Begins with the manager's present limits, then puts in the dial and try limits the job
    // itself carries, which may predate the last SetRedials.
    record.limits = impl_->redials;
    record.limits.max_dials = static_cast<unsigned>(std::max(job.max_dials, 0));
    record.limits.max_tries = static_cast<unsigned>(std::max(job.max_tries, 0));
    // Calls made that failed: all of them but one that runs or went through.
    const bool counted_ok = job.state == JobState::kRunning || job.state == JobState::kDone;
    // A job running on its third dial gives 3 - 1 = 2 failed ones; a failed job with 3 dials gives
    // 3.
    record.dials = static_cast<unsigned>(std::max(job.dials - (counted_ok ? 1 : 0), 0));
    record.tries = static_cast<unsigned>(std::max(job.tries - (counted_ok ? 1 : 0), 0));
    if (record.dials > 0) {
      // A negative status in the log queue is the error the job ended with. A queued job has none
      // yet, so its failed dials show as not getting through.
      record.last_failure = queue == protocol::kLogQueue && entry->status < 0
                                ? entry->status
                                : Code(CasError::CannotGetThrough);
    }
    return record;
  }
  return std::nullopt;
}

std::vector<SHORT> HylaFaxManager::EventsWithDials() const {
  std::vector<SHORT> handles;
  for (const auto queue : {protocol::kTaskQueue, protocol::kLogQueue}) {
    // A queue that cannot be listed adds nothing. Handles are returned without a look at the dial
    // counts, which Dials gives, zeros included.
    if (impl_->Fresh(queue) != 0) continue;
    for (const Listed& entry : impl_->snapshots[queue].order) {
      handles.push_back(static_cast<SHORT>(entry.handle));
    }
  }
  return handles;
}

std::optional<std::filesystem::path> HylaFaxManager::FaxPages(SHORT handle) const {
  if (handle <= 0) return std::nullopt;
  SHORT error = 0;
  const auto h = static_cast<USHORT>(handle);
  // Received faxes are looked for first and fetched if needed. Otherwise the handle has to name a
  // completed job, whose TIFF Submit stored; a job without that file gives nullopt.
  if (const Listed* entry = impl_->Locate(protocol::kReceiveQueue, h, error)) {
    const ReceivedFax fax = impl_->snapshots[protocol::kReceiveQueue].faxes[entry->index];
    const std::string key = *FaxKey(fax.name);
    if (impl_->Fetch(fax, key) != 0) return std::nullopt;
    return impl_->state.PagesPath(key, "tif");
  }
  const Listed* entry = impl_->Locate(protocol::kLogQueue, h, error);
  if (entry == nullptr || entry->status != protocol::kStatusDone) return std::nullopt;
  const Job& job = impl_->snapshots[protocol::kLogQueue].jobs[entry->index];
  const fs::path pages = impl_->state.PagesPath(JobKey(job.id), "tif");
  std::error_code missing;
  if (!fs::exists(pages, missing)) return std::nullopt;
  return pages;
}

std::optional<std::filesystem::path> HylaFaxManager::SubmittedFile(SHORT handle,
                                                                   unsigned number) const {
  if (handle <= 0) return std::nullopt;
  // Works from the state folder alone, without listing a queue, so it needs no answer from the
  // server.
  const auto key = impl_->state.KeyOf(static_cast<USHORT>(handle));
  if (!key || !key->starts_with("job-")) return std::nullopt;
  const auto task = impl_->SavedRecord(*key);
  if (!task) return std::nullopt;
  // Number 0 is the logo and the files count from 1, under the names Submit wrote. The record
  // supplies the number of files and their types.
  std::string name = number == 0 ? "0.pcx" : "";
  if (number > 0) {
    if (number > task->files.size()) return std::nullopt;
    name = std::to_string(number) + "." +
           std::string(detail::ExtensionOf(task->files[number - 1].FileType));
  }
  const fs::path path = impl_->state.FilesFolder(*key) / name;
  std::error_code missing;
  if (!fs::exists(path, missing)) return std::nullopt;
  return path;
}

SHORT HylaFaxManager::Receive(std::string_view, std::span<const std::filesystem::path>) {
  return kNotOfferedByServer;
}

// There is no descriptor to wait on, and -1 says so; NextChange gives the caller a time to look
// again instead.
int HylaFaxManager::ChangeDescriptor() { return -1; }
void HylaFaxManager::ClearChanges() {}
std::optional<LocalSeconds> HylaFaxManager::NextChange() {
  // At least one second ahead, whatever poll_seconds says, so a setting of 0 does not ask for
  // another look at once.
  return SystemClock()() + std::max<LocalSeconds>(impl_->options.poll_seconds, 1);
}
bool HylaFaxManager::SessionPending() { return false; }

}  // namespace casfax::manager
