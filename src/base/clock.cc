#include "base/clock.h"

namespace tq {

namespace {
class SystemClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::time_point_cast<std::chrono::nanoseconds>(WallClock::now()); }
  SteadyTime Monotonic() const override { return SteadyClock::now(); }
};
}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tq
