// The panic-tolerant runner of supervised tasks.
//
// `Run` calls a body until it returns normally. When the body fails
// unexpectedly (throws), the failure is caught, counted, optionally reported
// with its stack, and the body is run again. A moving average of the failure
// rate (failures per second) guards against a tight failure loop: when the
// average has stayed above `RateLimit` for longer than `Timeout`, the runner
// gives up: it writes "panic: giving up after %d errors at %.2f/sec since %s"
// and the stack of the last failure to standard error and ends the process
// with exit status 2, for the external supervisor to start it afresh.
//
// The average is the variable moving average of core/stats/ewma with age
// `Timeout` in seconds (0 until it has more than 10 failures, so at least 11
// failures happen before any give-up), or the simple one when `Timeout` is
// exactly 30 s (whose first failure already counts).
//
// `Run` runs the body in the calling task; any task may call it.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/duration.h"

namespace tq::robustly {

struct RunOptions {
  double RateLimit = 0;     // tolerated failures per second; 0: 1
  Duration Timeout{0};      // how long the rate may stay above the limit; 0: 1 s
  Duration RetryDelay{0};   // pause before running the body again; 0: none
  bool PrintStack = false;  // report each failure as "[robustly] %v\n%s" (value, stack)
  // Where reports go; empty: the log's line printer (INFO).
  std::function<void(const std::string&)> Logger;

  // Seams for tests. The clock times the failures (null: the real clock);
  // `sleep` makes the retry pause (empty: a real sleep); `giveUp` receives the
  // give-up text and the stack instead of the process ending (it must not
  // return normally: throw from it).
  const Clock* clock = nullptr;
  std::function<void(Duration)> sleep;
  std::function<void(const std::string& text, const std::string& stack)> giveUp;
};

// Runs `body` until it returns normally; returns the number of failures it
// had. `options` null: all defaults.
int Run(const std::function<void()>& body, const RunOptions* options = nullptr);

// The give-up text: "giving up after 113 errors at 19.76/sec since
// 2024-05-06 07:08:09 +0200 CEST" (`since` in local time with its zone).
std::string GiveUpText(int errors, double rate, Time since);

}  // namespace tq::robustly
