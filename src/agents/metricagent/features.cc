/*
 * Registers the framework's two features, gives them their starting states and attributes, and
 * keeps the handles for later callers. InitFeatures stores a copy under the lock before it starts
 * the publishing task, and Features hands out that copy under the same lock.
 */
#include "agents/metricagent/features.h"

#include <memory>
#include <mutex>

#include "agents/metricagent/robust.h"

namespace tq::metricagent {

namespace {

std::mutex g_mu;
FrameworkFeatures g_features;

}  // namespace

FrameworkFeatures InitFeatures(polytick::Ticker* ticker, const FeatureSettings& s) {
  FrameworkFeatures out;
  out.dbConnection = features::Register("DB Connection", "DB Connection");
  out.dbConnection.SetState(features::Initializing);

  out.querySamples = features::Register("Query Samples", "Query samples");
  // With disableSampling set, dynSampleText decides: false gives Disabled, true gives
  // Initializing, though "default" still reads "disabled".
  out.querySamples.SetState(s.disableSampling && !s.dynSampleText ? features::Disabled : features::Initializing);
  // The first setting that applies wins: disableSamplingText together with a comment pattern gives
  // "metadata", not "comments".
  const char* mode = s.disableSampling                ? "disabled"
                     : s.disableSamplingText          ? "metadata"
                     : !s.queryCommentPattern.empty() ? "comments"
                                                      : "enabled";
  out.querySamples.SetAttribute("default", mode);
  if (s.dynSampleText) {
    out.querySamples.SetAttribute("dyn", "allowed");
    out.querySamples.OverrideOkState(features::Initializing, features::SeverityDefault, "");
  } else {
    out.querySamples.SetAttribute("dyn", "forbidden");
  }
  out.querySamples.SetAttribute("sdv", s.securityGateway ? "on" : "off");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_features = out;
  }

  if (ticker != nullptr) {
    std::shared_ptr<polytick::Subscriber> sub = ticker->Subscribe("FeatureSendLoop");
    std::shared_ptr<features::ApiClient> api;
    if (s.client != nullptr) api = std::make_shared<features::AgentsApi>(s.client->Agents);
    // The name and host id are copied because s is a reference that may be gone while the task
    // still runs; the captured shared pointers keep sub and api alive.
    GoRobust("FeatureSendLoop", [sub, api, agent = s.agentName, host = s.hostId] {
      features::SendLoop(agent, host, api.get(), sub->C());
      sub->Unsubscribe();
    });
  }
  return out;
}

FrameworkFeatures Features() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_features;
}

}  // namespace tq::metricagent
