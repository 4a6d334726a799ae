/*
 * Turns ever-growing loss totals into counts per write: each write puts the difference from the
 * total remembered at the write before.
 */
#include "agents/dbagent/losses.h"

namespace tq::dbagent {

std::string_view LossName(Loss reason) {
  switch (reason) {
    case Loss::kOverlongLine:
      return "overlong_line";
    case Loss::kUndecodable:
      return "undecodable";
    case Loss::kUnknownLayout:
      return "unknown_layout";
    case Loss::kSampleQueueFull:
      return "sample_queue_full";
    case Loss::kDigestQueueFull:
      return "digest_queue_full";
    case Loss::kTagQueueFull:
      return "tag_queue_full";
    case Loss::kSamplerBehind:
      return "sampler_behind";
  }
  return "unknown";
}

LossReport::LossReport(const Losses& losses, std::string_view agentLabel)
    : losses_(losses), prefix_("agents." + std::string(agentLabel) + ".querylog.lost.") {}

void LossReport::Write(telemetry::Sample& sample) {
  // The cast needs the enumerators to run from 0 without gaps, kLossReasons in number.
  for (size_t i = 0; i < kLossReasons; ++i) {
    const Loss reason = static_cast<Loss>(i);
    // Read once, because a loss counted between two reads would be remembered as written without
    // being reported.
    const uint64_t total = losses_.Total(reason);
    sample.Put(telemetry::Specimen{prefix_ + std::string(LossName(reason)) + ".tput",
                                   static_cast<double>(total - written_[i]), telemetry::kCount});
    written_[i] = total;
  }
}

}  // namespace tq::dbagent
