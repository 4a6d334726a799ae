// Whether a count per second has stayed high for a while.
//
// A `ratedetector::Detector` sums what it is given per bucket of 90 seconds
// of clock time (buckets are whole multiples of 90 s since the Unix epoch)
// and, at each new bucket, takes the finished bucket's average per second
// over the seconds that saw counts. A rate counts as high once three
// finished buckets in a row averaged at or above the threshold, for as long
// as the average does not fall by more than 0.5 from one bucket to the next.
// The query metrics use it, through the tag-rate detector, to notice an
// explosion of distinct comment tags.
//
// Times are given by the caller (the event clock's seconds, and the wall
// clock for creation and priming), so the detector never reads a clock.
// Not locked: a detector belongs to one task.
#pragma once

#include <cstdint>

#include "base/clock.h"

namespace tq::ratedetector {

class Detector {
 public:
  static constexpr int64_t kBucketWidth = 90;  // seconds

  // Adds `amount` at `time` (whole seconds count; fractions are dropped).
  void Inc(Time time, double amount);
  // Three finished buckets in a row at or above the threshold, and the last
  // average no more than 0.5 below the one before.
  bool HighRate() const;
  // At least two whole buckets since creation, and at least four while the
  // rate has been over the threshold: primed after 180 s, or after 360 s
  // while the rate is high.
  bool Primed(Time now) const;

  double PreviousAvgRate() const { return previousAvgRate_; }
  double Decay() const { return decay_; }
  int64_t IterationsOverThreshold() const { return iterationsOverThreshold_; }

 private:
  friend Detector New(double threshold, Time now);
  Detector(double threshold, int64_t startingTime) : threshold_(threshold), startingTime_(startingTime) {}

  double threshold_;
  int64_t bucketWidth_ = kBucketWidth;
  int64_t startingTime_;     // creation, Unix seconds
  int64_t currentTime_ = 0;  // second of the last count
  double currentValue_ = 0;  // sum of the current bucket
  double numSeconds_ = 0;    // distinct seconds with counts in the current bucket
  double previousAvgRate_ = 0;
  double decay_ = 0;  // change of the average between the last two buckets
  int64_t iterationsOverThreshold_ = 0;
};

// A detector for rates of `threshold` per second and above, created at `now`.
Detector New(double threshold, Time now);

}  // namespace tq::ratedetector
