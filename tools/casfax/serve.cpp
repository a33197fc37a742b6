// serve: owns the line of a spool on the wall clock. It sleeps until the manager says the line
// next changes by itself (Manager::NextChange: a task falling due, a redial, a page or a call
// ending) or until another process changes the queues or the line, which the manager's change
// descriptor shows (Manager::ChangeDescriptor). It logs a line to standard error for each change of
// an event, runs the notify command for each fax sent, failed or received, and stops on SIGTERM or
// SIGINT between two requests. A call whose session is still being computed then is left to the
// next process, which runs the same session again (sessions are deterministic).
//
// One serve per spool: it holds an exclusive flock on serve.lock in the spool (which names the
// serve's pid) while it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "os/fd.h"
#include "tools/casfax/commands.h"
#include "tools/casfax/formats.h"
#include "tools/casfax/http/serve_http.h"
#include "tools/casfax/live.h"
#include "tools/casfax/notify.h"
#include "tools/casfax/queues.h"

namespace casfax::tool {
namespace {

namespace fs = std::filesystem;

struct ServeArgs {
  std::optional<std::string> notify;
  http::HttpServeOptions http;
};

// While a call waits for its session, how often the line is looked at besides the change
// descriptor's notice of its result.
constexpr int kSessionPollMs = 50;
// The longest sleep: a clock set by hand or a change of daylight saving time is caught then.
constexpr int kLongestSleepMs = 300'000;

ToolError SystemFailure(const std::string& what) {
  return ToolError(what + ": " + std::generic_category().message(errno));
}

// The spool's serve lock, taken for as long as this serve runs.
int LockSpool(const fs::path& spool) {
  const fs::path path = spool / "serve.lock";
  // A spool shared with a group (its folder set-group-id) lets the group's serves see the lock.
  struct stat folder {};
  const mode_t mode =
      ::stat(spool.c_str(), &folder) == 0 && (folder.st_mode & S_ISGID) != 0 ? 0660 : 0600;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) throw SystemFailure("cannot open " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char pid[32] = {};
    const ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
    ::close(fd);
    std::string owner = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
    while (!owner.empty() && (owner.back() == '\n' || owner.back() == ' ')) owner.pop_back();
    throw ToolError("another casfax serve" + (owner.empty() ? "" : " (pid " + owner + ")") +
                    " already owns the spool " + spool.string());
  }
  // The pid is only for the message a second serve gives; the lock is what counts.
  const std::string pid = std::to_string(::getpid()) + "\n";
  const bool named = ::ftruncate(fd, 0) == 0 &&
                     ::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size());
  static_cast<void>(named);
  return fd;
}

// Milliseconds from now until the wall clock reaches local second `moment`, a little after it.
int MillisecondsUntil(manager::LocalSeconds moment) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  const double local_now = static_cast<double>(now.tv_sec + local.tm_gmtoff) + now.tv_nsec / 1e9;
  const double ms = (static_cast<double>(moment) - local_now) * 1000.0 + 1.0;
  if (ms <= 0) return 0;
  return ms > kLongestSleepMs ? kLongestSleepMs : static_cast<int>(std::ceil(ms));
}

// A line of the serve's log: the local wall-clock time it happened, then what happened.
void Say(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  std::cerr << stamp << line << "\n" << std::flush;
}

// Follows the queues through the exported functions and says what changed: a line to standard
// error per change of an event, the same change to the HTTP side, and the notify command for
// each end.
class Reporter {
 public:
  Reporter(Session& session, Notifier* notifier, http::HttpSide& http)
      : session_(session), notifier_(notifier), http_(http) {}

  void Update(bool first) {
    const LONG task_changes = FAXQSTATUS(kTaskQueue);
    const LONG receive_changes = FAXQSTATUS(kReceiveQueue);
    if (first || task_changes != task_changes_) UpdateTasks(first);
    if (first || receive_changes != receive_changes_) UpdateReceived(first);
    task_changes_ = task_changes;
    receive_changes_ = receive_changes;
    const std::optional<CurrentEvent> current = ReadCurrentEvent();
    std::string line_step;
    if (current) {
      const ControlRecord& control = current->control;
      line_step = std::to_string(current->handle) + " " + std::to_string(control.EventStatus) +
                  " " + std::to_string(control.PagesSent);
      if (line_step != line_step_) {
        http_.Publish(control.EventStatus == 3 ? "fax.page" : "fax.dialling", current->handle,
                      {{"number", TerminatedText(control.Phone)},
                       {"status", Packed(control.EventStatus)},
                       {"pages_sent", Packed(control.PagesSent)},
                       {"pages", Packed(control.TotalPages)}});
        std::string words = "event " + std::to_string(current->handle) + " to " +
                            Printable(TerminatedText(control.Phone)) + ": " +
                            StatusWords(control.EventStatus);
        if (control.EventStatus == 3) {
          words += ", " + std::to_string(control.PagesSent) + " of " +
                   std::to_string(control.TotalPages) + " pages sent";
        }
        Say(words);
      }
    }
    line_step_ = line_step;
  }

