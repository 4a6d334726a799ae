// A logger for repeating errors that backs off exponentially: the first error
// of a run is written, then at most one line per 2, 4, 8, ... 2^max seconds
// while errors continue; a success starts over. Every error is counted.
//
// Time is the caller's (the tick that failed), so the logger never reads a
// clock. One task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tq::explogger {

class ExpLogger {
 public:
  // Receives the whole line: the prefix, a blank and the error's text.
  using Printer = std::function<void(const std::string& line)>;

  ExpLogger(int maxExp, Printer printer, std::string prefix)
      : maxExp_(maxExp), printer_(std::move(printer)), prefix_(std::move(prefix)) {}

  // Counts `err`; writes it when `now` is after the next allowed time, and
  // then pushes that time 2^exponent seconds on (the exponent growing by one
  // up to the maximum).
  void Error(Time now, const tq::Error& err);
  // With an error: `Error` and false. Without: forgets the back-off, so the
  // next error is written at once, and true.
  bool VerifyNoError(Time now, const tq::Error& err);

  int64_t Count() const { return count_; }
  int Exponent() const { return exp_; }

 private:
  int maxExp_;
  int exp_ = 0;
  int64_t count_ = 0;
  Time next_{};
  Printer printer_;
  std::string prefix_;
};

}  // namespace tq::explogger
