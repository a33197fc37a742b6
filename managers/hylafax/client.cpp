/*
 * Speaks the client side of the HylaFAX protocol over one control connection: it logs in, submits
 * and changes jobs, lists queues and modems, and fetches or deletes received faxes. Commands pass
 * through Exchange, which sends one line and reads one whole reply; Expect adds the judgement of
 * the reply code. Bulk data goes over a second connection opened by OpenPassive, and a transfer
 * counts as done only after a final reply on the control connection. The server keeps a current
 * job and a listing format for the session, so a job is selected before it is acted on and a
 * format is set before a LIST. A broken exchange or transfer closes the control connection, and
 * later exchanges on that client then report kDisconnected.
 */
#include "managers/hylafax/client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>

#include "managers/hylafax/listing.h"

namespace casfax::manager::hylafax {
namespace {

// The verb of a command line, for messages: never its arguments, which may be a password.
std::string_view Verb(std::string_view command) { return command.substr(0, command.find(' ')); }

// Builds the kRefused status for a reply outside the expected range. The server's own words must
// stay in the text, because Submit, KillAndRemove and Remove search it to tell one refusal from
// another.
Status Refusal(std::string_view command, const Reply& reply) {
  std::string text(Verb(command));
  // A refused `JPARM DIALSTRING "555"` is reported as `JPARM DIALSTRING`. The offset is clamped to
  // the command's size because substr throws when it starts past the end, as it would for a bare
  // JPARM.
  if (text == "JPARM") {
    // The parameter's name says which of many JPARMs failed; its value stays out.
    std::string_view rest = command.substr(std::min(command.size(), text.size() + 1));
    text += ' ';
    text += Verb(rest);
  }
  return {Fault::kRefused, reply.code,
          text + ": " + std::to_string(reply.code) + " " + reply.text()};
}

// The text after `label` in a reply, up to a blank, a ')' or the end ("FILE: /tmp/doc1.tif)").
std::optional<std::string> Labelled(const std::string& text, std::string_view label) {
  std::size_t start = text.find(label);
  if (start == std::string::npos) return std::nullopt;
  start += label.size();
  // When neither a blank nor a ')' follows the label, end is npos and the value runs to the end of
  // the text.
  std::size_t end = text.find_first_of(" )", start);
  std::string value = text.substr(start, end == std::string::npos ? end : end - start);
  // A sentence's full stop would otherwise stick to the value: "jobid: 12." has to give "12" for
  // the number to parse. Just one dot at the end is dropped, so dots inside a file name stay.
  if (!value.empty() && value.back() == '.') value.pop_back();
  if (value.empty()) return std::nullopt;
  return value;
}

// Returns false unless the value is exactly one character. A single character outside kStates is
// accepted as kUndefined rather than refused, and the cast relies on the JobState enumerators
// having their letters as values.
bool SetState(JobState& state, std::string_view value) {
  static constexpr std::string_view kStates = "?TPSBWRDF";
  if (value.size() != 1) return false;
  state = kStates.find(value[0]) == std::string_view::npos ? JobState::kUndefined
                                                           : static_cast<JobState>(value[0]);
  return true;
}

// Copies the characters, so the record does not point into the listing's buffer. It cannot refuse
// a value; the result is there to match the parsing setters in the tables.
bool SetText(std::string& member, std::string_view value) {
  member.assign(value);
  return true;
}

// The listing formats: the key first, fixed fields, then text fields (see listing.h).
constexpr std::array<Field<Job>, 16> kJobFields{{
    {'j', false, [](Job& job, std::string_view value) { return ParseNumber(value, job.id); }},
    {'a', false, [](Job& job, std::string_view value) { return SetState(job.state, value); }},
    {'Z', false, [](Job& job, std::string_view value) { return ParseNumber(value, job.send_at); }},
    {'p', false, [](Job& job, std::string_view v) { return ParseNumber(v, job.pages_sent); }},
    {'y', false, [](Job& job, std::string_view value) { return ParseNumber(value, job.pages); }},
    {'d', false, [](Job& job, std::string_view value) { return ParseNumber(value, job.dials); }},
    {'x', false, [](Job& job, std::string_view v) { return ParseNumber(v, job.max_dials); }},
    {'t', false, [](Job& job, std::string_view value) { return ParseNumber(value, job.tries); }},
    {'u', false, [](Job& job, std::string_view v) { return ParseNumber(v, job.max_tries); }},
    {'r', false, [](Job& job, std::string_view v) { return ParseNumber(v, job.lines_per_inch); }},
    {'o', true, [](Job& job, std::string_view value) { return SetText(job.owner, value); }},
    {'v', true, [](Job& job, std::string_view value) { return SetText(job.number, value); }},
    {'J', true, [](Job& job, std::string_view value) { return SetText(job.tag, value); }},
    {'S', true, [](Job& job, std::string_view value) { return SetText(job.sender, value); }},
    {'m', true, [](Job& job, std::string_view value) { return SetText(job.modem, value); }},
    {'s', true, [](Job& job, std::string_view value) { return SetText(job.status, value); }},
}};

// The file name stands first because List takes the front field as the key when it has to ask for
// the text fields one at a time.
constexpr std::array<Field<ReceivedFax>, 9> kReceivedFields{{
    {'f', false, [](ReceivedFax& fax, std::string_view value) { return SetText(fax.name, value); }},
    {'p', false,
     [](ReceivedFax& fax, std::string_view value) { return ParseNumber(value, fax.pages); }},
    {'n', false,
     [](ReceivedFax& fax, std::string_view value) { return ParseNumber(value, fax.bytes); }},
    {'Z', false,
     [](ReceivedFax& fax, std::string_view v) { return ParseNumber(v, fax.received_at); }},
    {'r', false,
     [](ReceivedFax& fax, std::string_view v) { return ParseNumber(v, fax.lines_per_inch); }},
    {'z', false,
     [](ReceivedFax& fax, std::string_view value) {
       // Only "*" sets the flag. Another single character clears it and is still accepted, while
       // an empty or longer value is refused.
       fax.receiving = value == "*";
       return value.size() == 1;
     }},
    {'s', true,
     [](ReceivedFax& fax, std::string_view value) { return SetText(fax.sender, value); }},
    {'e', true, [](ReceivedFax& fax, std::string_view value) { return SetText(fax.error, value); }},
    {'o', true, [](ReceivedFax& fax, std::string_view value) { return SetText(fax.owner, value); }},
}};

}  // namespace

// Accepts host, host:port, [address] and [address]:port. The options are written only after the
// last check, so a failure leaves them as they were, and a text without a port keeps the port
// already in them.
Status ParseServer(std::string_view text, ServerOptions& options) {
  auto bad = [text](const char* why) {
    return Status{Fault::kBadArgument, 0,
                  "not a server (" + std::string(why) + "): " + std::string(text.substr(0, 100))};
  };
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("no ']'");
    // For "[::1]:4559" the bracket closes at index 4, so host becomes "::1" and rest becomes
    // ":4559".
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return bad("text after ']'");
      port = rest.substr(1);
      if (port.empty()) return bad("no port after ':'");
    }
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    // Without brackets a second colon is ambiguous: the end of "fe80::1:4559" could be a port or
    // the last group of the address.
    if (text.find(':') != colon) return bad("an IPv6 address goes in brackets");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return bad("no port after ':'");
  }
  if (host.empty()) return bad("no host");
  // The cast keeps bytes above 0x7f from comparing as negative where char is signed; they pass
  // this check. Refusing '/' and '@' catches a pasted URL or a user@host form.
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '/' || c == '@') {
      return bad("a character no host name has");
    }
  }
  int number = options.port;
  // The range is tested only after ParseNumber has succeeded. An empty port skips the whole test
  // and leaves number at the value from the options.
  if (!port.empty() && (!ParseNumber(port, number) || number < 1 || number > 65535)) {
    return bad("the port is not a number from 1 to 65535");
  }
  options.host.assign(host);
  options.port = number;
  return Status::Ok();
}

