// Bounded queues between tasks, and `Select` over several of them and timers.
//
// `Chan<T>` is the one queue type of the program. It holds at most `Cap()`
// values; a capacity of 0 makes every send a hand-over that completes only when
// a receiver takes the value. `Close()` ends the queue: values already queued
// can still be received, after which receives report the close; sends to a
// closed queue fail (they never wait). A closed `Chan<Unit>` is the broadcast
// signal of the program ("stop", "finished").
//
// Any number of tasks may send, receive and close concurrently.
//
//   RecvCase<Tick> tick(ticks);
//   RecvCase<Unit> quit(quitCh);
//   TimerCase timeout(After(std::chrono::seconds(5)));
//   switch (Select({&tick, &quit, &timeout})) {
//     case 0: if (tick.ok) Use(*tick.value); break;
//     ...
//   }
//
// When several cases are ready at once, `Select` picks one at random. A case on
// a null queue is never ready (as a nil channel). A select takes at most
// `kMaxSelectCases` cases; more is a programming error and throws
// std::logic_error. No operation allocates except the queue's own buffer at
// construction.
//
// Timers run on the system's steady clock unless they come from a `Clock`
// (base/clock.h) with timers of its own, such as a test's `FakeClock`: then
// they fire when that clock is moved past their deadline.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tq {

struct Unit {};

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The deadline `d` from now on the monotonic clock.
inline SteadyTime After(SteadyClock::duration d) { return SteadyClock::now() + d; }

// Outcome of the operations that do not wait or wait with a deadline.
enum class ChanStatus {
  kOk,          // the value was sent or received
  kWouldBlock,  // queue full (send) or empty (receive)
  kClosed,      // queue closed (and, for receives, drained)
  kTimeout,     // the deadline passed first
};

class SelectCase;
class CloseWatch;

namespace chan_detail {

inline constexpr int kPending = -1;
inline constexpr int kTimedOut = -2;

// The parking place of one blocked operation or select. Whoever moves `state`
// away from kPending first completes the operation; only that party touches the
// case's slot.
class Waiter {
 public:
  bool TryClaim(int index) {
    int expected = kPending;
    return state_.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  int state() const { return state_.load(std::memory_order_acquire); }
  // Notifies under the lock so that the waiter may be destroyed as soon as it
  // sees `woken_`.
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Waits until woken; false if the deadline passed first.
  bool WaitUntil(const std::optional<SteadyTime>& deadline);

 private:
  std::atomic<int> state_{kPending};
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// The timers of a clock other than the system's steady clock. A select that
// waits on one of its timers arms it; the source claims the waiter for the
// timer's case (TryClaim(index)) and wakes it once its time has come. Arm
// claims at once when the deadline has passed already.
class TimerSource {
 public:
  virtual ~TimerSource() = default;
  virtual SteadyTime TimerNow() const = 0;
  virtual void Arm(Waiter* waiter, int index, SteadyTime deadline) = 0;
  // After Disarm returns the source no longer touches `waiter`.
  virtual void Disarm(Waiter* waiter) = 0;
};

class WaitQueue;

// One waiting operation on one queue.
struct Sudog {
  Waiter* waiter = nullptr;
  int index = 0;
  void* slot = nullptr;  // receive: std::optional<T>*; send: T*
  bool* ok = nullptr;    // set by the completing party: false when the queue closed
  WaitQueue* queue = nullptr;
  Sudog* prev = nullptr;
  Sudog* next = nullptr;
};

// Intrusive FIFO of waiting operations, guarded by the owning queue's lock.
class WaitQueue {
 public:
  void Push(Sudog* s);
  void Remove(Sudog* s);  // no-op when `s` is not queued here
  // Pops waiting operations until one can be claimed for completion; entries
  // whose select already completed elsewhere are dropped.
  Sudog* ClaimFirst();
  bool empty() const { return head_ == nullptr; }
  size_t size() const;

 private:
  Sudog* head_ = nullptr;
  Sudog* tail_ = nullptr;
};

// A hook run when a queue closes (see `CloseWatch`).
struct CloseHook {
  std::function<void()> fn;
  CloseHook* prev = nullptr;
  CloseHook* next = nullptr;
  bool linked = false;
};

class ChanBase {
 public:
  virtual ~ChanBase() = default;

  // Operations parked on this queue (blocked sends and receives, selects
  // included): lets a test wait until a task is blocked here.
  size_t Waiting() const {
    std::lock_guard<std::mutex> lock(mu_);
    return recvq_.size() + sendq_.size();
  }

 protected:
  friend int SelectImpl(SelectCase* const* cases, size_t n, bool block);
  friend class ::tq::SelectCase;
  friend class ::tq::CloseWatch;

  // With the lock held: runs and unlinks every close hook.
  void RunCloseHooksLocked();

  // Wakes a claimed operation with the given outcome.
  static void Complete(Sudog* s, bool ok) {
    *s->ok = ok;
    s->waiter->Wake();
  }

  mutable std::mutex mu_;
  WaitQueue recvq_;
  WaitQueue sendq_;
  CloseHook* hooks_ = nullptr;
  bool closed_ = false;
};

int SelectImpl(SelectCase* const* cases, size_t n, bool block);

}  // namespace chan_detail

inline constexpr size_t kMaxSelectCases = 16;

// Runs `fn` once when the queue `ch` closes, unless the watch is destroyed
// first; when `ch` is closed already, `fn` runs in the constructor. `fn` runs
// in the task that closes the queue, with the queue's lock held: it must be
// brief, must not block and must not use the queue (waking a poll loop is the
// intended use). A null queue never closes. After the destructor returns,
// `fn` does not run any more. Watch and queue are used from any tasks.
class CloseWatch {
 public:
  CloseWatch(chan_detail::ChanBase* ch, std::function<void()> fn);
  ~CloseWatch();
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

