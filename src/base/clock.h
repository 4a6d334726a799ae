// The one clock of the program. Code that decides by time takes a `Clock&`,
// so tests can drive it with a `FakeClock` instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/chan.h"
#include "base/duration.h"

namespace tq {

using WallClock = std::chrono::system_clock;
using Time = std::chrono::time_point<WallClock, std::chrono::nanoseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;              // wall-clock time
  virtual SteadyTime Monotonic() const = 0;  // for deadlines and intervals
};

// The system clocks.
Clock& RealClock();

// A clock that moves only when told to. Both readings move together.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(std::chrono::nanoseconds(now_.load())); }
  SteadyTime Monotonic() const override {
    return SteadyTime(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(now_.load())));
  }
  void Advance(Duration d) { now_ += d.count(); }
  void Set(Time t) { now_ = t.time_since_epoch().count(); }

 private:
  std::atomic<int64_t> now_;
};

inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline Time FromUnix(int64_t sec, int64_t nsec = 0) {
  return Time(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}

}  // namespace tq
