#pragma once
// Errors are values at module boundaries: an operation returns an Error (empty on
// success) or a Result<T> holding either the value or the Error. Decisions read
// the code; the message is for people (logs, answers) and may be reworded.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace tarvex {

// What kind of failure an error is, for the code that acts on it. A code
// exists only where some decision reads it; every other failure is kUnknown.
enum class ErrorCode : std::uint8_t {
  kNone,          // no error
  kUnknown,       // a failure with no code of its own
  kDeadline,      // the peer did not answer within the time allowed
  kUnavailable,   // the peer could not be reached, or was too busy to take the call
  kCancelled,     // ended by our own cancellation signal (shutdown)
  kShuttingDown,  // refused: the driver is stopping
  // A command refused by the command check, one code per check.
  kUnknownDevice,
  kUndecodableCommand,
  kNoOps,
  kNoCommandName,
  kBadCommandName,
  kNoParams,
  kBadParams,
  kNoParamValue,
};

class Error {
 public:
  Error() = default;  // no error
  static Error Of(std::string message) { return Coded(ErrorCode::kUnknown, std::move(message)); }
  // A failure that the same request may not meet again (a peer unreachable,
  // busy or past its deadline): worth retrying.
  static Error Transient(std::string message) {
    return Coded(ErrorCode::kUnknown, std::move(message), /*transient=*/true);
  }
  // A failure always has a code: kNone reads as kUnknown.
  static Error Coded(ErrorCode code, std::string message, bool transient = false) {
    Error e;
    e.code_ = code == ErrorCode::kNone ? ErrorCode::kUnknown : code;
    e.transient_ = transient;
    e.message_ = std::move(message);
    return e;
  }

  explicit operator bool() const { return code_ != ErrorCode::kNone; }
  bool failed() const { return code_ != ErrorCode::kNone; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool transient() const { return transient_; }

  // The same failure (code, transient) told with prefix before its message:
  // for the caller that names the request in its own words.
  Error Prefixed(const std::string& prefix) const {
    Error e = *this;
    e.message_.insert(0, prefix);
    return e;
  }

 private:
  ErrorCode code_ = ErrorCode::kNone;
  bool transient_ = false;
  std::string message_;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}    // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  // The error; an empty Error when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tarvex
