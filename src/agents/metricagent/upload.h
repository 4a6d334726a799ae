// The sample uploader: once a second it drains the sample queue, applies the
// sample policy (sampling and sample text switched off, the pattern filter,
// empty texts, the restriction of texts to their comments), moves texts and
// plans to the security gateway when there is one, and posts the batch to
// the backend. A failed post loses that batch. One task per queue.
#pragma once

#include <cstdint>
#include <memory>

#include "agents/checkin/checkin.h"
#include "api-client/records.h"
#include "api-client/services.h"
#include "base/chan.h"
#include "core/polytick/polytick.h"

namespace tq::client {
class Client;
}

namespace tq::metricagent {

using SampleQueue = Chan<std::shared_ptr<api_client::QuerySample>>;

// What the policy reads; `FromOptions` takes the agent's options and the
// settings start-up made (sample_settings.h).
struct UploadPolicy {
  bool disableSampling = false;
  bool disableSamplingText = false;
  static UploadPolicy FromOptions();
};

// Applies the per-sample policy to `s`; false: the sample is dropped.
bool ApplySamplePolicy(api_client::QuerySample& s, const UploadPolicy& policy);

// Replaces the texts and plans of `batch` by references to the security
// gateway (TQSG:<id>); on a failure they stay removed.
void MoveToSecurityGateway(std::vector<std::shared_ptr<api_client::QuerySample>>& batch, client::Client& gateway);

// The most samples one upload takes (four queues' worth); the rest wait for
// the next second.
inline constexpr size_t kMaxBatch = 1024;

// Runs until `ticks` or `samples` is closed (the pass that finds it closed is
// the last). `gateway` may be null.
void SendQuerySamplesToAPI(SampleQueue& samples, polytick::TickChan& ticks, checkin::State& checkin,
                           api_client::QueriesService& api, client::Client* gateway, const UploadPolicy& policy);

}  // namespace tq::metricagent
