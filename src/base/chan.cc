/*
 * Blocks and wakes tasks for bounded queues through one select routine. A select tries its queue
 * cases with their locks held, then parks one entry per queue case, all sharing one waiter on its
 * stack. Whoever first moves that waiter's state from pending decides the outcome, be it a
 * counterpart, a timer or the select giving up. Waiter lists and hook lists change only under the
 * owning queue's lock.
 */
#include "base/chan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace tq::chan_detail {

bool Waiter::WaitUntil(const std::optional<SteadyTime>& deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!deadline) {
    cv_.wait(lock, [this] { return woken_; });
    return true;
  }
  // Returns the predicate's last value, so a wake that races with the deadline still counts as
  // woken.
  return cv_.wait_until(lock, *deadline, [this] { return woken_; });
}

void WaitQueue::Push(Sudog* s) {
  s->queue = this;
  s->next = nullptr;
  s->prev = tail_;
  if (tail_) {
    tail_->next = s;
  } else {
    head_ = s;
  }
  tail_ = s;
}

void WaitQueue::Remove(Sudog* s) {
  // The owner pointer doubles as the membership mark: a popped entry has null here, and unlinking
  // it again would corrupt the list.
  if (s->queue != this) return;
  (s->prev ? s->prev->next : head_) = s->next;
  (s->next ? s->next->prev : tail_) = s->prev;
  s->queue = nullptr;
  s->prev = s->next = nullptr;
}

size_t WaitQueue::size() const {
  size_t n = 0;
  for (const Sudog* s = head_; s != nullptr; s = s->next) ++n;
  return n;
}

void ChanBase::RunCloseHooksLocked() {
  while (CloseHook* h = hooks_) {
    // Detached before the call, so a later ~CloseWatch finds linked false and leaves the list
    // alone.
    hooks_ = h->next;
    if (hooks_ != nullptr) hooks_->prev = nullptr;
    h->prev = h->next = nullptr;
    h->linked = false;
    h->fn();
  }
}

// A select completed through one queue may still sit in another; its claim fails here and the next
// entry is tried. The caller must wake the entry it gets.
Sudog* WaitQueue::ClaimFirst() {
  while (Sudog* s = head_) {
    Remove(s);
    if (s->waiter->TryClaim(s->index)) return s;
  }
  return nullptr;
}

namespace {

// Cheap per-thread randomness for fair choice among ready cases.
uint32_t NextRandom() {
  // The final OR keeps the seed nonzero, because the xorshift steps below would stay at zero for
  // ever.
  thread_local uint32_t state = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state) >> 4) * 2654435761u | 1u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

