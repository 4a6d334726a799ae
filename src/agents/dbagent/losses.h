// What the query path loses on its way, by reason: counted by the task where
// it happens, written once a second as the agent's own metrics
// ("agents.<label>.querylog.lost.<reason>.tput", the count of that second), so
// that no loss goes unseen.
//
// Any task may count; `LossReport` belongs to the one task that writes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"

namespace tq::dbagent {

enum class Loss : uint8_t {
  kOverlongLine,     // a query-log line longer than the reader takes
  kUndecodable,      // a line of a statement that could not be read (or of an unknown method)
  kUnknownLayout,    // a line in the layout of no known release
  kSampleQueueFull,  // a sample refused by the full sample queue
  kDigestQueueFull,  // a digest offer refused by the full digest queue
  kTagQueueFull,     // query tags refused by the full tag queue
  kSamplerBehind,    // events the sample capture never saw: its queue was full
};
inline constexpr size_t kLossReasons = 7;

// The reason's name in the metric.
std::string_view LossName(Loss reason);

class Losses {
 public:
  void Count(Loss reason, uint64_t n = 1) {
    counts_[static_cast<size_t>(reason)].fetch_add(n, std::memory_order_relaxed);
  }
  uint64_t Total(Loss reason) const { return counts_[static_cast<size_t>(reason)].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kLossReasons> counts_{};
};

// Writes, for every reason, what was lost since the last call (0 too).
class LossReport {
 public:
  LossReport(const Losses& losses, std::string_view agentLabel);
  void Write(telemetry::Sample& sample);

 private:
  const Losses& losses_;
  std::string prefix_;
  std::array<uint64_t, kLossReasons> written_{};
};

}  // namespace tq::dbagent
