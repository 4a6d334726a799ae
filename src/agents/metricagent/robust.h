// Supervised tasks of the agent: each runs under the panic-tolerant runner
// (robustly/robustly.h) with the agent's settings, so an unexpected failure
// is reported at WARN with its stack and the task body runs again, until the
// failure rate has been above `robust-rate` for longer than `robust-timeout`.
#pragma once

#include <functional>
#include <string_view>

#include "base/duration.h"
#include "robustly/robustly.h"

namespace tq::metricagent {

// Sets the failure rate and allowance (options robust-rate and
// robust-timeout); start-up calls it before the first supervised task.
// Until then: 1 per second and 5 s.
void SetRobustOptions(double rate, Duration timeout);

// The runner settings: the rate and allowance above, no retry delay, stacks
// printed, reports logged at WARN.
robustly::RunOptions RobustOptions();

// Starts a task named `name` that runs `body` under the runner.
void GoRobust(std::string_view name, std::function<void()> body);

}  // namespace tq::metricagent
