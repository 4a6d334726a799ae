/*
 * Fans one periodic timer out to named subscribers, each with a one-slot channel and its own
 * period counted in ticks. A background task sleeps until each instant and runs a dispatch pass; a
 * manual ticker has no task and is driven through Tick. A consumer that has not taken its tick
 * loses it to the newer one, and the loss is counted. The ticker's single mutex guards its state
 * and that of its subscribers. Stopping closes the subscribers' channels, and the finish signal
 * closes once the last one has also unsubscribed.
 */
#include "core/polytick/polytick.h"

#include <algorithm>
#include <bit>
#include <mutex>
#include <vector>

#include "base/gofmt.h"
#include "base/task.h"

namespace tq::polytick {

namespace {

// The last 32 delivery outcomes, newest in bit 0.
struct movingAverage {
  uint32_t val = 0;
  uint32_t samples = 0;

  // Records one outcome; true once the window is full.
  bool addSample(bool ok) {
    val = (val << 1) | (ok ? 1u : 0u);
    // The count stops at 31, so the first 31 calls return false and the 32nd, which fills the last
    // bit of val, is the first to return true.
    if (samples < 31) {
      ++samples;
      return false;
    }
    return true;
  }
  // Rounds down: 29 successes give 90 and 28 give 87. Unfilled bits count as failures, so the
  // result means something only once addSample has returned true.
  int64_t percentSuccess() const { return std::popcount(val) * 100 / 32; }
};

class ticker;

class subscriber final : public Subscriber {
 public:
  subscriber(std::shared_ptr<ticker> owner, std::string name, int64_t dropped)
      : owner(std::move(owner)), name(std::move(name)), dropped(dropped) {}
  // A handle dropped without unsubscribing gives its name up.
  ~subscriber() override { Unsubscribe(); }

  TickChan* C() override;
  const std::string& Name() const override { return name; }
  void Nuke() override;
  void NukeOnDroppedRate(int64_t pct) override;
  bool NukedByDroppedRate() const override;
  void SetPeriod(int64_t period, int64_t offset) override;
  void Unsubscribe() override;

  // Every field below is guarded by the owner's `mux`.
  void closeLocked() {
    // Stopping, replacing, nuking and unsubscribing can all reach this for one channel; the flag
    // makes sure it is closed once.
    if (!chClosed) {
      chClosed = true;
      ch.Close();
    }
  }

  TickChan ch{1};
  // Keeps the ticker and its mutex alive as long as the handle. The ticker holds plain pointers
  // back, so there is no ownership cycle.
  const std::shared_ptr<ticker> owner;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  int64_t dropped;
  int64_t period = 1;
  // Ticks to pass over before the next delivery. A negative value parks the subscriber, because
  // dispatch tests for nonzero and keeps counting down.
  int64_t ticksToSkip = 0;
  int64_t minSuccessPct = 0;
  std::optional<movingAverage> successPct;
};

// Instances must be owned by a shared_ptr, since subscribing and WithContext call
// shared_from_this.
class ticker final : public ManualTicker, public std::enable_shared_from_this<ticker> {
 public:
  explicit ticker(bool manual) : manual_(manual) {}

  int64_t Dropped() const override {
    std::lock_guard<std::mutex> lock(mux);
    return dropped;
  }

  std::unordered_map<std::string, int64_t> DroppedDetails() const override {
    std::lock_guard<std::mutex> lock(mux);
    std::unordered_map<std::string, int64_t> out;
    for (const auto& [name, s] : subscribers) out[name] = s->dropped;
    // The ticker's own total is kept separately, so it still includes drops of subscribers that
    // have left.
    out["ticker"] = dropped;
    return out;
  }

  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return subscribe(name, true); }
  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return subscribe(name, false); }
  std::shared_ptr<Signal> FinishCh() const override { return finishCh; }
  std::shared_ptr<Signal> StopCh() const override { return stopCh; }

  bool IsSubscribed(const std::string& name) const override {
    std::lock_guard<std::mutex> lock(mux);
    return subscribers.count(name) > 0;
  }

