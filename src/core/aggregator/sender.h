// The sender loops: drain the telemetry queue into the aggregator as UDP
// datagrams until the queue is closed.
//
// `SendToAggregator` (text form) sends each sample at once, lines joined by
// '\n' into datagrams of about 508 bytes. `SendGobsToAggregator` (binary form,
// the default) paces the samples of the current second over its first 725 ms
// (see pacer.h). Both add the self-metric "agents.<agent>.metrics_sent.count"
// to every sample with points, count what they send, log a statistics line
// every ten minutes and on exit, close the client on every way out and, when
// `done` is given and the queue was closed and drained, put 1 into it as
// their very last step (without waiting: a token already there stays the
// only one). A loop that fails part-way puts nothing.
//
// A client that cannot be created is fatal: the logger's fatal line "unable
// to create client for <uri>:<error>" ends the process (without a logger the
// unexpected failure "unable to create client" is raised). Write failures are
// only counted. Each loop runs in the calling task, which owns the client, the
// buffer and the counters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/random.h"
#include "core/aggregator/client.h"
#include "core/telemetry/telemetry.h"
#include "log/log.h"

namespace tq::aggregator {

struct SenderOptions {
  // Where in its second a sample arrives decides the pacing, and the pacing
  // and statistics timers run on it; tests move it.
  const Clock* clock = nullptr;  // nullptr: the real clock
  Duration stats_interval = std::chrono::minutes(10);
  // Draws the initial pacing delay in [0, 29 ms); nullptr: a generator seeded
  // with the current time in nanoseconds.
  Random* rng = nullptr;
};

void SendToAggregator(telemetry::Queue* samples, Chan<int>* done, std::string_view uri, std::string_view agentName,
                      const log::Logger* logger, const SenderOptions& options = {});
void SendGobsToAggregator(telemetry::Queue* samples, Chan<int>* done, std::string_view uri, std::string_view agentName,
                          const log::Logger* logger, const SenderOptions& options = {});

// The traffic since the last statistics line.
struct Counters {
  int64_t cntMetrics = 0;      // observations encoded and handed to a write
  int64_t cntBytes = 0;        // bytes handed to writes
  int64_t cntWrites = 0;       // writes attempted
  int64_t cntWriteErrors = 0;  // writes that failed or sent fewer bytes
  Error lastError;

  // "<head>: cntMetrics=...  cntBytes=...  cntWrites=...  cntWriteErrors=... (last error: ...)"
  std::string Line(std::string_view head) const;
  void Reset() { *this = Counters(); }
};

// The name of the self-metric for `agentName`; empty for an empty name.
std::string SelfMetricName(std::string_view agentName);

// Adds the self-metric (the number of points before it) to a sample that has
// points, when `name` is not empty.
void AddSelfMetric(telemetry::Sample& s, const std::string& name);

// Turns every point of `s` into an observation in the leading elements of
// `store` and returns them. `store` only grows: its elements and their name
// buffers are reused, so a steady stream of samples allocates nothing.
std::span<const telemetry::Observation> Flatten(const telemetry::Sample& s, std::vector<telemetry::Observation>& store);

// One sample in the binary form, split into as many datagrams as it needs.
// Owns the reused buffers; the counters are the loop's.
class BinarySampleWriter {
 public:
  BinarySampleWriter(Client* client, Counters* counters) : client_(client), counters_(counters) {
    buf_.reserve(kMaxDatagramReserve);
  }
  void Send(const telemetry::Sample& s);

 private:
  static constexpr size_t kMaxDatagramReserve = 512;
  Client* client_;
  Counters* counters_;
  std::vector<telemetry::Observation> obs_;
  std::string buf_;
};

// One sample in the text form.
class TextSampleWriter {
 public:
  TextSampleWriter(Client* client, Counters* counters) : client_(client), counters_(counters) {
    buf_.reserve(kBufferSize);
  }
  void Send(const telemetry::Sample& s);

 private:
  static constexpr size_t kBufferSize = 1016;
  void write();
  Client* client_;
  Counters* counters_;
  std::vector<telemetry::Observation> obs_;
  std::string buf_;
};

}  // namespace tq::aggregator