// Makes a quoted string argument for a command: a"b becomes "a\"b". Backslashes are escaped as
// well, or one at the end of the value would swallow the closing quote.
Result<std::string> Quote(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    // A line break would end the command in the middle of the string, and no escape is defined
    // here for it, so the value is refused instead of altered.
    if (c == '\r' || c == '\n' || c == '\0') {
      return Status{Fault::kBadArgument, 0, "a line break or NUL cannot be sent to the server"};
    }
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Shortens span so that the send time plus the span stays within kSchedulerHorizon of now. A send
// time that is absent or already past counts as now.
Result<std::chrono::minutes> WithinHorizon(
    std::optional<std::chrono::system_clock::time_point> send, std::chrono::minutes span) {
  const auto now = std::chrono::system_clock::now();
  const auto last = now + kSchedulerHorizon;
  const auto start = std::max(send.value_or(now), now);
  // More than one minute must remain before the horizon, so the rounding down below still leaves
  // at least one whole minute.
  if (start >= last - std::chrono::minutes(1)) {
    return Status{Fault::kBadArgument, 0,
                  "a send time a year or more ahead, which the server's scheduler refuses"};
  }
  // Rounding down keeps the end inside the horizon: with 10 minutes 40 seconds left, a span of 180
  // minutes becomes 10.
  return std::min(span, std::chrono::floor<std::chrono::minutes>(last - start));
}

// Writes a span as six digits, two each for days, hours and minutes: 180 minutes gives "000300",
// and 1501 minutes gives "010101".
Result<std::string> RelativeTime(std::chrono::minutes span) {
  auto minutes = span.count();
  // The upper bound of 144000 minutes keeps the days to two digits, which also keeps the text
  // within the eight-byte buffer below.
  if (minutes < 0 || minutes >= 100 * 24 * 60) {
    return Status{Fault::kBadArgument, 0, "a span of time past 99 days 23:59"};
  }
  char text[8];
  std::snprintf(text, sizeof text, "%02d%02d%02d", static_cast<int>(minutes / (24 * 60)),
                static_cast<int>(minutes / 60 % 24), static_cast<int>(minutes % 60));
  return std::string(text);
}

// Writes UTC, which matches the TZONE GMT that Login sets; changing one without the other would
// shift send times. The form is year to minute in twelve digits, so seconds are dropped.
std::string AbsoluteTime(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[24];
  std::strftime(text, sizeof text, "%Y%m%d%H%M", &utc);
  return text;
}

// Login runs before the client is handed out, so a caller gets either a session with its settings
// made or a status. Discard and SetSendTime call this with their own options_ to open a second
// session.
Result<Client> Client::Connect(const ServerOptions& options) {
  Client client(options);
  Result<Connection> connection =
      Connection::Open(options.host, options.port, Clock::now() + options.connect_timeout);
  if (!connection.ok()) return connection.status();
  client.control_ = std::move(connection.value());
  if (Status status = client.Login(); !status.ok()) return status;
  return client;
}

Status Client::Login() {
  // The server speaks first. Its greeting has to be read here, or it would be taken for the reply
  // to USER and each later reply would be matched to the wrong command.
  Result<Reply> greeting = Exchange("");
  if (!greeting.ok()) return greeting.status();
  if (greeting->code != 220) {
    control_.Close();
    return {
        Fault::kRefused, greeting->code,
        "the server does not serve: " + std::to_string(greeting->code) + " " + greeting->text()};
  }
  const Credentials& credentials = options_.credentials;
  // A blank would split the name into two arguments. Line breaks are left to Exchange, which
  // refuses them in whatever command it sends.
  if (credentials.user.empty() || credentials.user.find(' ') != std::string::npos) {
    return {Fault::kBadArgument, 0, "a user name must be one word"};
  }
  Result<Reply> reply = Exchange("USER " + credentials.user);
  if (!reply.ok()) return reply.status();
  // 331 means a password is wanted. A server may also accept the user at once with 230, and then
  // PASS is skipped and a configured password is not sent.
  if (reply->code == 331) {
    if (!credentials.password) {
      return {Fault::kLoginFailed, reply->code,
              "the server asks a password of " + credentials.user + " and none was given"};
    }
    // The length 3 is given explicitly because a view made from the bare literal would stop at its
    // NUL and leave that character out of the search.
    if (credentials.password->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return {Fault::kBadArgument, 0, "a password cannot hold a line break or NUL"};
    }
    reply = Exchange("PASS " + *credentials.password);
    if (!reply.ok()) return reply.status();
  }
  // The reply judged here is the one to PASS if a password was sent, and otherwise the one to
  // USER.
  if (reply->code != 230) {
    return {Fault::kLoginFailed, reply->code,
            "login as " + credentials.user + " refused: " + std::to_string(reply->code) + " " +
                reply->text()};
  }
  for (std::string_view setting : {"TZONE GMT", "TYPE I", "FORM TIFF"}) {
    if (Result<Reply> set = Expect(setting, 200, 299); !set.ok()) return set.status();
  }
  return Status::Ok();
}

// Sends one line and reads one reply, both under a single deadline. A well-formed reply is a
// success here whatever its code. A command refused for its characters is never written and leaves
// the session usable, whereas a failed write or read closes it.
Result<Reply> Client::Exchange(std::string_view command) {
  if (!control_.open()) return Status{Fault::kDisconnected, 0, "not connected to the server"};
  Clock::time_point deadline = Deadline();
  // An empty command only reads a reply: the greeting.
  if (!command.empty()) {
    // The server takes a line break as the end of a command, so the remainder would be read as a
    // second one and replies would no longer pair with commands.
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Status{Fault::kBadArgument, 0, "a command cannot hold a line break or NUL"};
    }
    std::string line(command);
    line += "\r\n";
    // A failed write may have sent part of the line, so nothing more can follow on this
    // connection.
    if (Status sent = control_.Write(line, deadline); !sent.ok()) {
      control_.Close();
      return sent;
    }
  }
  // A broken or late reply leaves the session in an unknown state: it ends here.
  auto broken = [this](Status status) {
    control_.Close();
    return status;
  };
  Reply reply;
  std::size_t bytes = 0;
  Result<std::string> first = control_.ReadLine(options_.max_reply_bytes, deadline);
  if (!first.ok()) return broken(first.status());
  const std::string& head = first.value();
  // A reply starts with three digits, followed by nothing, a blank or a hyphen. The size is tested
  // first so the indexing stays in range, and the digits make the stoi below succeed.
  if (head.size() < 3 || !std::isdigit(static_cast<unsigned char>(head[0])) ||
      !std::isdigit(static_cast<unsigned char>(head[1])) ||
      !std::isdigit(static_cast<unsigned char>(head[2])) ||
      (head.size() > 3 && head[3] != ' ' && head[3] != '-')) {
    return broken({Fault::kProtocol, 0, "the server's reply is no reply: " + head.substr(0, 80)});
  }
  reply.code = std::stoi(head.substr(0, 3));
  // A hyphen after the code opens a reply of several lines: "213-first" goes on until a line that
  // starts with "213 ".
  bool more = head.size() > 3 && head[3] == '-';
  reply.lines.push_back(head.size() > 4 ? head.substr(4) : std::string());
  bytes += head.size();
  std::string last = head.substr(0, 3) + ' ';
  while (more) {
    Result<std::string> line = control_.ReadLine(options_.max_reply_bytes, deadline);
    if (!line.ok()) return broken(line.status());
    // Line sizes are added up over the whole reply, so many short lines cannot together pass the
    // limit.
    bytes += line->size();
    if (bytes > options_.max_reply_bytes) {
      return broken({Fault::kTooLarge, 0, "a reply larger than the limit"});
    }
    // The end is the same code followed by a blank, or the bare code. A line in between that
    // starts with a different number is ordinary text and is kept whole.
    if (line->compare(0, last.size(), last) == 0 || line.value() == last.substr(0, 3)) {
      reply.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      more = false;
    } else {
      reply.lines.push_back(std::move(line.value()));
    }
  }
  // 421: the server is closing the connection.
  if (reply.code == 421) control_.Close();
  return reply;
}

