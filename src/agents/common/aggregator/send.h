// The aggregator task: picks a working aggregator address, then runs the text
// or the binary sender loop on the telemetry queue until it is closed.
//
// Address selection: the URIs are tried in order, each by creating a client
// (network "auto") and writing an empty datagram as a probe. A URI whose
// client type this platform lacks is passed over at once; any other failure
// is retried every 300 ms until 4 seconds have passed since the selection
// began (one budget for the whole list), after which each remaining URI gets
// one try. When none works, "No valid aggregator URIs" is logged at the fatal
// level and the process ends.
//
// Seams left to the program entry: the task's check-in ("aggregator.
// SendToAggregator", no timeout) is started and ended through `startCheckin`;
// the clock and the sleep between tries can be replaced by tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "core/aggregator/sender.h"
#include "core/telemetry/telemetry.h"

namespace tq::common::aggregator {

inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";

// Starts the check-in of the task under `name` (checkin::StartWithTimeout with
// no timeout) and returns the action that ends it (State::Exit).
using StartCheckin = std::function<std::function<void()>(const std::string& name)>;

struct Options {
  StartCheckin startCheckin;  // empty: no check-in
  const Clock* clock = nullptr;  // measures the selection budget; nullptr: the real clock
  std::function<void(Duration)> sleep;  // the pause between tries; empty: a real sleep
  tq::aggregator::SenderOptions sender;
};

inline constexpr Duration kSelectBudget = std::chrono::seconds(4);
inline constexpr Duration kRetryPause = std::chrono::milliseconds(300);

// The first URI whose probe works, logging "Using aggregator URI %s"; URIs
// given up are logged with "Ignoring aggregator URI %s: %v". nullopt when none
// works.
std::optional<std::string> SelectURI(const std::vector<std::string>& uris, const Options& options = {});

// The task body: selection, then `SendGobsToAggregator` (binary) or
// `SendToAggregator` (text) with `agentName`, the queue and `done`, which
// receives 1 when the loop has ended. Returns when the queue is closed.
void SendToAggregator(const std::vector<std::string>& uris, bool binary, std::string_view agentName,
                      telemetry::Queue* samples, Chan<int>* done, const Options& options = {});

}  // namespace tq::common::aggregator
