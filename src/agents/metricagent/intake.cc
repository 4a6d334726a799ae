/*
 * Moves query samples from one connection to the sample queue in a single loop: decode, filter,
 * callback, queue, with the outcome recorded as a check-in. A read error, which includes the end
 * of the connection, or a closed queue ends the loop. Without blocking, a full queue costs the
 * sample but not the connection, and the log marks just the start and the end of such a run of
 * losses.
 */
#include "agents/metricagent/intake.h"

#include <cmath>

#include "agents/checkin/checkin.h"
#include "agents/metricagent/options.h"
#include "core/gob/query_sample.h"
#include "log/log.h"

namespace tq::metricagent {

namespace {

// Records the intake's end on every way out.
struct Exited {
  ~Exited() { checkin::Update(kIntakeCheckin, "Exited", ""); }
};

}  // namespace

void CollectQuerySamples(gob::Source& conn, SampleQueue& samples, bool blocking, const SampleCallback& callback) {
  checkin::Update(kIntakeCheckin, "Started", "");
  // Lives until the function returns, so "Exited" is recorded after the "Error" of a failed read.
  Exited exited;
  gob::QuerySampleDecoder decoder(conn);
  int64_t discarded = 0;   // since the last queued sample
  int64_t badLatency = 0;  // on this connection
  for (;;) {
    Result<api_client::QuerySample> record = decoder.Next();
    if (!record.ok()) {
      checkin::Update(kIntakeCheckin, "Error", "");
      log::Warnln("error reading sample:", record.error());
      return;
    }
    // Tested after decoding: the record must be consumed to reach the next one, and a change of
    // the option takes effect mid-connection.
    if (Opts().disable_sampling) {
      checkin::Update(kIntakeCheckin, "OK", "");
      continue;
    }
    if (!std::isfinite(record->Latency)) {
      if (badLatency++ == 0) {
        log::Warnf("collectQuerySamples: dropping samples whose latency is not a number (query %016x)", record->Query);
      }
      continue;
    }
    auto sample = std::make_shared<api_client::QuerySample>(std::move(*record));
    if (callback) callback(sample);
    if (blocking) {
      if (!samples.Send(std::move(sample))) return;  // the agent is stopping
      checkin::Update(kIntakeCheckin, "OK", "");
      continue;
    }
    const ChanStatus st = samples.TrySend(std::move(sample));
    if (st == ChanStatus::kClosed) return;
    if (st == ChanStatus::kOk) {
      checkin::Update(kIntakeCheckin, "OK", "");
      if (discarded > 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
      continue;
    }
    checkin::Update(kIntakeCheckin, "Error", "");
    if (discarded++ == 0) log::Warnln("collectQuerySamples: cannot queue sample");
  }
}

}  // namespace tq::metricagent
