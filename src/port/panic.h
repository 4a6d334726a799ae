// Unexpected failures.
//
// A broken invariant inside a task (a status recorded on an ended check-in, an
// invalid feature state) is thrown as a `tq::Panic`; it never crosses a module
// boundary as an error value. Supervised tasks are run by `robustly::Run`,
// which catches it and reports it with its stack; `common::CatchPanic` ends
// the process when one reaches a top-level function or escapes a task.
//
// It sits in the platform layer because it is a thin wrapper over the stack
// capture there, below everything that throws or reports it.
//
// Any other C++ exception is an unexpected failure too. Only a `Panic` knows
// where it was thrown: it records the stack when it is constructed. For other
// exceptions the reports show the stack at the place that caught them (the
// runner inside the failing task), which names the task but not the throw.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tq {

class Panic : public std::exception {
 public:
  // Records the calling thread's stack.
  explicit Panic(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  // The stack at construction, one frame a line (port/stack.h).
  std::string Stack() const;

 private:
  std::string message_;
  std::vector<void*> frames_;
};

// What a report says about a caught failure.
struct Recovered {
  std::string value;  // the message: Panic::message(), what(), or "unknown exception"
  std::string stack;  // where it was thrown (Panic), else where it was caught
};

// Describes `failure`; call it inside the handler that caught it, so that the
// stack of a failure other than a Panic is the handler's.
Recovered DescribeFailure(const std::exception_ptr& failure);

}  // namespace tq