// An empty command waits for a further reply without sending anything, as the transfers do for
// their final one. A refusal by itself leaves the connection open, so callers can go on and clean
// up after it.
Result<Reply> Client::Expect(std::string_view command, int low, int high) {
  Result<Reply> reply = Exchange(command);
  if (!reply.ok()) return reply;
  if (reply->code < low || reply->code > high) return Refusal(command, reply.value());
  return reply;
}

// The connection is closed whatever the server answers. The reply's code is not looked at; only a
// failed exchange is reported.
Status Client::Quit() {
  Result<Reply> reply = Exchange("QUIT");
  control_.Close();
  if (!reply.ok()) return reply.status();
  return Status::Ok();
}

Status Client::SelectJob(JobId job) {
  // Always said, never assumed: the server moves its current job by itself (a listing leaves it
  // on some job of the queue, a kill or removal on its default job).
  Result<Reply> reply = Expect("JOB " + std::to_string(job), 200, 299);
  return reply.ok() ? Status::Ok() : reply.status();
}

// Acts on the session's current job, so SelectJob or JOB default has to come first. Callers pass
// quoted as true for text and as false for numbers and times, which go bare.
Status Client::SetJobParameter(std::string_view name, std::string_view value, bool quoted) {
  std::string command = "JPARM ";
  command += name;
  command += ' ';
  if (quoted) {
    Result<std::string> text = Quote(value);
    if (!text.ok()) return text.status();
    command += text.value();
  } else {
    command += value;
  }
  Result<Reply> reply = Expect(command, 200, 299);
  return reply.ok() ? Status::Ok() : reply.status();
}

