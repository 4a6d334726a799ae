// Error values and results.
//
// `Error` is the one error type of the program: either nil (no error) or a
// message with a code. It is cheap to copy (one shared pointer) and is always
// returned, never thrown, across module boundaries. `Result<T>` holds either a
// value or a non-nil `Error`.
//
//   if (Error err = DoThing()) { ... }          // err is true when it failed
//   TQ_RETURN_IF_ERROR(DoThing());
//   TQ_ASSIGN_OR_RETURN(auto v, Compute());
#pragma once

#include <cassert>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tq {

// What kind of failure an error is, for callers that must tell them apart
// (end of stream, deadlines, cancellation). Most errors are kOther.
enum class ErrorCode {
  kOther,
  kEOF,            // end of input
  kUnexpectedEOF,  // input ended in the middle of a record
  kTimeout,        // a deadline passed
  kCanceled,       // the caller asked to stop
  kClosed,         // the queue, connection or file is closed
  kNotFound,       // a file or resource does not exist
  kPermission,     // access refused
  kInvalid,        // bad argument
  kBusy,           // held by someone else (a lock)
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // nil

  static Error New(std::string message) { return Error(ErrorCode::kOther, std::move(message)); }
  static Error New(ErrorCode code, std::string message) { return Error(code, std::move(message)); }

  // True when this is an error (not nil), as `err != nil`.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; "<nil>" for a nil error.
  const std::string& message() const;
  ErrorCode code() const { return rep_ ? rep_->code : ErrorCode::kOther; }
  bool Is(ErrorCode c) const { return rep_ != nullptr && rep_->code == c; }

  // The text form used by %v and %s.
  const std::string& String() const { return message(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.rep_ == b.rep_ || (a.rep_ && b.rep_ && a.rep_->code == b.rep_->code && a.rep_->message == b.rep_->message);
  }

 private:
  struct Rep {
    ErrorCode code;
    std::string message;
  };
  Error(ErrorCode code, std::string message) : rep_(std::make_shared<const Rep>(Rep{code, std::move(message)})) {}

  std::shared_ptr<const Rep> rep_;
};

// The common end-of-stream and deadline errors.
Error ErrEOF();
Error ErrTimeout(std::string message = "i/o timeout");
Error ErrCanceled(std::string message = "context canceled");
Error ErrClosed(std::string message = "use of closed connection");

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}                // NOLINT: implicit by design
  Result(Error err) : v_(std::unexpect, std::move(err)) {  // NOLINT: implicit by design
    assert(!v_.error().ok() && "Result built from a nil error");
  }
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Result>) Result(U&& value)
      : v_(T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.has_value(); }
  const Error& error() const {
    static const Error kNil;
    return v_.has_value() ? kNil : v_.error();
  }
  T& value() & { return *v_; }
  const T& value() const& { return *v_; }
  T&& value() && { return std::move(*v_); }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }
  T&& operator*() && { return std::move(*v_); }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  template <class U>
  T value_or(U&& fallback) const& {
    return v_.has_value() ? *v_ : T(std::forward<U>(fallback));
  }

 private:
  std::expected<T, Error> v_;
};

}  // namespace tq

#define TQ_CONCAT_INNER_(a, b) a##b
#define TQ_CONCAT_(a, b) TQ_CONCAT_INNER_(a, b)

// Returns the error of `expr` (an Error) from the calling function if it is not nil.
#define TQ_RETURN_IF_ERROR(expr)                      \
  do {                                                \
    if (::tq::Error tq_err_ = (expr)) return tq_err_; \
  } while (0)

// Evaluates `expr` (a Result<T>); returns its error, or assigns its value to `lhs`.
#define TQ_ASSIGN_OR_RETURN(lhs, expr) TQ_ASSIGN_OR_RETURN_IMPL_(TQ_CONCAT_(tq_res_, __LINE__), lhs, expr)
#define TQ_ASSIGN_OR_RETURN_IMPL_(res, lhs, expr) \
  auto res = (expr);                              \
  if (!res.ok()) return res.error();              \
  lhs = std::move(*res)