 private:
  chan_detail::ChanBase* ch_;
  chan_detail::CloseHook hook_;
};

// One arm of a `Select`: a receive, a send or a timer.
class SelectCase {
 public:
  virtual ~SelectCase() = default;
  // After the case was chosen: true when the value was transferred, false when
  // the queue was closed. Unused for timers.
  bool ok = false;

 protected:
  friend int chan_detail::SelectImpl(SelectCase* const* cases, size_t n, bool block);
  // With the queue's lock held: completes the operation if that needs no wait.
  virtual bool TryLocked() { return false; }
  virtual void* Slot() { return nullptr; }

  chan_detail::ChanBase* chan_ = nullptr;
  bool is_send_ = false;
  std::optional<SteadyTime> deadline_;
  chan_detail::TimerSource* timers_ = nullptr;  // null: the system's steady clock
};

// Fires when its deadline has passed. A default-constructed timer never fires.
// `Clock::Timer` (base/clock.h) makes one on a clock of the caller's choice.
class TimerCase : public SelectCase {
 public:
  TimerCase() = default;
  explicit TimerCase(SteadyTime deadline) { deadline_ = deadline; }
  explicit TimerCase(std::optional<SteadyTime> deadline) { deadline_ = deadline; }
  // A timer of `source` (null: the system's steady clock).
  TimerCase(chan_detail::TimerSource* source, std::optional<SteadyTime> deadline) {
    timers_ = source;
    deadline_ = deadline;
  }
};

template <class T>
class Chan : public chan_detail::ChanBase {
 public:
  explicit Chan(size_t capacity) : cap_(capacity), ring_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room (or a receiver); false if the queue is or becomes closed.
  bool Send(T value);
  // Sends if that needs no wait: kOk, kWouldBlock or kClosed.
  ChanStatus TrySend(T value);
  // As Send, giving up at the deadline (kTimeout).
  ChanStatus SendUntil(T value, SteadyTime deadline);

  // Waits for a value; nullopt once the queue is closed and drained.
  std::optional<T> Recv();
  // kOk with `*out` set, kWouldBlock, or kClosed.
  ChanStatus TryRecv(T* out);
  // As Recv, giving up at the deadline (kTimeout).
  ChanStatus RecvUntil(T* out, SteadyTime deadline);

  // Closes the queue and wakes every waiting operation; false if already closed.
  bool Close();
  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  size_t Cap() const { return cap_; }

 private:
  template <class>
  friend class RecvCase;
  template <class>
  friend class SendCase;

  bool TryRecvLocked(std::optional<T>* out, bool* ok) {
    if (count_ > 0) {
      out->emplace(std::move(*ring_[head_]));
      ring_[head_].reset();
      head_ = (head_ + 1) % cap_;
      --count_;
      // A sender waiting for room moves its value into the freed place.
      if (chan_detail::Sudog* s = sendq_.ClaimFirst()) {
        PushLocked(std::move(*static_cast<T*>(s->slot)));
        Complete(s, true);
      }
      *ok = true;
      return true;
    }
    if (chan_detail::Sudog* s = sendq_.ClaimFirst()) {  // hand-over
      out->emplace(std::move(*static_cast<T*>(s->slot)));
      Complete(s, true);
      *ok = true;
      return true;
    }
    if (closed_) {
      *ok = false;
      return true;
    }
    return false;
  }

