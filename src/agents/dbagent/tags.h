// The query-tag processor: turns the stream of query tags from the query
// metrics into per-query tag lists for the backend, each tag sent once.
//
// `ProcessTags` drops tags whose key is blocked by the tag lists, remembers
// every tag it keeps in a set sketch (so a repetition is not sent again until
// the sketch forgets it), holds the new ones in a pending table of bounded
// size and, about once a minute (54 to 66 s, drawn again for each period),
// hands them to the reporter and PUTs them to the backend. The table's limit
// starts at 300 tags and grows by 45 with each send up to 3000; tags beyond it
// are counted and dropped. Sends run in a task of their own, one at a time: a
// send that falls due while the previous one still runs waits for the next
// tick. Each tick writes the processor's counters as gauges
// ("agents.<name>.querytag.*") into a telemetry sample.
//
// The processor is one task and owns its sketch and table. Failures to send
// are logged and lose that batch; nothing is retried.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "agents/dbagent/metrics.h"
#include "agents/dbagent/tag_lists.h"
#include "api-client/client.h"
#include "api-client/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "core/stats/sketch/rows.h"
#include "base/random.h"
#include "core/telemetry/telemetry.h"

namespace tq::dbagent {

// Told about every batch of records the processor builds (also in dry-run,
// where nothing is sent). Called from the processor's task.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api_client::Query>& records) = 0;
};

// Logs "Sent tags for %d queries" at DEBUG.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& records) override;
};

// The largest `maxTagSlots` the sketch takes; a larger value is clamped to it
// (with a WARN) rather than leaving the agent without a processor.
inline constexpr int64_t kMaxTagSlots = sketch::kMaxSize;

// What ProcessTags reads from the options, and its seams.
struct TagSettings {
  TagLists lists;                 // tag-allowlist / tag-denylist; a non-empty allow list overrides the deny list
  int64_t maxTagSlots = 1000000;  // max-tag-slots: size of the repetition sketch
  bool dryRun = false;            // build and report batches, send nothing
  uint64_t host = 0;              // host identifier stamped on the samples
  const Clock* clock = nullptr;   // send deadlines (monotonic); null: the real clock
  Random* random = nullptr;       // draws the send periods; null: the process-wide source
};

// PUTs the records to "/queries". A failed call is logged at WARN as "can't
// update tags: <error>", an answer other than 200 as "can't update tags: HTTP
// <code>". Ends early, with the WARN, when the client's cancel signal closes.
void sendTags(const std::vector<api_client::Query>& records, api_client::Client& client);

// Runs the processor on the calling task until `tags` or `ticks` is closed
// (whatever is pending then is dropped). `client` may be null (nothing is
// sent) and so may `reporter`; `samples` receives one sample per tick that
// has a counter to write, waiting for room. `name` is the program name of the
// metric names. Before returning it waits for a send still running, which the
// client's cancel signal (the agent's shutdown) ends at once, so no send
// outlives the call; `client` must outlive it.
void ProcessTags(TagQueue* tags, Chan<Time>* ticks, api_client::Client* client, ResultReporter* reporter,
                 std::string_view name, telemetry::Queue* samples, const TagSettings& settings);

}  // namespace tq::dbagent