// Has to come before the transfer command, because the reply to PASV names the port on which the
// server will expect the data connection.
Result<Connection> Client::OpenPassive() {
  Result<Reply> passive = Expect("PASV", 227, 227);
  if (!passive.ok()) return passive.status();
  // "Entering passive mode (h1,h2,h3,h4,p1,p2)". The data connection goes to the address of the
  // control connection whatever h1-h4 say, so a server cannot send it elsewhere.
  unsigned numbers[6];
  const std::string& text = passive->text();
  std::size_t open = text.find('(');
  // The search result is tested before it is used as an offset. sscanf returns fewer than six when
  // a number or comma is missing, and only the two port bytes are range-checked because the first
  // four numbers are not used.
  if (open == std::string::npos ||
      std::sscanf(text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &numbers[0], &numbers[1], &numbers[2],
                  &numbers[3], &numbers[4], &numbers[5]) != 6 ||
      numbers[4] > 255 || numbers[5] > 255) {
    return Status{Fault::kProtocol, 0, "a passive reply without a port: " + text};
  }
  // The port comes as two bytes, high one first: 17 and 207 give 17 * 256 + 207 = 4559.
  return Connection::OpenBeside(control_, static_cast<int>(numbers[4] * 256 + numbers[5]),
                                Clock::now() + options_.connect_timeout);
}

// Returns the name under which the server stored the data, in the form Submit takes as a document.
// A reply in the 100s opens the transfer and one in the 200s ends it; both have to be read to keep
// commands and replies in step.
Result<std::string> Client::Upload(std::span<const std::byte> tiff) {
  Result<Connection> data = OpenPassive();
  if (!data.ok()) return data.status();
  Result<Reply> opened = Expect("STOT", 100, 199);
  if (!opened.ok()) return opened.status();
  static constexpr std::size_t kChunk = 64 * 1024;
  // The deadline is renewed for each 64 KiB chunk, so it limits a stall and not the length of a
  // large upload. An empty span writes nothing and goes straight to the close.
  for (std::size_t done = 0; done < tiff.size(); done += kChunk) {
    Status sent = data->Write(tiff.subspan(done, std::min(kChunk, tiff.size() - done)), Deadline());
    if (!sent.ok()) {
      // The server ends the transfer with its own reply, or the control connection is gone too.
      data->Close();
      (void)Exchange("");
      control_.Close();
      sent.text = "uploading the pages: " + sent.text;
      return sent;
    }
  }
  // Closing the data connection is what marks the end of the file. Waiting for the final reply
  // before this would leave both sides waiting for each other.
  data->Close();
  control_.AcknowledgeAtOnce();
  Result<Reply> stored = Expect("", 200, 299);
  if (!stored.ok()) return stored.status();
  // The name is looked for in the final reply first and then in the one that opened the transfer,
  // so a server may give it in either.
  std::optional<std::string> name = Labelled(stored->text(), "FILE: ");
  if (!name) name = Labelled(opened->text(), "FILE: ");
  if (!name) return Status{Fault::kProtocol, 0, "the server named no file: " + stored->text()};
  return *name;
}

