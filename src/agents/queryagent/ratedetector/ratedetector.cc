/*
 * Sums counts per bucket and closes a bucket when a count arrives in another one.
 */
#include "agents/queryagent/ratedetector/ratedetector.h"

namespace tq::ratedetector {

Detector New(double threshold, Time now) { return Detector(threshold, UnixSeconds(now)); }

void Detector::Inc(Time time, double amount) {
  const int64_t s = UnixSeconds(time);
  if (s / bucketWidth_ != currentTime_ / bucketWidth_) {
    // Uses the average from before this update, so steady buckets at the threshold give 0, 1, 2, 3
    // at successive boundaries.
    iterationsOverThreshold_ = previousAvgRate_ >= threshold_ ? iterationsOverThreshold_ + 1 : 0;
    const double avg = numSeconds_ == 0 ? 0 : currentValue_ / numSeconds_;
    decay_ = avg - previousAvgRate_;
    previousAvgRate_ = avg;
    currentValue_ = 0;
    numSeconds_ = 0;
  }
  currentValue_ += amount;
  // Several counts in one second add to the sum but count as one second.
  if (currentTime_ < s) numSeconds_ += 1;
  currentTime_ = s;
}

bool Detector::HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }

bool Detector::Primed(Time now) const {
  const int64_t buckets = (UnixSeconds(now) - startingTime_) / bucketWidth_;
  return buckets >= 2 && (buckets >= 4 || iterationsOverThreshold_ == 0);
}

}  // namespace tq::ratedetector
