// The tag-rate detector: whether distinct comment tags (name=value pairs)
// keep appearing faster than a threshold.
//
// A tag that lands in a metric name costs a metric per distinct value, so a
// request identifier put into a comment would create a new metric family with
// every statement. The detector hashes each pair it is given (CRC-64 of
// name + "=" + value) into a last-seen sketch and counts a pair in its rate
// detector when the sketch has not certainly seen it, or last saw it at least
// `timeThreshold` seconds ago: it counts distinct pairs per second, each again
// after that long an absence. High rate and priming are the rate detector's
// (agents/queryagent/ratedetector).
//
// Not locked: the query metrics task owns its detector.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "agents/queryagent/ratedetector/ratedetector.h"
#include "base/clock.h"
#include "core/stats/sketch/lastseen32p.h"

namespace tq::tagrate {

// The largest size the sketches take (seven primes of the table must remain,
// see core/stats/sketch/rows.h).
inline constexpr int64_t kMaxSlots = 1'048'588;

class Detector {
 public:
  // Counts the pair when it is new, or absent for timeThreshold seconds, at
  // `now` (its second).
  void AddTag(std::string_view name, std::string_view value, Time now);

  bool HighRate() const { return rateDetector_.HighRate(); }
  bool Primed(Time now) const { return rateDetector_.Primed(now); }
  double PreviousAvgRate() const { return rateDetector_.PreviousAvgRate(); }
  // About the number of pairs the sketch was sized for.
  uint32_t Capacity() const { return sketch_.Capacity(); }

 private:
  friend Detector NewDetector(int64_t slots, uint32_t timeThreshold, double rate, Time now);
  Detector(lastseen32p::Sketch sketch, ratedetector::Detector rateDetector, uint32_t timeThreshold)
      : sketch_(std::move(sketch)), rateDetector_(rateDetector), timeThreshold_(timeThreshold) {}

  lastseen32p::Sketch sketch_;
  ratedetector::Detector rateDetector_;
  uint32_t timeThreshold_;  // seconds
};

// A detector whose sketch holds max(slots, int(2 x rate x timeThreshold))
// pairs, with a rate detector for `rate` per second created at `now`. The
// size comes from options without an upper bound: the product saturates, and
// a size beyond what the sketches take gets the largest sketch (kMaxSlots)
// instead of no detector, which only makes it count a few more pairs as new.
Detector NewDetector(int64_t slots, uint32_t timeThreshold, double rate, Time now);

}  // namespace tq::tagrate