// Passes the data to sink piece by piece as it arrives. The sink may have received part or all of
// it before a failure is returned, so a caller must discard what it collected unless the status is
// ok.
Status Client::ReceiveData(std::string_view command, const ByteSink& sink) {
  Result<Connection> data = OpenPassive();
  if (!data.ok()) return data.status();
  Result<Reply> opened = Expect(command, 100, 199);
  if (!opened.ok()) return opened.status();
  data->ShutdownWrite();
  std::array<std::byte, 64 * 1024> buffer;
  std::size_t total = 0;
  while (true) {
    Result<std::size_t> got = data->Read(buffer, Deadline());
    Status failed;
    if (!got.ok()) {
      failed = got.status();
    } else if (got.value() == 0) {
      // A read of zero bytes means the server has closed its side, which is the regular end of the
      // data.
      break;
    } else if ((total += got.value()) > options_.max_transfer_bytes) {
      failed = {Fault::kTooLarge, 0, "a transfer larger than the limit"};
    } else {
      // A sink can stop the transfer by returning a failure, but that costs the session, since the
      // branch below closes the control connection.
      failed = sink(std::span(buffer).first(got.value()));
    }
    if (!failed.ok()) {
      // The transfer cannot be abandoned halfway on this connection: it ends with the session.
      data->Close();
      control_.Close();
      return failed;
    }
  }
  data->Close();
  control_.AcknowledgeAtOnce();
  // The end of the data alone does not show that it is complete, as a transfer broken off by the
  // server ends the same way. Only a reply in the 200s makes it a success.
  Result<Reply> done = Expect("", 200, 299);
  return done.ok() ? Status::Ok() : done.status();
}

// Collects the listing in memory; its size is bounded by the transfer limit in ReceiveData.
Result<std::string> Client::ReceiveListing(std::string_view command) {
  std::string listing;
  Status status = ReceiveData(command, [&listing](std::span<const std::byte> bytes) {
    listing.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Status::Ok();
  });
  if (!status.ok()) return status;
  return listing;
}

// Keeps Retrieve and RemoveReceived to a plain file directly in recvq: no slash, no leading dot as
// in "..", no blank that would start another argument. Emptiness is tested first because front()
// needs a character.
Status Client::CheckReceivedName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.front() == '.' ||
      name.find(' ') != std::string_view::npos) {
    return {Fault::kBadArgument, 0, "not the name of a received fax"};
  }
  return Status::Ok();
}

Status Client::Retrieve(std::string_view name, const ByteSink& sink) {
  if (Status checked = CheckReceivedName(name); !checked.ok()) return checked;
  std::string command = "RETR recvq/";
  command += name;
  return ReceiveData(command, sink);
}

Status Client::RemoveReceived(std::string_view name) {
  if (Status checked = CheckReceivedName(name); !checked.ok()) return checked;
  std::string command = "DELE recvq/";
  command += name;
  Result<Reply> reply = Expect(command, 200, 299);
  return reply.ok() ? Status::Ok() : reply.status();
}

// Asks for all fields in one listing first. If the parser reports incomplete records, it lists
// again once per text field, with only the key beside it, and FillText puts the values into the
// records. For jobs, with six text fields, that makes seven listings instead of one.
template <typename Record, std::size_t N>
Result<std::vector<Record>> Client::List(std::string_view format_command, std::string_view folder,
                                         const std::array<Field<Record>, N>& fields) {
  std::span<const Field<Record>> all(fields);
  // Sets the format anew before each LIST, since the session holds one format per listing command
  // and the previous round left a different one.
  auto listed = [&](const std::string& format) -> Result<std::string> {
    Result<std::string> quoted = Quote(format);
    if (!quoted.ok()) return quoted.status();
    std::string set(format_command);
    set += ' ';
    set += quoted.value();
    if (Result<Reply> reply = Expect(set, 200, 299); !reply.ok()) return reply.status();
    return ReceiveListing("LIST " + std::string(folder));
  };
  Result<std::string> listing = listed(FormatFor(all));
  if (!listing.ok()) return listing.status();
  Result<Parsed<Record>> parsed = ParseListing(listing.value(), all);
  if (!parsed.ok()) return parsed.status();
  if (!parsed->incomplete.empty()) {
    for (const Field<Record>& field : all) {
      if (!field.text) continue;
      Result<std::string> texts = listed(KeyedFormatFor(all.front(), field));
      if (!texts.ok()) return texts.status();
      if (Status filled = FillText(texts.value(), field, parsed.value()); !filled.ok()) {
        return filled;
      }
    }
  }
  return std::move(parsed->records);
}

