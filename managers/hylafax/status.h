// Results of talking to a HylaFAX server: an error is a value naming what failed and, where the
// server answered, its reply code and text. Nothing in this folder throws for a network or server
// fault.
#ifndef CASFAX_MANAGERS_HYLAFAX_STATUS_H_
#define CASFAX_MANAGERS_HYLAFAX_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace casfax::manager::hylafax {

enum class Fault : std::uint8_t {
  kNone,
  kUnreachable,   // no connection could be made (refused, no route, unknown host)
  kTimedOut,      // the server stayed silent past the timeout of the exchange
  kDisconnected,  // the connection ended or broke in the middle of an exchange
  kLoginFailed,   // the server refused the user or the password
  kRefused,       // the server answered a request with an error reply
  kProtocol,      // the server's reply was not one this client understands
  kBadArgument,   // a value this client will not send (a line break in a string, say)
  kCredentials,   // the credentials file is missing, unreadable or open to others
  kTooLarge,      // a reply or transfer past the client's size limit
};

struct [[nodiscard]] Status {
  Fault fault = Fault::kNone;
  int code = 0;      // the server's reply code when it answered (kRefused, kLoginFailed), else 0
  std::string text;  // for people: the server's reply text, or what this client saw
  bool ok() const { return fault == Fault::kNone; }
  static Status Ok() { return {}; }
};

// A value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}          // NOLINT: a value converts to its result
  Result(Status status) : status_(std::move(status)) {}  // NOLINT: so does a failure
  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

// The name of a fault, for messages.
const char* FaultName(Fault fault);

}  // namespace casfax::manager::hylafax

#endif  // CASFAX_MANAGERS_HYLAFAX_STATUS_H_
