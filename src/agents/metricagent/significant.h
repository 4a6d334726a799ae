// Significant changes: events (such as a restart of the monitored server)
// after which the agent must start afresh.
//
// Parts of the agent subscribe callbacks by name; `SignificantChange` runs
// them all, waits 5 s and ends the process with status 0, so that the
// external supervisor starts the agent again. The first significant change
// wins: a second one, or a late subscription, waits until the process ends.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace tq::metricagent {

class SignificantChanges {
 public:
  using Sleep = std::function<void(Duration)>;
  using Exit = std::function<void(int code)>;
  SignificantChanges(Sleep sleep, Exit exit) : sleep_(std::move(sleep)), exit_(std::move(exit)) {}

  // Stores `callback` under `name`, replacing an earlier one of that name.
  void Subscribe(const std::string& name, std::function<void()> callback);
  // Takes the lock for good, logs the reason, runs every callback in a task
  // of its own (a failure inside one is caught and ignored), sleeps 5 s and
  // exits with status 0.
  void Change(std::string_view reason);

 private:
  std::mutex mu_;
  std::map<std::string, std::function<void()>> subs_;
  Sleep sleep_;
  Exit exit_;
};

// The process's registry.
void SubscribeToSignificantChanges(const std::string& name, std::function<void()> callback);
void SignificantChange(std::string_view reason);

}  // namespace tq::metricagent
