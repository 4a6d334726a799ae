/*
 * Supplies the system clock and the timer bookkeeping of a clock moved by hand. Arming a timer,
 * disarming it and moving the time all take mu_, so no deadline can slip between a time change and
 * the scan for due timers. now_ is atomic, so the readings need no lock and FireDueLocked can take
 * one while mu_ is held.
 */
#include "base/clock.h"

#include <algorithm>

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

bool Clock::SleepFor(Duration d, Signal* stop) const {
  TimerCase timer = TimerAfter(d);
  RecvCase<Unit> stopped(stop);
  // Select yields the index of the arm that completed, so the timer must stay first in the list.
  return Select({&timer, &stopped}) == 0;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += d.count();
  FireDueLocked();
}

void FakeClock::Set(Time t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t.time_since_epoch().count();
  FireDueLocked();
}

size_t FakeClock::ParkedLocked() const {
  size_t n = 0;
  for (size_t i = 0; i < armed_.size(); ++i) {
    // A select that a queue has completed is on its way out, not parked.
    if (armed_[i].waiter->state() != chan_detail::kPending) continue;
    bool seen = false;
    // A select with two timer arms has two entries with one waiter and counts once.
    for (size_t j = 0; j < i && !seen; ++j) seen = armed_[j].waiter == armed_[i].waiter;
    n += !seen;
  }
  return n;
}

size_t FakeClock::ParkedTimers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ParkedLocked();
}

bool FakeClock::AwaitTimers(size_t n, Duration limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ParkedLocked() >= n; });
}

void FakeClock::Arm(chan_detail::Waiter* waiter, int index, SteadyTime deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  armed_.push_back({waiter, index, deadline});
  // A deadline already reached fires here; otherwise it would wait for the next move of the clock.
  FireDueLocked();
  changed_.notify_all();
}

void FakeClock::Disarm(chan_detail::Waiter* waiter) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(armed_, [waiter](const Armed& a) { return a.waiter == waiter; });
}

void FakeClock::FireDueLocked() {
  const SteadyTime now = Monotonic();
  std::erase_if(armed_, [now](const Armed& a) {
    if (a.deadline > now) return false;
    // A select that a queue completed first stays with that queue.
    if (a.waiter->TryClaim(a.index)) a.waiter->Wake();
    return true;
  });
}

}  // namespace tq
