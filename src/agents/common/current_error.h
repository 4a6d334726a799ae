// A logger for an error that repeats: a failing loop reports each new error
// once and the same error again only now and then.
//
// `Update` is given the outcome of each try. An error whose code differs from
// the one remembered is logged at WARN as the prefix followed by its text. The
// same code again is logged at WARN only when `interval` has passed since it
// was last logged; with `interval` 0 it goes to DEBUG every time. A success
// forgets the remembered code unless the logger is sticky, so that with a
// sticky logger an error that comes back after a success still counts as a
// repeat.
//
// An error's code is its text: two errors are the same when their messages
// are equal. Used by one task at a time.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"

namespace tq::common {

class currentError {
 public:
  currentError(std::string prefix, Duration interval, bool sticky, const Clock& clock = RealClock())
      : prefix_(std::move(prefix)), interval_(interval), sticky_(sticky), clock_(clock) {}

  // True when `err` is a new error (and was logged).
  bool Update(const Error& err);

 private:
  std::string lastErrCode_;
  std::string prefix_;
  Time lastLog_{};
  Duration interval_;
  bool sticky_;
  const Clock& clock_;
};

}  // namespace tq::common