 private:
  struct Known {
    unsigned dials = 0;
  };

  void Notify(const std::optional<Notice>& notice) {
    if (!notice) return;
    http_.Publish("fax." + notice->status, notice->handle,
                  {{"number", notice->number},
                   {"pages", notice->pages},
                   {"reason", notice->reason.empty() ? Json(nullptr) : Json(notice->reason)}});
    if (notifier_ != nullptr) notifier_->Start(*notice);
  }

  // A fax whose last calls failed between two looks left the task queue before its failed calls
  // but the last were told: say them now. The dial record keeps only the last call's reason.
  void SayMissedCalls(SHORT handle, unsigned told) {
    const auto dials = session_.manager().Dials(handle);
    if (!dials) return;
    for (unsigned call = told + 1; call < dials->dials; ++call) {
      Say("event " + std::to_string(handle) + ": call " + std::to_string(call) + " of at most " +
          std::to_string(dials->limits.max_dials) + " failed");
    }
  }

  void UpdateTasks(bool first) {
    std::map<SHORT, Known> now;
    for (const SHORT handle : WalkQueue(kTaskQueue)) {
      const auto dials = session_.manager().Dials(handle);
      now[handle].dials = dials ? dials->dials : 0;
      const auto was = tasks_.find(handle);
      if (first) continue;
      if (was == tasks_.end()) {
        if (FindQueue(handle) != kTaskQueue) continue;
        const Event event = ReadEvent(handle, kTaskQueue);
        http_.Publish("fax.queued", handle,
                      {{"number", TerminatedText(event.record.control.Phone)},
                       {"when", FormatWhen(event.date, event.time)}});
        Say("event " + std::to_string(handle) + " to " +
            Printable(TerminatedText(event.record.control.Phone)) + ": queued for " +
            FormatWhen(event.date, event.time));
      } else if (dials && dials->dials > was->second.dials && FindQueue(handle) == kTaskQueue) {
        const Event event = ReadEvent(handle, kTaskQueue);
        http_.Publish("fax.redial", handle,
                      {{"dials", dials->dials},
                       {"max_dials", dials->limits.max_dials},
                       {"next_dial", FormatWhen(event.date, event.time)}});
        Say("event " + std::to_string(handle) + ": call " + std::to_string(dials->dials) +
            " of at most " + std::to_string(dials->limits.max_dials) +
            " failed: " + DialFailureWords(dials->last_failure) + "; next dial at " +
            FormatWhen(event.date, event.time));
      }
    }
    for (const auto& [handle, known] : tasks_) {
      if (now.count(handle) != 0) continue;
      SayMissedCalls(handle, known.dials);
      const std::optional<Notice> notice = SendNotice(handle);
      if (!notice) {
        Say("event " + std::to_string(handle) + ": left the task queue");
        continue;
      }
      const ControlRecord control = ReadEvent(handle, kLogQueue).record.control;
      Say("event " + std::to_string(handle) + ": " + StatusWords(control.EventStatus) + ", " +
          std::to_string(control.PagesSent) + " of " + std::to_string(control.TotalPages) +
          " pages");
      Notify(notice);
    }
    tasks_ = std::move(now);
  }

  void UpdateReceived(bool first) {
    std::set<SHORT> now;
    for (const SHORT handle : WalkQueue(kReceiveQueue)) {
      now.insert(handle);
      if (first || received_.count(handle) != 0) continue;
      const std::optional<Notice> notice = ReceivedNotice(handle);
      if (!notice) continue;
      Say("event " + std::to_string(handle) + ": received from " + Printable(notice->number) +
          ", " + std::to_string(notice->pages) + (notice->pages == 1 ? " page" : " pages"));
      Notify(notice);
    }
    received_ = std::move(now);
  }

  Session& session_;
  Notifier* notifier_;
  http::HttpSide& http_;
  std::string line_step_;
  LONG task_changes_ = -1;
  LONG receive_changes_ = -1;
  std::map<SHORT, Known> tasks_;
  std::set<SHORT> received_;
};