  bool TrySendLocked(T* value, bool* ok) {
    if (closed_) {
      *ok = false;
      return true;
    }
    if (chan_detail::Sudog* s = recvq_.ClaimFirst()) {
      static_cast<std::optional<T>*>(s->slot)->emplace(std::move(*value));
      Complete(s, true);
      *ok = true;
      return true;
    }
    if (count_ < cap_) {
      PushLocked(std::move(*value));
      *ok = true;
      return true;
    }
    return false;
  }

  void PushLocked(T&& value) {
    ring_[(head_ + count_) % cap_].emplace(std::move(value));
    ++count_;
  }

  const size_t cap_;
  std::vector<std::optional<T>> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

template <class T>
class RecvCase : public SelectCase {
 public:
  explicit RecvCase(Chan<T>* ch) : ch_(ch) { chan_ = ch; }
  explicit RecvCase(const std::shared_ptr<Chan<T>>& ch) : RecvCase(ch.get()) {}
  std::optional<T> value;  // set when chosen with ok

 private:
  bool TryLocked() override { return ch_->TryRecvLocked(&value, &ok); }
  void* Slot() override { return &value; }
  Chan<T>* ch_;
};

template <class T>
class SendCase : public SelectCase {
 public:
  SendCase(Chan<T>* ch, T v) : value(std::move(v)), ch_(ch) {
    chan_ = ch;
    is_send_ = true;
  }
  SendCase(const std::shared_ptr<Chan<T>>& ch, T v) : SendCase(ch.get(), std::move(v)) {}
  T value;  // moved out when the send completed

 private:
  bool TryLocked() override { return ch_->TrySendLocked(&value, &ok); }
  void* Slot() override { return &value; }
  Chan<T>* ch_;
};

// Waits until one case can complete and completes it; returns its index. A
// select whose cases can never complete (only null queues, no timer) waits for
// ever.
inline int Select(std::initializer_list<SelectCase*> cases) {
  return chan_detail::SelectImpl(cases.begin(), cases.size(), true);
}
// Completes a case that is ready now; -1 when none is (the default arm).
inline int TrySelect(std::initializer_list<SelectCase*> cases) {
  return chan_detail::SelectImpl(cases.begin(), cases.size(), false);
}

template <class T>
bool Chan<T>::Send(T value) {
  SendCase<T> c(this, std::move(value));
  Select({&c});
  return c.ok;
}

template <class T>
ChanStatus Chan<T>::TrySend(T value) {
  SendCase<T> c(this, std::move(value));
  if (TrySelect({&c}) < 0) return ChanStatus::kWouldBlock;
  return c.ok ? ChanStatus::kOk : ChanStatus::kClosed;
}

template <class T>
ChanStatus Chan<T>::SendUntil(T value, SteadyTime deadline) {
  SendCase<T> c(this, std::move(value));
  TimerCase t(deadline);
  if (Select({&c, &t}) == 1) return ChanStatus::kTimeout;
  return c.ok ? ChanStatus::kOk : ChanStatus::kClosed;
}

template <class T>
std::optional<T> Chan<T>::Recv() {
  RecvCase<T> c(this);
  Select({&c});
  return std::move(c.value);
}

template <class T>
ChanStatus Chan<T>::TryRecv(T* out) {
  RecvCase<T> c(this);
  if (TrySelect({&c}) < 0) return ChanStatus::kWouldBlock;
  if (!c.ok) return ChanStatus::kClosed;
  *out = std::move(*c.value);
  return ChanStatus::kOk;
}

template <class T>
ChanStatus Chan<T>::RecvUntil(T* out, SteadyTime deadline) {
  RecvCase<T> c(this);
  TimerCase t(deadline);
  if (Select({&c, &t}) == 1) return ChanStatus::kTimeout;
  if (!c.ok) return ChanStatus::kClosed;
  *out = std::move(*c.value);
  return ChanStatus::kOk;
}

template <class T>
bool Chan<T>::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return false;
  closed_ = true;
  while (chan_detail::Sudog* s = recvq_.ClaimFirst()) Complete(s, false);
  while (chan_detail::Sudog* s = sendq_.ClaimFirst()) Complete(s, false);
  RunCloseHooksLocked();
  return true;
}

template <class T>
std::shared_ptr<Chan<T>> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

// A broadcast signal: closed once, observed by any number of tasks.
using Signal = Chan<Unit>;
inline std::shared_ptr<Signal> MakeSignal() { return MakeChan<Unit>(0); }

}  // namespace tq
