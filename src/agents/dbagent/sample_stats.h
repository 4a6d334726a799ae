// The sample capture: which query executions become samples.
//
// `SampleStats` reads the events the query statistics offer it, offers each
// event's digest to the digest queue (so the backend learns the text of every
// query identifier), runs the event through the sample filters, cuts
// over-long texts and puts the samples into the sample queue. It never waits
// on its outputs: a full digest queue or sample queue loses that offer or
// that sample. One task; the chain's filters belong to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agents/dbagent/losses.h"
#include "agents/proto/query/query_event.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/filter/filter.h"
#include "api-client/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"

namespace tq::port {
class File;
}

namespace tq::dbagent {

using SampleRef = std::shared_ptr<api_client::QuerySample>;
// Samples on their way to the explain pipeline or the uploader.
using SampleQueue = Chan<SampleRef>;
inline constexpr size_t kSampleQueueSize = 256;

// An event that carries a plan of its statement.
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string_view Plan() const = 0;
};

// An event that carries values between the agent's own stages.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual const std::map<std::string, std::string>* Internal() const = 0;
};

// What became of one event, for an optional outcome queue.
enum class Outcome : uint8_t {
  kSampleQueued = 0,
  kSampleQueueFull = 1,
  kAudit = 2,
  kImportant = 3,
  kRateLimited = 4,
  kDropped = 5,
  kDigestQueued = 6,
  kDigestQueueFull = 7,
};
using OutcomeQueue = Chan<Outcome>;

// Everything the capture reads from the options (the lengths already clamped
// at start-up), plus the seams.
struct SampleSettings {
  uint64_t host = 0;
  double minFamilyTime = 1.0;      // sample-min-family-time, seconds
  double sampleInterval = 360.0;   // sample-interval, seconds
  int64_t maxSampleSlots = 7500;   // max-sample-slots
  int64_t rateLimit = 120;         // sample-rate-limit, important samples a minute
  int64_t maxSampleLength = 4096;  // bytes of text in an ordinary sample
  int64_t maxImportantSampleLength = 16384;
  std::string queryLog;  // CSV file of each digest when first queued; empty: none
  Losses* losses = nullptr;  // counts samples and digest offers a full queue refused; null: not counted
  bool dryRun = false;   // no digest is offered
  const Clock* clock = nullptr;   // null: the real clock
  tq::Random* random = nullptr;   // null: the default source
};

// The filter chain of `settings`, in its fixed order; filters that are not
// configured are left out. Fails when a sketch cannot be that large.
Result<filter::FilterChain> BuildFilterChain(const SampleSettings& settings);

// The work of the task on one event at a time: the digest offer, the chain,
// the sample. `digests`, `samples` and `outcomes` may be null.
class SampleCapture {
 public:
  static Result<std::unique_ptr<SampleCapture>> New(queries::DigestQueue* digests, SampleQueue* samples,
                                                    OutcomeQueue* outcomes, bool markTruncatedDigests,
                                                    const SampleSettings& settings);
  ~SampleCapture();
  void Take(const query::QueryEvent& e);

 private:
  SampleCapture(filter::FilterChain chain, queries::DigestQueue* digests, SampleQueue* samples,
                OutcomeQueue* outcomes, bool markTruncated, const SampleSettings& settings);
  void Report(Outcome o);
  void OfferDigest(const query::QueryEvent& e);
  void Sample(const query::QueryEvent& e, bool important);
  void LogQuery(const query::QueryEvent& e);

  filter::FilterChain chain_;
  queries::DigestQueue* digests_;
  SampleQueue* samples_;
  OutcomeQueue* outcomes_;
  bool markTruncated_;
  SampleSettings settings_;
  const Clock& clock_;
  std::unique_ptr<port::File> queryLog_;
  bool queryLogFailed_ = false;
};

// Runs until `events` is closed. `digests`, `samples` and `outcomes` may be
// null (no digests offered, no samples made, no outcomes reported). With
// `markTruncatedDigests` a sample of an event whose digest was truncated is
// marked truncated. Fails at the start only, when the chain cannot be built.
Error SampleStats(query::EventQueue& events, queries::DigestQueue* digests, SampleQueue* samples,
                  OutcomeQueue* outcomes, bool markTruncatedDigests, const SampleSettings& settings);

// One line of the query-log CSV file: the event's time as local
// "YYYY-MM-DD hh:mm:ss[.fraction] -0700 MST", the query identifier in
// decimal, the digest and the text, quoted as CSV wants.
std::string QueryLogLine(const query::QueryEvent& event);

}  // namespace tq::dbagent
