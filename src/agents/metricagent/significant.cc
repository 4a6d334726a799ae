/*
 * Ends the process after a change that calls for a fresh start: the subscribed callbacks are
 * launched as tasks, then the process sleeps and exits. One mutex guards the subscriptions and
 * also decides which change wins. The free functions share one registry that uses the real sleep
 * and exit.
 */
#include "agents/metricagent/significant.h"

#include <exception>
#include <thread>

#include "base/task.h"
#include "log/log.h"
#include "port/process.h"

namespace tq::metricagent {

void SignificantChanges::Subscribe(const std::string& name, std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mu_);
  subs_[name] = std::move(callback);
}

void SignificantChanges::Change(std::string_view reason) {
  // Never released: whatever comes after the first change waits for the end.
  mu_.lock();
  log::Println("restarting agent due to significant change:", reason);
  for (const auto& [name, cb] : subs_) {
    // The task takes its own copy of the callback. Nothing joins these tasks, so the sleep below
    // is all the time they get.
    Go("significant", [cb = cb] {
      try {
        cb();
      } catch (...) {
      }
    });
  }
  sleep_(std::chrono::seconds(5));
  exit_(0);
}

namespace {
SignificantChanges& Registry() {
  // Never deleted, so tasks still running at exit do not meet a destroyed registry.
  static SignificantChanges* r =
      new SignificantChanges([](Duration d) { std::this_thread::sleep_for(d); }, [](int code) { port::Exit(code); });
  return *r;
}
}  // namespace

void SubscribeToSignificantChanges(const std::string& name, std::function<void()> callback) {
  Registry().Subscribe(name, std::move(callback));
}

void SignificantChange(std::string_view reason) { Registry().Change(reason); }

}  // namespace tq::metricagent
