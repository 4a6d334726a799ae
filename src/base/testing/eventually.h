// Waiting in tests on state the test can observe but cannot be woken by (a
// counter in another task, a file, a queue's parked operations).
//
//   ASSERT_TRUE(Eventually([&] { return backend.seen().size() == 2; }));
//
// `Eventually` re-checks the condition every millisecond until it holds or
// the limit (generous: it only bounds a broken run) has passed.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/chan.h"

namespace tq::testing {

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const SteadyTime deadline = SteadyClock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// True once `n` operations (blocked receives or sends) are parked on `ch`:
// the tasks that use it are idle, waiting for it.
inline bool AwaitParked(const chan_detail::ChanBase& ch, size_t n = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return Eventually([&] { return ch.Waiting() >= n; }, limit);
}

}  // namespace tq::testing
