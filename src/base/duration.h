// Durations in the compact unit form of log texts and option values
// (30s, 1m30s, 1.5ms, 2h0m0s, 0s).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Reads a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as "1h15m" or
// "-1.5s"; "0" needs no unit. Errors read: time: invalid duration "x",
// time: missing unit in duration "1", time: unknown unit "d" in duration "1d".
Result<Duration> ParseDuration(std::string_view s);

}  // namespace tq