  bool Stopped() const override {
    std::lock_guard<std::mutex> lock(mux);
    return stopChClosed;
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mux);
    if (stopChClosed) return;
    stopChClosed = true;
    // Wakes the timer task from its sleep, and that task then closes the subscribers' channels.
    stopCh->Close();
    timerRunning = false;
    if (manual_) closeAllLocked();  // no loop to do it
    maybeFinishLocked();
  }

  Ticker& WithContext(std::shared_ptr<Signal> cancel) override {
    std::shared_ptr<ticker> self = shared_from_this();
    // Waiting on stopCh as well lets the task end when the ticker is stopped some other way. Until
    // one of the two closes, the captured pointer keeps the ticker alive.
    Go("polytick.ctx", [self, cancel] {
      RecvCase<Unit> cancelled(cancel);
      RecvCase<Unit> stopped(self->stopCh);
      if (Select({&cancelled, &stopped}) == 0) self->Stop();
    });
    return *this;
  }

  std::string String() const override {
    std::lock_guard<std::mutex> lock(mux);
    std::vector<std::string> parts;
    parts.reserve(subscribers.size());
    for (const auto& [name, s] : subscribers) parts.push_back(Sprintf("%s(chClosed:%v)", name, s->chClosed));
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += ',';
      joined += parts[i];
    }
    return Sprintf("polytick.ticker{subscribers:{%s}, stopChClosed:%v, finishChClosed:%v, dropped:%v}", joined,
                   stopChClosed, finishChClosed, dropped);
  }

  void Tick(Time t) override { dispatch(t); }

  // One delivery pass; never waits and allocates nothing.
  void dispatch(Time t) {
    std::lock_guard<std::mutex> lock(mux);
    for (auto& [name, sp] : subscribers) {
      subscriber& s = *sp;
      // A subscriber gets nothing until its first C() call, so ticks before that are not counted
      // as dropped.
      if (!s.started || s.chClosed) continue;
      if (s.ticksToSkip != 0) {
        --s.ticksToSkip;
        continue;
      }
      // With a period of 3, one tick is delivered and the next two are skipped.
      s.ticksToSkip = s.period - 1;
      Time stale;
      // Finding a tick still queued shows that the consumer lagged. Taking it out also frees the
      // single slot, so the consumer next reads the newest time.
      if (s.ch.TryRecv(&stale) == ChanStatus::kOk) {
        ++s.dropped;
        ++dropped;
        if (s.minSuccessPct > 0 && !s.lastTickLost) {
          // A run of consecutive drops counts as one failure.
          s.lastTickLost = true;
          // The order matters: addSample must run to record the failure, and the percentage is
          // looked at only when the window is full. With a minimum of 90, a fourth separate
          // failure among 32 outcomes gives 87 and closes the channel.
          if (s.successPct->addSample(false) && s.successPct->percentSuccess() < s.minSuccessPct) {
            s.nukedByLostTicks = true;
            s.closeLocked();
            continue;
          }
        }
      } else if (s.minSuccessPct > 0) {
        s.lastTickLost = false;
        // The result can be ignored because adding a success to a full window never lowers the
        // rate.
        s.successPct->addSample(true);
      }
      (void)s.ch.TrySend(t);
    }
  }

  // The start task: align, then tick until stopped.
  void run(const Clock& clock, int64_t period, int64_t offset) {
    const bool aligned = offset >= 0;
    // Without alignment the ticks keep the phase of the start.
    const int64_t phase = aligned ? offset : UnixNanos(clock.Now()) % period;
    int64_t target =
        aligned ? NextAlignedTick(UnixNanos(clock.Now()), period, offset) : UnixNanos(clock.Now()) + period;
    if (aligned && !waitUntil(clock, target)) {
      finishLoop();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mux);
      // Stop may come between the end of the wait and this lock. The channels are closed directly
      // because finishLoop would lock the mutex already held here.
      if (stopChClosed) {
        closeAllLocked();
        return;
      }
      timerRunning = true;
    }
    if (!aligned && !waitUntil(clock, target)) {
      finishLoop();
      return;
    }
    for (;;) {
      // If the clock reads slightly before the target on waking, subscribers still get the target
      // instant and not an earlier time.
      dispatch(std::max(clock.Now(), Time(std::chrono::nanoseconds(target))));
      int64_t next = target + period;
      const int64_t now = UnixNanos(clock.Now());
      // After a stall or a clock step the next tick is the next aligned
      // instant: missed ticks are not made up.
      if (next <= now || next - now > period) next = NextAlignedTick(now, period, phase);
      target = next;
      if (!waitUntil(clock, target)) break;
    }
    finishLoop();
  }

 private:
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> lock(mux);
    int64_t carried = 0;
    auto it = subscribers.find(name);
    if (it != subscribers.end()) {
      subscriber& old = *it->second;
      // The drop count belongs to the name: a new holder continues from the old one's count.
      carried = old.dropped;
      old.closeLocked();
      // Its own later Unsubscribe must leave the new entry alone.
      old.unsubscribed = true;
    }
    auto s = std::make_shared<subscriber>(shared_from_this(), name, carried);
    // The handle is registered even when its channel starts closed, so it holds its name and
    // delays the finish signal until it unsubscribes.
    if (stopChClosed || dry) s->closeLocked();
    subscribers[name] = s.get();
    return s;
  }

  // Sleeps until the wall-clock instant `target_ns`; false when stopped first.
  bool waitUntil(const Clock& clock, int64_t target_ns) {
    // A target already past gives a zero sleep, never a negative one.
    const int64_t wait = target_ns - UnixNanos(clock.Now());
    return clock.SleepFor(std::chrono::nanoseconds(std::max<int64_t>(wait, 0)), stopCh.get());
  }

  // Takes the mutex, so callers must not hold it. Subscribers stay registered, and the finish
  // signal waits for them to leave.
  void finishLoop() {
    std::lock_guard<std::mutex> lock(mux);
    closeAllLocked();
  }

  void closeAllLocked() {
    for (auto& [name, s] : subscribers) s->closeLocked();
  }

 public:
  void maybeFinishLocked() {
    // Checked after stopping and after each unsubscribe, the events that can complete the
    // condition. The flag keeps the signal from being closed twice.
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishChClosed = true;
      finishCh->Close();
    }
  }

  mutable std::mutex mux;  // guards every field of the ticker and of its subscribers
  // The current holder of each name. A subscriber removes itself before it
  // is destroyed, so the pointers stay valid while in the map.
  std::unordered_map<std::string, subscriber*> subscribers;
  bool timerRunning = false;
  const std::shared_ptr<Signal> stopCh = MakeSignal();
  const std::shared_ptr<Signal> finishCh = MakeSignal();
  bool stopChClosed = false;
  bool finishChClosed = false;
  int64_t dropped = 0;

 private:
  const bool manual_;
};

