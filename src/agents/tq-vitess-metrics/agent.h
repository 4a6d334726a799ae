// The program entry of tq-vitess-metrics: its identity and three options, the
// start-up in its fixed order, the long-running tasks and the queues that join
// them, and the shutdown function the signal handler runs.
//
// Built so far: server metrics end to end (debug-variables poller, aggregator
// sender), check-ins, feature states, events, host variables, API-traffic and
// missed-tick metrics, cluster and role registration, the query log of
// off-host mode with its query metrics, samples, digests and query tags, the
// sample link of on-host mode, the explain plans of its samples, and the
// sample uploader.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "agents/common/links.h"
#include "agents/queries/digest_queue.h"
#include "agents/signals/signals.h"
#include "api-client/records.h"
#include "base/chan.h"
#include "config/config.h"
#include "config/value.h"
#include "core/telemetry/telemetry.h"

namespace tq::vitess {

inline constexpr char kAgentName[] = "tq-vitess-metrics";
inline constexpr char kAgentVersion[] = "1.9.155";

// The options of this agent.
struct AgentOptions {
  std::string bindingHttp;
  bool enableExplains = true;
  config::StringChoose enableOffhost{{{"false", 0}, {"query-log", 1}}, "false"};
  std::string serverUtcOffset;  // empty: learned from the query log
};

// The queues and signals of the agent, created before anything else.
struct Queues {
  std::shared_ptr<telemetry::Queue> telemetry = std::make_shared<telemetry::Queue>(telemetry::kQueueCapacity);
  std::shared_ptr<Chan<std::shared_ptr<api_client::QuerySample>>> samples =
      MakeChan<std::shared_ptr<api_client::QuerySample>>(256);
  std::shared_ptr<Chan<api_client::Event>> events = MakeChan<api_client::Event>(40);
  // Each holds one token at creation; the agent takes it when it starts the
  // task that signals the end of that stage.
  std::shared_ptr<Chan<int>> aggregatorExit = MakeChan<int>(1);
  std::shared_ptr<Chan<int>> samplesDone = MakeChan<int>(1);
  std::shared_ptr<Signal> quit = MakeSignal();
  std::shared_ptr<Signal> connectReturned = MakeSignal();
  // The process-wide digest queue, once start-up has made it; the shutdown
  // function may look before that.
  std::atomic<std::shared_ptr<queries::DigestQueue>> digests;
  // The stop handles of the sample link (on-host mode), once it runs.
  std::atomic<std::shared_ptr<common::LinkChannels>> sampleLink;

  Queues() {
    (void)aggregatorExit->TrySend(1);
    (void)samplesDone->TrySend(1);
  }
};

// Puts the program identity into `cfg` and registers the agent's options.
void configInit(config::Config& cfg, AgentOptions& opts);

// The shutdown function over the agent's queues: stops the ticker, closes
// the inputs in order and waits for each stage, naming it in `progress`.
signals::ShutdownFunc makeShutdown(std::shared_ptr<Queues> q);

// The whole program; does not return.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace tq::vitess
