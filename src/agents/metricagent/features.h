// The framework's own features: "DB Connection" and "Query Samples", and the
// task that publishes every registered feature (agents/features).
#pragma once

#include <cstdint>
#include <string>

#include "agents/features/features.h"
#include "api-client/client.h"
#include "core/polytick/polytick.h"

namespace tq::metricagent {

// What the framework features are made from: the final options of the
// start-up and the backend client.
struct FeatureSettings {
  std::string agentName;
  uint64_t hostId = 0;
  api_client::Client* client = nullptr;  // borrowed for the process's life; null: nothing is published
  bool disableSampling = false;          // option disable-sampling
  bool disableSamplingText = false;      // option disable-sampling-text
  bool dynSampleText = false;            // option dyn-sample-text
  std::string queryCommentPattern;       // option query-comment-pattern
  bool securityGateway = false;          // the security-gateway query client exists
};

struct FrameworkFeatures {
  features::Feature dbConnection;  // driven by the database connection loop
  features::Feature querySamples;  // mirrors the sample uploader's check-in in on-host mode
};

// Registers the two features in the process's registry:
//   "DB Connection": Initializing.
//   "Query Samples": Initializing, or Disabled with disable-sampling (unless
//     dyn-sample-text); attributes "default" (disabled, metadata, comments or
//     enabled), "dyn" (allowed, which also makes Ok read as Initializing, or
//     forbidden) and "sdv" (on when the security gateway is used, else off).
// With a ticker, subscribes "FeatureSendLoop" and runs the publishing loop as
// a supervised task; the subscription is given up when the loop returns.
FrameworkFeatures InitFeatures(polytick::Ticker* ticker, const FeatureSettings& settings);

// The handles of the last InitFeatures (empty handles before it).
FrameworkFeatures Features();

}  // namespace tq::metricagent