Result<std::vector<Job>> Client::ListJobs(JobQueue queue) {
  return List("JOBFMT", queue == JobQueue::kSend ? "sendq" : "doneq", kJobFields);
}

Result<std::vector<ReceivedFax>> Client::ListReceived() {
  return List("RCVFMT", "recvq", kReceivedFields);
}

Result<ModemListing> Client::ListModems() {
  // Name, whether a getty runs ("*" or " "), number, and the status text last: a separator inside
  // the status stays part of it.
  static const std::string kFormat = std::string("%m") + kFieldSeparator + "%z" + kFieldSeparator +
                                     "%n" + kFieldSeparator + "%s" + kRowEnd;
  if (Result<Reply> set = Expect("MDMFMT " + Quote(kFormat).value(), 200, 299); !set.ok()) {
    return set.status();
  }
  Result<std::string> listing = ReceiveListing("LIST status");
  if (!listing.ok()) return listing.status();
  ModemListing result;
  std::string_view rest = listing.value();
  // Rows are views into the listing, which outlives the loop; the result takes copies of the parts
  // it keeps.
  while (!rest.empty()) {
    std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
      return Status{Fault::kProtocol, 0, "a modem listing that ends in the middle of a row"};
    }
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    // Only a line that ends in kRowEnd is a modem row. Of the others, the first that is not empty
    // is kept as the scheduler's line and the rest are skipped.
    if (line.empty() || line.back() != kRowEnd) {
      // The scheduler's own line comes unformatted.
      if (result.scheduler.empty()) result.scheduler.assign(line);
      continue;
    }
    line.remove_suffix(1);
    std::vector<std::string_view> fields = SplitFields(line);
    // More than four fields are allowed, because separators inside the status text split it
    // further.
    if (fields.size() < 4 || fields[1].size() != 1) {
      return Status{Fault::kProtocol, 0, "a modem row that is not in the format asked for"};
    }
    ModemStatus modem;
    modem.name.assign(fields[0]);
    modem.getty_running = fields[1] == "*";
    modem.number.assign(fields[2]);
    // The fourth field is a view into line, so the pointer difference is its offset there. Taking
    // everything from that offset restores a status that was split: with five fields, the fourth
    // and fifth come back joined by their separator.
    std::size_t status_start = static_cast<std::size_t>(fields[3].data() - line.data());
    modem.status.assign(line.substr(status_start));
    result.modems.push_back(std::move(modem));
  }
  return result;
}

