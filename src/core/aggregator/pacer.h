// The pacing of the binary sender: samples of the current second are held
// back and spread over the first 725 ms of that second, so the aggregator
// does not receive one burst per second.
//
// The pacer decides only by the times it is given; the sender loop passes its
// clock's readings, tests pass chosen instants. One task.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "base/clock.h"
#include "core/telemetry/telemetry.h"

namespace tq::aggregator {

inline constexpr Duration kPacingInterval = std::chrono::milliseconds(29);
inline constexpr Duration kPacingWindow = std::chrono::milliseconds(725);

class Pacer {
 public:
  using SendFn = std::function<void(telemetry::Sample&)>;
  explicit Pacer(SendFn send) : send_(std::move(send)) {}

  // A sample (its self-metric already added) arrives at `now`. Samples of an
  // earlier second go out at once; samples of this second wait while less
  // than 725 ms of it have passed; a later one first flushes what waits,
  // folds the points queued since the last such arrival into the average,
  // and then goes out.
  void Arrive(telemetry::Sample s, Time now);
  // The pacing timer fired at `now`: sends a share of the waiting samples,
  // about what the average rate has earned by now, at least one sample, and
  // everything once the window is over.
  void Tick(Time now);
  // Sends every waiting sample in order.
  void Flush();

  size_t pending() const { return pending_.size(); }
  int64_t pendingPoints() const { return pendingPoints_; }
  int64_t pacedPoints() const { return pacedPoints_; }
  double avgPointsPerSecond() const { return avgPointsPerSecond_; }

 private:
  void pace(bool final, Duration elapsed);

  SendFn send_;
  std::deque<telemetry::Sample> pending_;
  int64_t pendingPoints_ = 0;  // points queued since the last late arrival
  int64_t pacedPoints_ = 0;    // points sent by the pacer since the last flush
  double avgPointsPerSecond_ = 100.0;
};

// Nanoseconds elapsed since the start of `t`'s second.
inline int64_t NanosIntoSecond(Time t) {
  const int64_t ns = UnixNanos(t) % 1000000000;
  return ns < 0 ? ns + 1000000000 : ns;
}

}  // namespace tq::aggregator
