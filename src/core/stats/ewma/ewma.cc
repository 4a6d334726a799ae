#include "core/stats/ewma/ewma.h"

namespace tq::ewma {

void SimpleEWMA::Add(double x) {
  if (value_ == 0) {
    value_ = x;
  } else {
    value_ = x * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double x) {
  if (count_ < kWarmupSamples) {
    // Warm-up: sum the first observations, then start from their mean.
    ++count_;
    value_ += x;
  } else if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    value_ = (value_ / kWarmupSamples) * (1 - decay_) + x * decay_;
  } else {
    value_ = (1 - decay_) * value_ + x * decay_;
  }
}

}  // namespace tq::ewma
