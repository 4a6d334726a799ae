// Processor affinity. The agent never pins itself (the kernel places it,
// and an operator who wants a bound sets a cgroup quota); its children start
// free of whatever mask the agent itself was started with.
#pragma once

#include "base/error.h"

namespace tq::port {

// The number of processors the calling thread may run on; 0 when unknown.
int AllowedProcessors();

// Lets the calling thread run on every processor (the kernel keeps it within
// the process's cgroup) until destroyed, then puts its own mask back: a child
// started meanwhile inherits the open mask, not the caller's.
class UnpinnedThread {
 public:
  static constexpr int kMaskBytes = 128;

  UnpinnedThread();
  ~UnpinnedThread();
  UnpinnedThread(const UnpinnedThread&) = delete;
  UnpinnedThread& operator=(const UnpinnedThread&) = delete;

 private:
  bool restore_ = false;
  alignas(8) unsigned char saved_[kMaskBytes];  // the caller's mask, a cpu_set_t
};

}  // namespace tq::port
