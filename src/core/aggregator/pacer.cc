/*
 * Queues samples of the running second and releases them by the clock readings passed in. Arrive
 * sorts samples into sent or waiting and keeps the average; Tick turns that average into a quota
 * and sends through pace. Flush empties the queue and restarts the quota.
 */
#include "core/aggregator/pacer.h"

#include <algorithm>
#include <cmath>

#include "core/ts/ts.h"

namespace tq::aggregator {
namespace {

// A whole number of points; the clamp keeps absurd averages defined.
int64_t toInt(double v) { return static_cast<int64_t>(std::clamp(v, -1e18, 1e18)); }

}  // namespace

void Pacer::Arrive(telemetry::Sample s, Time now) {
  if (s.Timestamp < ts::FromTime(now)) {
    send_(s);
    return;
  }
  if (NanosIntoSecond(now) < kPacingWindow.count()) {
    pendingPoints_ += static_cast<int64_t>(s.GetNumMetrics());
    pending_.push_back(std::move(s));
    return;
  }
  if (!pending_.empty()) Flush();
  if (pendingPoints_ != 0) {
    // A late arrival moves the average by a fifteenth: 5 queued points against 100 give 1405 / 15
    // = 93.67.
    avgPointsPerSecond_ = (static_cast<double>(pendingPoints_) + 14 * avgPointsPerSecond_) / 15;
    pendingPoints_ = 0;
  }
  send_(s);
}

void Pacer::Tick(Time now) {
  const int64_t ns = NanosIntoSecond(now);
  if (ns <= kPacingInterval.count()) return;
  pace(ns > kPacingWindow.count(), Duration(ns) - kPacingInterval);
}

void Pacer::pace(bool final, Duration elapsed) {
  if (pending_.empty()) return;
  if (final) {
    Flush();
    return;
  }
  // Adding 25 rounds the division by 50 to nearest.
  const int64_t burst = (toInt(std::floor(3 * avgPointsPerSecond_)) + 25) / 50;
  const double share = static_cast<double>(elapsed.count()) / static_cast<double>(kPacingWindow.count());
  const int64_t deficit = toInt(std::floor(share * avgPointsPerSecond_ - static_cast<double>(pacedPoints_)));
  const int64_t target = pacedPoints_ + std::min(burst, deficit);
  // Sends before testing, so a negative deficit still releases one sample.
  do {
    telemetry::Sample s = std::move(pending_.front());
    pending_.pop_front();
    pacedPoints_ += static_cast<int64_t>(s.GetNumMetrics());
    send_(s);
  } while (pacedPoints_ < target && !pending_.empty());
}

void Pacer::Flush() {
  while (!pending_.empty()) {
    telemetry::Sample s = std::move(pending_.front());
    pending_.pop_front();
    send_(s);
  }
  pacedPoints_ = 0;
}

}  // namespace tq::aggregator
