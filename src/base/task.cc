/*
 * Runs functions on detached threads, turns an escaped exception into the end of the process, and
 * counts running tasks under a mutex so that others can wait for zero.
 */
#include "base/task.h"

#include <pthread.h>

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace tq {

namespace {

[[noreturn]] void DefaultFailure(std::string_view task, std::exception_ptr failure) {
  std::string what = "unknown exception";
  // Rethrowing is the way to get at the exception's type and message.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "PANIC: %s (task %.*s)\n", what.c_str(), static_cast<int>(task.size()), task.data());
  std::fflush(stderr);
  // _Exit runs no static destructors, which other threads could still depend on, and need not
  // flush streams, hence the fflush.
  std::_Exit(125);
}

std::atomic<TaskFailureHandler> g_failure{nullptr};

}  // namespace

void SetTaskFailureHandler(TaskFailureHandler handler) { g_failure.store(handler); }

void Go(std::string_view name, std::function<void()> fn) {
  // The name is copied because the caller's view may be gone before the thread runs.
  std::thread([name = std::string(name), fn = std::move(fn)] {
#ifdef __linux__
    // Linux refuses names longer than 15 bytes plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    try {
      fn();
    } catch (...) {
      if (TaskFailureHandler h = g_failure.load()) h(name, std::current_exception());
      DefaultFailure(name, std::current_exception());
    }
  }).detach();
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  assert(count_ >= 0 && "WaitGroup counter below zero");
  // Notifies under the lock; waiters recheck the count, so an early wake-up does no harm.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitUntil(SteadyTime deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return count_ == 0; });
}

}  // namespace tq
