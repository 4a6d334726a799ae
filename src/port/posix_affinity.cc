/*
 * Counts the processors the calling thread may run on, and widens that thread's mask for the
 * length of a scope, so that a child spawned inside it inherits the open mask.
 */
#include <sched.h>

#include <cstring>

#include "port/affinity.h"

namespace tq::port {

static_assert(sizeof(cpu_set_t) == UnpinnedThread::kMaskBytes);

int AllowedProcessors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  return CPU_COUNT(&allowed);
}

UnpinnedThread::UnpinnedThread() {
  cpu_set_t saved;
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0) return;
  cpu_set_t all;
  // The kernel ignores bits for processors it does not have.
  std::memset(&all, 0xff, sizeof all);
  // Only a mask that changes needs putting back.
  if (::sched_setaffinity(0, sizeof all, &all) != 0) return;
  std::memcpy(saved_, &saved, sizeof saved);
  // Set last, once saved_ holds the mask to put back.
  restore_ = true;
}

UnpinnedThread::~UnpinnedThread() {
  if (!restore_) return;
  cpu_set_t saved;
  std::memcpy(&saved, saved_, sizeof saved);
  (void)::sched_setaffinity(0, sizeof saved, &saved);
}

}  // namespace tq::port