// The documents must already be on the server, named as Upload returned them. An id comes back
// only after the server has accepted JSUBM; a created job that fails on the way is discarded
// before the failure is returned.
Result<JobId> Client::Submit(const JobRequest& request) {
  if (request.number.empty()) return Status{Fault::kBadArgument, 0, "no number to dial"};
  if (request.documents.empty()) return Status{Fault::kBadArgument, 0, "no pages to send"};
  std::optional<std::string> give_up;
  // With neither time given, no LASTTIME is sent. With only a send time, the span defaults to
  // three hours, "000300", unless the horizon shortens it.
  if (request.give_up_after || request.send_at) {
    Result<std::chrono::minutes> span =
        WithinHorizon(request.send_at, request.give_up_after.value_or(std::chrono::hours(3)));
    if (!span.ok()) return span.status();
    Result<std::string> lasttime = RelativeTime(span.value());
    if (!lasttime.ok()) return lasttime.status();
    give_up = lasttime.value();
  }
  struct Parameter {
    std::string_view name;
    std::string value;
    bool quoted;
  };
  std::vector<Parameter> parameters = {
      {"DIALSTRING", request.number, true},
      {"SENDTIME", request.send_at ? AbsoluteTime(*request.send_at) : "NOW", false},
      {"MAXDIALS", std::to_string(request.max_dials), false},
      {"MAXTRIES", std::to_string(request.max_tries), false},
      {"VRES", request.fine ? "196" : "98", false},
      {"PAGEWIDTH", std::to_string(request.page_width_mm), false},
      {"PAGELENGTH", std::to_string(request.page_length_mm), false},
      {"NOTIFY", "none", true},
      {"MODEM", request.modem, true},
      {"JOBINFO", request.tag, true},
      {"FROMUSER", request.sender.empty() ? options_.credentials.user : request.sender, true},
  };
  // Goes in behind SENDTIME because the span counts from the send time; sent earlier, it would be
  // measured from the wrong start.
  if (give_up) parameters.push_back({"LASTTIME", *give_up, false});
  // No TSI of its own: the modem's.
  if (!request.station_id.empty()) parameters.push_back({"TSI", request.station_id, true});

  // The parameters go on the session's default job, which a new job is made from: the server
  // writes a new job's file as JNEW makes it, and a session may read that file back at any time
  // (another session's login was seen to make it), losing whatever was set on the job after JNEW.
  if (Result<Reply> reset = Expect("JOB default", 200, 299); !reset.ok()) return reset.status();
  for (const Parameter& parameter : parameters) {
    // A refused parameter can simply return: no job has been made yet, so there is nothing to
    // remove.
    if (Status set = SetJobParameter(parameter.name, parameter.value, parameter.quoted);
        !set.ok()) {
      return set;
    }
  }
  Status failed;
  // Only the documents are set after JNEW; a job that lost them is refused and made again.
  static constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // The previous attempt left another job current. The parameters set above are still on the
      // session's default job, so selecting it again is enough before the next JNEW.
      if (Result<Reply> reset = Expect("JOB default", 200, 299); !reset.ok()) {
        return reset.status();
      }
    }
    Result<Reply> created = Expect("JNEW", 200, 299);
    if (!created.ok()) return created.status();
    JobId job = 0;
    // A reply such as "jobid: 42 groupid: 42." gives "42", since the value stops at the blank.
    std::optional<std::string> id = Labelled(created->text(), "jobid: ");
    if (!id || !ParseNumber(*id, job)) {
      return Status{Fault::kProtocol, 0, "the server named no new job: " + created->text()};
    }
    failed = Status::Ok();
    for (const std::string& document : request.documents) {
      failed = SetJobParameter("DOCUMENT", document, true);
      // Skips JSUBM, so a job that lacks one of its documents goes straight to Discard.
      if (!failed.ok()) break;
    }
    bool lost = false;
    if (failed.ok()) {
      Result<Reply> submitted = Expect("JSUBM", 200, 299);
      if (submitted.ok()) return job;
      failed = submitted.status();
      // The server's words for a job that has lost what was set on it.
      lost = failed.fault == Fault::kRefused &&
             (failed.text.find("missing") != std::string::npos ||
              failed.text.find("No documents") != std::string::npos);
    }
    // A job that is not complete must never be sent: it goes again.
    if (Status discarded = Discard(job); !discarded.ok()) {
      // The first failure keeps its fault and code, and the job's id is added so that the caller
      // knows which job is still on the server.
      failed.text += "; job " + std::to_string(job) + " could not be removed: " + discarded.text;
      return failed;
    }
    // Another attempt is made only for a job that lost its settings. With the control connection
    // closed, the default job's parameters are gone with the session, so a new JNEW would have
    // nothing to build on.
    if (!lost || !control_.open()) break;
  }
  return failed;
}

// Tries this session first. If it answers and stays open, its answer is final, even a refusal; if
// the connection was closed already or breaks during the attempt, a new session removes the job
// instead.
Status Client::Discard(JobId job) {
  if (control_.open()) {
    Status removed = KillAndRemove(job);
    if (removed.ok() || control_.open()) return removed;
  }
  Result<Client> fresh = Connect(options_);
  if (!fresh.ok()) return fresh.status();
  Status removed = fresh->KillAndRemove(job);
  (void)fresh->Quit();
  return removed;
}

// A job that does not exist counts as removed, so Discard can repeat the whole sequence on a
// second session after the first broke off partway.
Status Client::KillAndRemove(JobId job) {
  Status selected = SelectJob(job);
  if (!selected.ok()) {
    // A job the server never wrote down is gone already.
    if (selected.fault == Fault::kRefused &&
        selected.text.find("does not exist") != std::string::npos) {
      return Status::Ok();
    }
    return selected;
  }
  // Killed whatever its state: this session's idea of the state may be stale (see client.h). A
  // job that is done already, or was never submitted, refuses the kill and is removed as it is.
  Status killed = Kill(job);
  // Only a refusal leads on to the removal. Another fault, such as a lost connection, would make
  // the next command fail too.
  if (!killed.ok() && killed.fault != Fault::kRefused) return killed;
  return Remove(job);
}

// The verbs carry no job id and act on the current job, so the selection comes directly before the
// verb with no other exchange between them.
Status Client::JobCommand(std::string_view verb, JobId job) {
  if (Status selected = SelectJob(job); !selected.ok()) return selected;
  Result<Reply> reply = Expect(verb, 200, 299);
  return reply.ok() ? Status::Ok() : reply.status();
}

Status Client::Suspend(JobId job) { return JobCommand("JSUSP", job); }
// The same verb that submits a new job also hands a suspended one back to the scheduler.
Status Client::Resubmit(JobId job) { return JobCommand("JSUBM", job); }
Status Client::Kill(JobId job) { return JobCommand("JKILL", job); }
Status Client::Interrupt(JobId job) { return JobCommand("JINTR", job); }