int SelectImpl(SelectCase* const* cases, size_t n, bool block) {
  if (n > kMaxSelectCases) throw std::logic_error("Select: more than 16 cases");
  // The distinct queues, locked in address order so selects never deadlock.
  std::array<ChanBase*, kMaxSelectCases> chans;
  size_t nchans = 0;
  // The earliest timer of the system clock; timers of other clocks are armed
  // one by one.
  std::optional<SteadyTime> deadline;
  int timer_index = -1;
  bool other_clocks = false;
  for (size_t i = 0; i < n; ++i) {
    SelectCase* c = cases[i];
    if (c->chan_ != nullptr) {
      // Two cases may name the same queue, and one thread must not lock a std::mutex twice.
      if (std::find(chans.begin(), chans.begin() + nchans, c->chan_) == chans.begin() + nchans) {
        chans[nchans++] = c->chan_;
      }
    } else if (c->deadline_ && c->timers_ != nullptr) {
      other_clocks = true;
    } else if (c->deadline_ && (!deadline || *c->deadline_ < *deadline)) {
      deadline = c->deadline_;
      timer_index = static_cast<int>(i);
    }
  }
  std::sort(chans.begin(), chans.begin() + nchans, std::less<ChanBase*>());
  auto lock_all = [&] {
    for (size_t i = 0; i < nchans; ++i) chans[i]->mu_.lock();
  };
  auto unlock_all = [&] {
    for (size_t i = nchans; i-- > 0;) chans[i]->mu_.unlock();
  };

  lock_all();
  // With three cases and a start of 2, the order is 2, 0, 1.
  const size_t start = n > 1 ? NextRandom() % n : 0;
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (start + k) % n;
    if (cases[i]->chan_ != nullptr && cases[i]->TryLocked()) {
      unlock_all();
      return static_cast<int>(i);
    }
  }
  if (!block) {
    unlock_all();
    return -1;
  }
  if (deadline && SteadyClock::now() >= *deadline) {
    unlock_all();
    return timer_index;
  }

  Waiter waiter;
  std::array<Sudog, kMaxSelectCases> sudogs;
  for (size_t i = 0; i < n; ++i) {
    SelectCase* c = cases[i];
    if (c->chan_ == nullptr) continue;
    Sudog& s = sudogs[i];
    s.waiter = &waiter;
    s.index = static_cast<int>(i);
    s.slot = c->Slot();
    s.ok = &c->ok;
    (c->is_send_ ? c->chan_->sendq_ : c->chan_->recvq_).Push(&s);
  }
  // Released only once every entry is parked; a counterpart arriving between the try and the push
  // would otherwise see no waiter.
  unlock_all();
  // Armed after the queues are watched: a timer that is due claims the
  // waiter at once, exactly as a counterpart on a queue would.
  if (other_clocks) {
    for (size_t i = 0; i < n; ++i) {
      if (cases[i]->chan_ == nullptr && cases[i]->deadline_ && cases[i]->timers_ != nullptr) {
        cases[i]->timers_->Arm(&waiter, static_cast<int>(i), *cases[i]->deadline_);
      }
    }
  }

  int chosen;
  // A passed deadline does not settle it: a sender that claimed the waiter first may still be
  // writing into the case, so its wake must be awaited.
  if (!waiter.WaitUntil(deadline) && waiter.TryClaim(kTimedOut)) {
    chosen = timer_index;
  } else {
    // A counterpart (or a clock) claimed this select; it ends with Wake().
    waiter.WaitUntil(std::nullopt);
    chosen = waiter.state();
  }

  if (other_clocks) {
    for (size_t i = 0; i < n; ++i) {
      if (cases[i]->chan_ == nullptr && cases[i]->deadline_ && cases[i]->timers_ != nullptr) {
        cases[i]->timers_->Disarm(&waiter);
      }
    }
  }
  // The entries live on this stack, so leftovers are unlinked before returning, or another task
  // would follow dangling pointers.
  lock_all();
  for (size_t i = 0; i < n; ++i) {
    if (sudogs[i].queue != nullptr) sudogs[i].queue->Remove(&sudogs[i]);
  }
  unlock_all();
  return chosen;
}

}  // namespace tq::chan_detail

namespace tq {

CloseWatch::CloseWatch(chan_detail::ChanBase* ch, std::function<void()> fn) : ch_(ch) {
  hook_.fn = std::move(fn);
  if (ch_ == nullptr) return;
  std::unique_lock<std::mutex> lock(ch_->mu_);
  if (ch_->closed_) {
    lock.unlock();
    ch_ = nullptr;
    hook_.fn();
    return;
  }
  hook_.next = ch_->hooks_;
  if (hook_.next != nullptr) hook_.next->prev = &hook_;
  ch_->hooks_ = &hook_;
  hook_.linked = true;
}

CloseWatch::~CloseWatch() {
  if (ch_ == nullptr) return;
  // Close hooks run under this lock, so taking it waits out a running fn before the hook is
  // destroyed.
  std::lock_guard<std::mutex> lock(ch_->mu_);
  if (!hook_.linked) return;
  (hook_.prev ? hook_.prev->next : ch_->hooks_) = hook_.next;
  if (hook_.next != nullptr) hook_.next->prev = hook_.prev;
}

}  // namespace tq