// The channel lives inside the subscriber, so the pointer is valid only while the handle exists.
TickChan* subscriber::C() {
  std::lock_guard<std::mutex> lock(owner->mux);
  started = true;
  return &ch;
}

void subscriber::Nuke() {
  std::lock_guard<std::mutex> lock(owner->mux);
  closeLocked();
}

void subscriber::NukeOnDroppedRate(int64_t pct) {
  std::lock_guard<std::mutex> lock(owner->mux);
  minSuccessPct = pct;
  // dispatch dereferences successPct whenever the minimum is positive, so the two must be set
  // together. Each call starts an empty window, which delays any closing until 32 new outcomes are
  // recorded.
  if (pct > 0) successPct = movingAverage{};
}

bool subscriber::NukedByDroppedRate() const {
  std::lock_guard<std::mutex> lock(owner->mux);
  return nukedByLostTicks;
}

void subscriber::SetPeriod(int64_t newPeriod, int64_t offset) {
  std::lock_guard<std::mutex> lock(owner->mux);
  bool changed;
  if (newPeriod <= 0) {
    period = 0;
    ticksToSkip = -1;
    changed = true;
  } else {
    changed = newPeriod != period;
    period = newPeriod;
    // With period 5, offset 1 skips three ticks and delivers on the fourth, and offset 0 delivers
    // on the fifth. An offset outside the period delivers on the next tick.
    ticksToSkip = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
  }
  if (changed && started && !chClosed) {
    // A tick queued under the old period is discarded, not counted as dropped.
    Time stale;
    // Removing a queued tick also shortens a pending skip by one, so period 5 with offset 1 then
    // skips two ticks instead of three.
    if (ch.TryRecv(&stale) == ChanStatus::kOk && ticksToSkip > 0) --ticksToSkip;
  }
}

// Can be called repeatedly, and the destructor relies on it to take the raw pointer out of the
// map. It locks the mutex, so the last reference to a handle must not be released while that mutex
// is held.
void subscriber::Unsubscribe() {
  std::lock_guard<std::mutex> lock(owner->mux);
  if (!unsubscribed) {
    unsubscribed = true;
    owner->subscribers.erase(name);
  }
  closeLocked();
  owner->maybeFinishLocked();
}

}  // namespace

int64_t NextAlignedTick(int64_t now_ns, int64_t period_ns, int64_t offset_ns) {
  int64_t r = now_ns % period_ns;
  // The remainder of a time before the epoch is negative; -7 with period 10 is moved to 3. The
  // period must be positive, and the offset is expected to lie from 0 up to but not including the
  // period.
  if (r < 0) r += period_ns;
  // An instant already on the grid is returned unchanged, so the first aligned tick can be
  // immediate.
  if (r == offset_ns) return now_ns;
  if (r < offset_ns) return now_ns + (offset_ns - r);
  return now_ns + offset_ns + period_ns - r;
}

std::shared_ptr<Ticker> New(Duration period, Duration offset, const Clock& clock) {
  auto t = std::make_shared<ticker>(false);
  // The task owns a reference, so the ticker runs on until stopped even if the caller drops its
  // pointer. The clock is captured by reference and must outlive the task.
  Go("polytick", [t, &clock, p = period.count(), o = offset.count()] { t->run(clock, p, o); });
  return t;
}

std::shared_ptr<ManualTicker> NewManual() { return std::make_shared<ticker>(true); }

}  // namespace tq::polytick
