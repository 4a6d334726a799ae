// Tasks: every long-running function runs on a thread of its own.
//
// `Go` starts a detached task, as the agent's always-running workers are: they
// end with the process. `WaitGroup` lets a shutdown sequence wait for a set of
// tasks with a time limit.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/chan.h"

namespace tq {

// Starts `fn` on a new detached thread named `name` (shown by thread listings,
// cut to 15 bytes).
void Go(std::string_view name, std::function<void()> fn);

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done() { Add(-1); }
  void Wait();
  // False when the deadline passed with tasks still running.
  bool WaitUntil(SteadyTime deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace tq
