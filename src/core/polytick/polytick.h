// The shared ticker: one periodic tick, aligned to the wall clock, delivered
// to named subscribers.
//
// A periodic task subscribes under its name, optionally thins its ticks with
// `SetPeriod`, calls `C()` once and reads ticks until the queue closes, then
// calls `Unsubscribe()` on every way out (dropping the last handle of a
// subscription unsubscribes it too). Each subscription's queue holds one
// tick: a subscriber that has not taken the previous tick when the next is
// due loses the stale one (counted in `Dropped`). The ticker never waits for
// a subscriber; dispatch allocates nothing.
//
// Shutdown: `Stop()`, then wait on `FinishCh()`, which closes once every
// subscriber has unsubscribed. All operations are safe from any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"

namespace tq::polytick {

using TickChan = Chan<Time>;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started and returns its tick queue.
  virtual TickChan* C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the queue at once.
  virtual void Nuke() = 0;
  // Closes the queue when fewer than `pct` percent of the last 32 ticks were
  // taken in time; 0 or less turns the check off.
  virtual void NukeOnDroppedRate(int64_t pct) = 0;
  virtual bool NukedByDroppedRate() const = 0;
  // Delivers every `period`-th tick, the first after `period - offset - 1`
  // skipped ticks (0 when `offset` is not in [0, period)); `period` 0 or less
  // pauses. Both count ticks.
  virtual void SetPeriod(int64_t period, int64_t offset) = 0;
  // Gives the name up and closes the queue.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual int64_t Dropped() const = 0;
  // Dropped ticks per subscriber name, plus "ticker" with the total.
  virtual std::unordered_map<std::string, int64_t> DroppedDetails() const = 0;
  // Holds the name (and the finish signal) without ever receiving a tick.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual std::shared_ptr<Signal> FinishCh() const = 0;
  virtual bool IsSubscribed(const std::string& name) const = 0;
  virtual void Stop() = 0;
  virtual std::shared_ptr<Signal> StopCh() const = 0;
  virtual bool Stopped() const = 0;
  // Takes the name; an earlier subscription of the name is closed and its
  // dropped count carried over.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Stops the ticker when `cancel` closes.
  virtual Ticker& WithContext(std::shared_ptr<Signal> cancel) = 0;
  virtual std::string String() const = 0;
};

// A ticker firing every `period`. With `offset` >= 0 the ticks fall where the
// Unix time in nanoseconds modulo `period` equals `offset`, the first at once
// when that instant comes; with a negative `offset` the first tick comes one
// period after the start. The agent uses New(1s, 1s): ticks on whole seconds.
// The ticks follow `clock` (borrowed for the ticker's life).
std::shared_ptr<Ticker> New(Duration period, Duration offset, const Clock& clock = RealClock());

// A ticker without its timer: ticks happen only through `Tick`, and `Stop`
// closes the subscribers' queues itself. For code and tests that drive time
// themselves.
class ManualTicker : public Ticker {
 public:
  // One dispatch pass with tick time `t`.
  virtual void Tick(Time t) = 0;
};
std::shared_ptr<ManualTicker> NewManual();

// The time of the next tick at or after `now_ns` for an aligned ticker.
int64_t NextAlignedTick(int64_t now_ns, int64_t period_ns, int64_t offset_ns);

}  // namespace tq::polytick