Status Client::Remove(JobId job) {
  // The scheduler holds a job's file locked for a moment after it changed the job (a kill, say),
  // and the server refuses to remove it meanwhile: tried again, within the exchange's time. (The
  // server's own wait for locks, SITE LOCKWAIT, is no answer: with it, concurrent sessions were
  // seen to be given the same new job id.)
  Clock::time_point deadline = Deadline();
  auto pause = std::chrono::milliseconds(5);
  while (true) {
    Status status = JobCommand("JDELE", job);
    // Only a lock failure is worth another try. A pause that would run past the deadline is not
    // started, and the last refusal is returned instead.
    if (status.ok() || status.text.find("lock failed") == std::string::npos ||
        Clock::now() + pause > deadline) {
      return status;
    }
    std::this_thread::sleep_for(pause);
    // The pauses double from 5 ms to 160 ms and then stay at 200 ms: quick for a short lock, light
    // on the server for a longer one.
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

// The value is always sent quoted, even when it is a number.
Status Client::SetParameter(JobId job, std::string_view name, std::string_view value) {
  if (Status selected = SelectJob(job); !selected.ok()) return selected;
  return SetJobParameter(name, value, true);
}

Result<std::string> Client::Parameter(JobId job, std::string_view name) {
  if (Status selected = SelectJob(job); !selected.ok()) return selected;
  // JPARM with a name and no value asks for the current setting, and 213 is the reply that carries
  // it.
  Result<Reply> reply = Expect("JPARM " + std::string(name), 213, 213);
  if (!reply.ok()) return reply.status();
  return reply->text();
}

// Suspends the job here, waits until a new session reads it as suspended, and makes the change
// there. Each way out after the suspension tries to resubmit the job: ChangeSuspended does it on
// the new session, and the end of this method does it on this one.
Status Client::SetSendTime(JobId job, std::chrono::system_clock::time_point when,
                           std::optional<std::chrono::minutes> give_up) {
  if (Status suspended = Suspend(job); !suspended.ok()) return suspended;
  // This session keeps the copy of the job it read before the suspension and would refuse the
  // change as made to a job not suspended: the change goes on a session that reads the job as
  // suspended, once the scheduler has written it so.
  Clock::time_point deadline = Deadline();
  auto pause = std::chrono::milliseconds(5);
  Status failed;
  while (true) {
    // A new session is opened in every round, since one that has read the job before its
    // suspension would keep showing the old state.
    Result<Client> fresh = Connect(options_);
    if (!fresh.ok()) {
      failed = fresh.status();
      break;
    }
    Result<std::string> state = fresh->Parameter(job, "STATE");
    if (state.ok() && state.value() == "SUSPENDED") {
      Status changed = fresh->ChangeSuspended(job, when, give_up);
      (void)fresh->Quit();
      // Returns without reaching the Resubmit below because ChangeSuspended has already made that
      // attempt.
      return changed;
    }
    (void)fresh->Quit();
    // An unreadable state ends the wait at once, while a readable one other than SUSPENDED is
    // asked for again until the next pause would pass the deadline.
    if (!state.ok() || Clock::now() + pause > deadline) {
      failed = state.ok() ? Status{Fault::kTimedOut, 0, "the job did not read as suspended"}
                          : state.status();
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
  // Back to the scheduler: a job is never left suspended.
  (void)Resubmit(job);
  // Reports why the change was not made; the outcome of the resubmission is not passed on.
  return failed;
}

Status Client::ChangeSuspended(JobId job, std::chrono::system_clock::time_point when,
                               std::optional<std::chrono::minutes> give_up) {
  // LASTTIME reads back as the span from the send time to the last time to send, and a new send
  // time leaves the last time where it was: the span is set again after it, or a job moved past
  // its last time would be refused and end.
  Result<std::string> lasttime =
      give_up ? Result<std::string>(RelativeTime(*give_up)) : Parameter(job, "LASTTIME");
  // Carries the first failure through the steps below: each runs only if those before it
  // succeeded, and the resubmission follows in either case.
  Status set = lasttime.status();
  if (lasttime.ok()) {
    const std::string& text = lasttime.value();
    std::chrono::minutes span{0};
    // Six digits are read in pairs, so "010230" is 1440 + 120 + 30 = 1590 minutes. Checking them
    // first keeps stoi from throwing on other text.
    if (text.size() == 6 && std::all_of(text.begin(), text.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        })) {
      span = std::chrono::minutes(std::stoi(text.substr(0, 2)) * 24 * 60 +
                                  std::stoi(text.substr(2, 2)) * 60 + std::stoi(text.substr(4, 2)));
    }
    // The span is fitted and formatted before anything is sent, so a send time beyond the horizon
    // is refused while the job still has its old times.
    Result<std::chrono::minutes> fitted = WithinHorizon(when, span);
    Result<std::string> relative =
        fitted.ok() ? RelativeTime(fitted.value()) : Result<std::string>(fitted.status());
    set =
        relative.ok() ? SetJobParameter("SENDTIME", AbsoluteTime(when), false) : relative.status();
    if (set.ok()) set = SetJobParameter("LASTTIME", relative.value(), false);
  }
  // Back to the scheduler whether or not the change took: a job is never left suspended.
  Status resubmitted = Resubmit(job);
  // A failed change takes precedence over the result of the resubmission, which is returned only
  // when both times were set.
  return set.ok() ? resubmitted : set;
}

}  // namespace casfax::manager::hylafax
