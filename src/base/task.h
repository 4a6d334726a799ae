// Tasks: every long-running function runs on a thread of its own.
//
// `Go` starts a detached task, as the agent's always-running workers are: they
// end with the process. `WaitGroup` lets a shutdown sequence wait for a set of
// tasks with a time limit.
//
// No exception leaves a task: one that escapes the task's function is handed
// to the task-failure handler, which ends the process. Until the program
// installs its own (the agent framework's logs "PANIC:" and exits with status
// 125), the handler writes "PANIC: <what> (task <name>)" to standard error
// and exits with status 125.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/chan.h"

namespace tq {

// Starts `fn` on a new detached thread named `name` (shown by thread listings,
// cut to 15 bytes).
void Go(std::string_view name, std::function<void()> fn);

// Called inside the catch block, in the failed task, with the task's name and
// the failure; must not return.
using TaskFailureHandler = void (*)(std::string_view task, std::exception_ptr failure);
void SetTaskFailureHandler(TaskFailureHandler handler);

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
