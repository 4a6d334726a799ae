#include "base/task.h"

#include <cassert>
#include <string>
#include <thread>

#include <pthread.h>

namespace tq {

void Go(std::string_view name, std::function<void()> fn) {
  std::thread([name = std::string(name), fn = std::move(fn)] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
    fn();
  }).detach();
}

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  assert(count_ >= 0 && "WaitGroup counter below zero");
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
