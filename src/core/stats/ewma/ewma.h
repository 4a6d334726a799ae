// Exponentially weighted moving averages, used to smooth rates (such as the
// failure rate the task runner watches).
//
// SimpleEWMA has a fixed age of 30 observations and starts from its first
// non-zero observation. VariableEWMA takes its age from the user and warms
// up over its first 10 observations, reporting 0 until then.
//
// Not locked: each average belongs to one task.
#pragma once

#include <cstdint>

namespace tq::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA : public MovingAverage {
 public:
  static constexpr double kAge = 30;
  static constexpr double kDecay = 2 / (kAge + 1);

  // The first observation, or any while the average is exactly 0, is taken
  // as it is.
  void Add(double x) override;
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

class VariableEWMA : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;

  // An average over about `age` observations: decay 2 / (age + 1).
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}

  void Add(double x) override;
  // 0 until more than kWarmupSamples observations were added.
  double Value() const override { return count_ > kWarmupSamples ? value_ : 0; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

}  // namespace tq::ewma
