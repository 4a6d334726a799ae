/*
 * Keeps the failure rate and allowance for supervised tasks and starts those tasks under the
 * panic-tolerant runner. Each task copies the settings when it is started, so SetRobustOptions
 * affects just the tasks started after it.
 */
#include "agents/metricagent/robust.h"

#include <mutex>

#include "base/task.h"
#include "log/log.h"

namespace tq::metricagent {

namespace {

std::mutex g_mu;
double g_rate = 1;
Duration g_timeout = std::chrono::seconds(5);

}  // namespace

void SetRobustOptions(double rate, Duration timeout) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_rate = rate;
  g_timeout = timeout;
}

robustly::RunOptions RobustOptions() {
  robustly::RunOptions o;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    o.RateLimit = g_rate;
    o.Timeout = g_timeout;
  }
  o.PrintStack = true;
  o.Logger = [](const std::string& report) { log::Warnln{report}; };
  return o;
}

void GoRobust(std::string_view name, std::function<void()> body) {
  // `options` belongs to the lambda, so the pointer given to Run stays valid for the whole run.
  Go(name, [body = std::move(body), options = RobustOptions()] { (void)robustly::Run(body, &options); });
}

}  // namespace tq::metricagent
