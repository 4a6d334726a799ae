/*
 * Two loops take samples from a queue and send them to the aggregator as datagrams, one in a text
 * form and one in a binary form. A loop creates its client, ties it to a guard that closes it on
 * exit, then waits in one Select on the queue and its timers. Samples gain a self-metric, are
 * flattened into a reused array of observations, and are encoded and written by a writer that
 * updates the loop's counters. The binary loop puts a pacer between the queue and the writer, so
 * it must flush the pacer before it logs its totals.
 */
#include "core/aggregator/sender.h"

#include <stdexcept>
#include <thread>

#include "base/gofmt.h"
#include "core/aggregator/format.h"
#include "core/aggregator/pacer.h"

namespace tq::aggregator {

std::string Counters::Line(std::string_view head) const {
  return Sprintf("%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)", head, cntMetrics,
                 cntBytes, cntWrites, cntWriteErrors, lastError);
}

// The empty result is what AddSelfMetric takes as "switched off". Scrubbing keeps an agent name to
// one component: "tq-vitess-metrics" becomes "tq_vitess_metrics".
std::string SelfMetricName(std::string_view agentName) {
  if (agentName.empty()) return "";
  return "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

void AddSelfMetric(telemetry::Sample& s, const std::string& name) {
  if (name.empty() || s.Points.empty()) return;
  // The count is read while the argument is built, before Put inserts: a sample of 3 points gets
  // the value 3 and then holds 4.
  s.Put({name, static_cast<double>(s.GetNumMetrics()), telemetry::kCount});
}

// The result points into `store`, so it holds until the next call with the same `store`.
std::span<const telemetry::Observation> Flatten(const telemetry::Sample& s,
                                                std::vector<telemetry::Observation>& store) {
  if (store.size() < s.Points.size()) store.resize(s.Points.size());
  size_t i = 0;
  for (const auto& [key, p] : s.Points) {
    telemetry::Observation& o = store[i++];
    o.Host = s.Host;
    // Assigning into the existing string keeps its capacity; a fresh string would allocate for
    // long names.
    o.Name.assign(p.Name);
    o.Value = p.Value;
    o.Type = p.Type;
    o.Timestamp = s.Timestamp;
    o.Rate = 0;
  }
  // The span covers the elements filled now. If `store` grew to 120 for an earlier sample and this
  // one has 3 points, 117 stale observations stay behind the span.
  return std::span<const telemetry::Observation>(store.data(), i);
}

void BinarySampleWriter::Send(const telemetry::Sample& s) {
  std::span<const telemetry::Observation> rest = Flatten(s, obs_);
  while (!rest.empty()) {
    const Binbuf b = encodeObservationsBinbuf(rest, buf_, kMaxDatagram);
    // Without progress `rest` would stay the same and the loop would never end, so the remainder
    // of the sample is given up.
    if (b.consumed == 0) {
      counters_->lastError = Error::New("encodeObservationsBinbuf returned 0");
      return;
    }
    // `consumed` includes observations skipped for their long names and `records` does not: 5
    // consumed with 4 records reports 1 dropped, and the others still go out.
    if (b.records < b.consumed) {
      counters_->lastError =
          Error::New(Sprintf("encodeObservationsBinbuf: dropped %d observations with names over %d bytes",
                             b.consumed - b.records, kMaxBinNameLength));
    }
    // Must precede the `continue` below, which would otherwise encode the same observations again.
    rest = rest.subspan(b.consumed);
    if (b.records == 0) continue;
    const size_t len = b.datagram.size();
    // Counted before the write, so a failed datagram still adds to metrics, bytes and writes.
    counters_->cntMetrics += static_cast<int64_t>(b.records);
    counters_->cntBytes += static_cast<int64_t>(len);
    ++counters_->cntWrites;
    Result<size_t> n = client_->Write(b.datagram);
    if (!n.ok()) {
      ++counters_->cntWriteErrors;
      counters_->lastError = n.error();
      // The datagram is not sent again; the reset applies before the next part of the sample is
      // written.
      client_->Reset();
    } else if (*n < len) {
      ++counters_->cntWriteErrors;
      counters_->lastError =
          Error::New(Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", b.records, len, *n));
      client_->Reset();
    }
  }
}

void TextSampleWriter::write() {
  const size_t len = buf_.size();
  counters_->cntBytes += static_cast<int64_t>(len);
  ++counters_->cntWrites;
  Result<size_t> n = client_->Write(buf_);
  if (!n.ok()) {
    ++counters_->cntWriteErrors;
    counters_->lastError = n.error();
  } else if (*n < len) {
    ++counters_->cntWriteErrors;
    counters_->lastError = Error::New(Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes", len, *n));
  }
  // Cleared whatever the outcome: a failed datagram is dropped, and the next line starts an empty
  // one.
  buf_.clear();
}

void TextSampleWriter::Send(const telemetry::Sample& s) {
  for (const telemetry::Observation& o : Flatten(s, obs_)) {
    encodeObservation(o, buf_);
    ++counters_->cntMetrics;
    // The size is tested after the line is added, so a datagram may exceed the limit by part of
    // its last line: 490 bytes plus a line of 48 go out as 538.
    if (buf_.size() >= kMaxDatagram) {
      write();  // the line that crossed the limit ends this datagram, without '\n'
    } else {
      buf_ += '\n';
    }
  }
  // Sends the remainder, which ends in '\n'. The buffer is empty here when the last line filled a
  // datagram or the sample had no points.
  if (!buf_.empty()) write();
}

namespace {

std::unique_ptr<Client> mustCreateClient(std::string_view uri, const log::Logger* logger) {
  Result<std::unique_ptr<Client>> c = NewClient("auto", uri);
  if (!c.ok()) {
    if (logger == nullptr) throw std::runtime_error("unable to create client");
    logger->Fatal("unable to create client for", uri, ":", c.error());
  }
  // Reached with a value: the error branch either throws or ends the process in Fatal.
  return std::move(*c);
}

// Ends a loop: closes the client on every way out, and signals `done` once
// the queue was closed and drained. A run that failed part-way leaves no
// token: the shutdown would take it for the end of the last samples, and the
// supervisor's next run would find the place taken.
struct LoopEnd {
  Client* client;
  Chan<int>* done;
  // Stays false until a loop's last statement, so an exception at any earlier point leaves no
  // token.
  bool drained = false;
  // Closing comes first, so whoever receives the token finds the client already closed.
  ~LoopEnd() {
    (void)client->Close();
    if (drained && done != nullptr) (void)done->TrySend(1);
  }
};

// A periodic deadline on `clock`; a late reader loses the missed periods
// instead of getting them in a burst.
class Period {
 public:
  Period(const Clock& clock, Duration every) : clock_(clock), every_(every), next_(clock.Monotonic() + every) {}
  TimerCase Due() const { return clock_.Timer(next_); }
  // With a period of 29 ms and a deadline at 100, a call at 110 sets 129. A call at 135 finds 129
  // past as well and sets 164.
  void Advance() {
    next_ += every_;
    const SteadyTime now = clock_.Monotonic();
    if (next_ <= now) next_ = now + every_;
  }
  // After a spell without the timer: the next instant of the same grid.
  void Resume() {
    const SteadyTime now = clock_.Monotonic();
    // With a period of 29 ms, a deadline at 100 and now at 190, 90 / 29 + 1 = 4 periods are added:
    // the next deadline is 216, on the grid 100, 129, 158, 187, 216.
    if (next_ <= now) next_ += every_ * ((now - next_) / every_ + 1);
  }

 private:
  const Clock& clock_;
  Duration every_;
  SteadyTime next_;
};

const log::Logger& loggerOr(const log::Logger* logger) {
  static const log::Logger kDefault;
  return logger != nullptr ? *logger : kDefault;
}

}  // namespace

void SendToAggregator(telemetry::Queue* samples, Chan<int>* done, std::string_view uri, std::string_view agentName,
                      const log::Logger* logger, const SenderOptions& options) {
  std::unique_ptr<Client> client = mustCreateClient(uri, logger);
  // Declared after `client`, so it is destroyed first and its raw pointer is still valid when it
  // closes.
  LoopEnd end{client.get(), done};
  if (!client->IsPacketOriented()) throw std::logic_error("plain over unix socket not yet supported");
  const log::Logger& lg = loggerOr(logger);
  const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  const std::string self = SelfMetricName(agentName);
  Counters counters;
  TextSampleWriter writer(client.get(), &counters);
  Period stats(clock, options.stats_interval);
  for (;;) {
    RecvCase<telemetry::Sample> in(samples);
    TimerCase statsDue = stats.Due();
    // Select returns the position of the case that fired: 0 is the queue, 1 the statistics timer.
    if (Select({&in, &statsDue}) == 1) {
      lg.Printf("%s", counters.Line(Sprintf("SendToAggregator(%s)", client->Addr())));
      counters.Reset();
      stats.Advance();
      continue;
    }
    // Not ok means that the queue is closed and nothing is left in it.
    if (!in.ok) break;
    telemetry::Sample& s = *in.value;
    if (s.Points.empty()) continue;
    AddSelfMetric(s, self);
    writer.Send(s);
  }
  lg.Printf("%s", counters.Line(Sprintf("SendToAggregator(%s) (exiting)", client->Addr())));
  end.drained = true;
}

void SendGobsToAggregator(telemetry::Queue* samples, Chan<int>* done, std::string_view uri, std::string_view agentName,
                          const log::Logger* logger, const SenderOptions& options) {
  std::unique_ptr<Client> client = mustCreateClient(uri, logger);
  LoopEnd end{client.get(), done};
  const log::Logger& lg = loggerOr(logger);
  const Clock& clock = options.clock != nullptr ? *options.clock : RealClock();
  const std::string self = SelfMetricName(agentName);
  Counters counters;
  BinarySampleWriter writer(client.get(), &counters);
  // The callback refers to `writer`, which is declared earlier and so outlives the pacer.
  Pacer pacer([&writer](telemetry::Sample& s) { writer.Send(s); });

  // Agents started together do not pace in step.
  std::optional<SeededRandom> seeded;
  Random* rng = options.rng;
  if (rng == nullptr) rng = &seeded.emplace(static_cast<uint64_t>(UnixNanos(clock.Now())));
  // The sleep precedes both Periods, so their first deadlines count from its end.
  clock.SleepFor(Duration(rng->Int63n(kPacingInterval.count())));

  Period pacing(clock, kPacingInterval);
  Period stats(clock, options.stats_interval);
  // The pacing timer runs only while samples wait: a tick with none waiting
  // does nothing, and an idle agent should not wake 34 times a second.
  bool pacingArmed = false;
  for (;;) {
    const bool waiting = pacer.pending() > 0;
    // Only on the change from idle to waiting: the deadline may be long past by then, and would
    // fire at once instead of on the next grid instant.
    if (waiting && !pacingArmed) pacing.Resume();
    pacingArmed = waiting;
    // The empty case keeps position 0 occupied, so the switch below has the same numbers in both
    // states.
    TimerCase paceDue = waiting ? pacing.Due() : TimerCase();
    RecvCase<telemetry::Sample> in(samples);
    TimerCase statsDue = stats.Due();
    switch (Select({&paceDue, &in, &statsDue})) {
      case 0:
        pacer.Tick(clock.Now());
        pacing.Advance();
        continue;
      case 2:
        lg.Printf("%s", counters.Line(Sprintf("sendGobsToAggregatorPacket(%s)", client->Addr())));
        counters.Reset();
        stats.Advance();
        continue;
      default:
        break;
    }
    if (!in.ok) break;
    telemetry::Sample& s = *in.value;
    AddSelfMetric(s, self);
    pacer.Arrive(std::move(s), clock.Now());
  }
  // Must run before the exit line, so that its counters include the samples still waiting, and
  // before `drained` is set.
  pacer.Flush();
  lg.Printf("%s", counters.Line(Sprintf("sendGobsToAggregatorPacket(%s) (exiting)", client->Addr())));
  end.drained = true;
}

}  // namespace tq::aggregator
