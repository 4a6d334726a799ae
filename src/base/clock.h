// The one clock of the program. Code that decides by time takes a `Clock&`,
// so tests can drive it with a `FakeClock` instead of sleeping.
//
// Waiting goes through the clock too: `Timer` makes a select arm that fires
// on this clock, and `SleepFor` waits on it. On the real clock they are the
// system's steady timers; on a `FakeClock` they fire when the test moves the
// clock past them, and the test can first wait until a task is parked on one
// (`AwaitTimers`), so timing code is tested without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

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

  // A select arm that fires once Monotonic() has reached `deadline` (none:
  // an arm that never fires).
  TimerCase Timer(std::optional<SteadyTime> deadline) const { return TimerCase(Timers(), deadline); }
  TimerCase TimerAfter(Duration d) const { return Timer(Monotonic() + d); }
  // Waits `d` on this clock; false when `stop` closed first (null: no stop).
  bool SleepFor(Duration d, Signal* stop = nullptr) const;

 protected:
  // The timers of this clock; null: the system's steady clock.
  virtual chan_detail::TimerSource* Timers() const { return nullptr; }
};

// The system clocks.
Clock& RealClock();

// A clock that moves only when told to. Both readings move together; timers
// made by it fire when `Advance` or `Set` move it past their deadlines.
class FakeClock : public Clock, private chan_detail::TimerSource {
 public:
  explicit FakeClock(Time start) : now_(start.time_since_epoch().count()) {}
  Time Now() const override { return Time(std::chrono::nanoseconds(now_.load())); }
  SteadyTime Monotonic() const override {
    return SteadyTime(std::chrono::duration_cast<SteadyClock::duration>(std::chrono::nanoseconds(now_.load())));
  }
  void Advance(Duration d);
  void Set(Time t);

  // Selects parked on a timer of this clock (and on nothing that has
  // completed them already).
  size_t ParkedTimers() const;
  // Waits (on the real clock, at most `limit`) until at least `n` selects
  // are parked on timers of this clock; false when the limit passed first.
  bool AwaitTimers(size_t n, Duration limit = std::chrono::seconds(10)) const;

 protected:
  chan_detail::TimerSource* Timers() const override { return const_cast<FakeClock*>(this); }

 private:
  struct Armed {
    chan_detail::Waiter* waiter;
    int index;
    SteadyTime deadline;
  };
  SteadyTime TimerNow() const override { return Monotonic(); }
  void Arm(chan_detail::Waiter* waiter, int index, SteadyTime deadline) override;
  void Disarm(chan_detail::Waiter* waiter) override;
  void FireDueLocked();
  size_t ParkedLocked() const;

  std::atomic<int64_t> now_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Armed> armed_;
};

inline int64_t UnixNanos(Time t) { return t.time_since_epoch().count(); }
inline int64_t UnixSeconds(Time t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }
inline Time FromUnix(int64_t sec, int64_t nsec = 0) {
  return Time(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}

}  // namespace tq