int Serve(Session& session, const ServeArgs& args) {
  if (session.manual_clock()) {
    throw UsageError("serve runs the line on the wall clock; leave out --manual-clock");
  }
  std::optional<Notifier> notifier;
  if (args.notify) notifier.emplace(*args.notify);
  const fs::path spool = session.manager().state_folder();
  const os::Fd lock(LockSpool(spool));

  // The signals arrive on a descriptor, so a stop is seen between requests, never inside one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGCHLD);
  if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) throw ToolError("cannot block signals");
  const os::Fd signal_fd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signal_fd.get() < 0) throw SystemFailure("cannot receive signals");
  int changes = -1;
  try {
    changes = session.manager().ChangeDescriptor();
  } catch (const std::system_error& error) {
    throw ToolError(error.what());
  }

  Say("casfax serve: owning the line of " + spool.string());
  // The HTTP side's requests use the FAX... functions from its own threads, under this lock;
  // the loop holds it whenever it is not waiting (and lets go of it before the HTTP side stops,
  // which waits for the requests in progress).
  std::mutex line;
  http::HttpSide http(session, line, args.http);
  std::unique_lock held(line);
  Reporter reporter(session, notifier ? &*notifier : nullptr, http);
  bool first = true;
  for (;;) {
    session.manager().ClearChanges();
    const std::optional<manager::LocalSeconds> next = session.manager().NextChange();
    try {
      reporter.Update(first);
      first = false;
    } catch (const ToolError& error) {
      // The queues moved while they were read (another process at work): read again next time.
      Say("casfax serve: " + std::string(error.what()));
    }
    int timeout = kLongestSleepMs;
    if (session.manager().SessionPending()) {
      timeout = kSessionPollMs;
    } else if (next) {
      timeout = MillisecondsUntil(*next);
    }
    if (notifier) {
      notifier->Reap();
      if (const auto deadline = notifier->NextDeadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        const long long until = std::max<long long>(0, left.count() + 1);
        timeout = static_cast<int>(std::min<long long>(until, timeout));
      }
    }
    pollfd waits[2] = {{signal_fd.get(), POLLIN, 0}, {changes, POLLIN, 0}};
    // poll passes over a descriptor of -1: a manager that offers none is looked at on time only.
    held.unlock();
    const int waited = ::poll(waits, 2, timeout);
    held.lock();
    if (waited < 0 && errno != EINTR) throw SystemFailure("waiting failed");
    bool stop = false;
    signalfd_siginfo info{};
    while (::read(signal_fd.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) stop = true;
    }
    if (stop) break;
  }
  Say("casfax serve: stopped");
  return 0;
}

}  // namespace

std::optional<long> ServeOwner(const fs::path& spool) {
  const fs::path path = spool / "serve.lock";
  const os::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;  // nobody holds it
  char text[32] = {};
  const ssize_t n = ::pread(fd.get(), text, sizeof text - 1, 0);
  long pid = 0;
  if (n <= 0 || std::sscanf(text, "%ld", &pid) != 1 || pid <= 0) return 0;
  return pid;
}

void AddServeCommand(Commands& commands) {
  auto [serve, serve_args] = commands.Add<ServeArgs>(
      {"serve", "serve [--notify COMMAND] [--http ADDRESS:PORT] [--webhook URL]",
       "Run the line of the spool on the wall clock until stopped.\n"
       "Faxes go out when they are due and failed calls are dialled again with nobody\n"
       "watching; work other casfax commands submit is picked up at once. A line on\n"
       "standard error tells each change of an event. One serve may own a spool;\n"
       "SIGTERM or SIGINT stops it between two requests. --notify runs a command (no\n"
       "shell) when a fax was sent, failed or arrived, with CASFAX_HANDLE,\n"
       "CASFAX_STATUS (completed, failed, received), CASFAX_NUMBER, CASFAX_PAGES and\n"
       "CASFAX_REASON in its environment. --http answers the HTTP API and the web page\n"
       "there, with the token in http.token in the spool (doc/http.md); --webhook posts a\n"
       "signed notice for the same ends.",
       "  casfax serve\n"
       "  casfax serve --http 127.0.0.1:8025\n"
       "  casfax serve --notify \"/usr/local/bin/fax-done --mail me@example.org\"\n"
       "  systemctl --user enable --now casfax\n"},
      Serve);
  http::AddHttpOptions(serve, serve_args->http);
  serve
      ->add_option("--notify", serve_args->notify,
                   "Command run for each fax sent, failed or received (split on blanks, no "
                   "shell)")
      ->type_name("COMMAND");
}

}  // namespace casfax::tool
