#include "base/chan.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tq::chan_detail {

bool Waiter::WaitUntil(const std::optional<SteadyTime>& deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!deadline) {
    cv_.wait(lock, [this] { return woken_; });
    return true;
  }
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
  if (s->queue != this) return;
  (s->prev ? s->prev->next : head_) = s->next;
  (s->next ? s->next->prev : tail_) = s->prev;
  s->queue = nullptr;
  s->prev = s->next = nullptr;
}

Sudog* WaitQueue::ClaimFirst() {
  while (Sudog* s = head_) {
    Remove(s);
    if (s->waiter->TryClaim(s->index)) return s;
  }
  return nullptr;
}

namespace {

constexpr size_t kMaxCases = 16;

// Cheap per-thread randomness for fair choice among ready cases.
uint32_t NextRandom() {
  thread_local uint32_t state =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&state) >> 4) * 2654435761u | 1u;
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

int SelectImpl(SelectCase* const* cases, size_t n, bool block) {
  assert(n <= kMaxCases);
  // The distinct queues, locked in address order so selects never deadlock.
  std::array<ChanBase*, kMaxCases> chans;
  size_t nchans = 0;
  std::optional<SteadyTime> deadline;
  int timer_index = -1;
  for (size_t i = 0; i < n; ++i) {
    SelectCase* c = cases[i];
    if (c->chan_ != nullptr) {
      if (std::find(chans.begin(), chans.begin() + nchans, c->chan_) == chans.begin() + nchans) {
        chans[nchans++] = c->chan_;
      }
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
  std::array<Sudog, kMaxCases> sudogs;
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
  unlock_all();

  int chosen;
  if (!waiter.WaitUntil(deadline) && waiter.TryClaim(kTimedOut)) {
    chosen = timer_index;
  } else {
    // A counterpart claimed this select; its hand-over ends with Wake().
    waiter.WaitUntil(std::nullopt);
    chosen = waiter.state();
  }

  lock_all();
  for (size_t i = 0; i < n; ++i) {
    if (sudogs[i].queue != nullptr) sudogs[i].queue->Remove(&sudogs[i]);
  }
  unlock_all();
  return chosen;
}

}  // namespace tq::chan_detail
