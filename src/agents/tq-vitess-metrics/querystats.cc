/*
 * Turns decoded log lines into batches of events and a clock of seconds taken from the events' own
 * timestamps. Line gathers events in pending_, and Announce sends them through HandOn before it
 * sends the new second, so the metrics task has a second's events ahead of the tick that ends it.
 * Flush ends a second that no later line has ended. Close comes last: it sends what is left,
 * closes the queues and waits for the tasks the constructor started.
 */
#include "agents/tq-vitess-metrics/querystats.h"

#include "base/gofmt.h"
#include "base/task.h"
#include "log/log.h"

namespace tq::vitess {

namespace {

using namespace std::chrono_literals;

// The metrics task's own minute timer: one tick a minute until `stop` closes.
void MinuteTimer(const Clock& clock, Chan<Time>& minutes, Signal& stop) {
  while (clock.SleepFor(60s, &stop)) (void)minutes.TrySend(clock.Now());
}

}  // namespace

QueryPipeline::QueryPipeline(bool vttablet, polytick::Ticker& ticker, const QueryStats& stats)
    : clock_(stats.clock != nullptr ? *stats.clock : RealClock()),
      losses_(stats.losses),
      dispatcher_(vttablet, clock_, stats.serverUtcOffset),
      sub_(ticker.Subscribe("sampleMetricsVT")),
      checkin_(checkin::StartWithTimeout("sampleMetricsVT", 180s)),
      repeated_("sampleMetricsVT: ", 60s, true, clock_) {
  if (features::Feature feature = stats.feature) feature.MirrorCheckin(checkin_);
  pending_.reserve(kEventBatch);
  Go("SampleMetrics", [this, stats] {
    checkin::State cs = checkin::StartWithTimeout("SampleMetrics", 0s);
    // Room for one tick: MinuteTimer discards a tick that does not fit rather than wait for the
    // metrics task.
    Chan<Time> minutes(1);
    auto stopTimer = MakeSignal();
    auto timerDone = MakeSignal();
    Go("SampleMetrics.min", [&clock = clock_, &minutes, stopTimer, timerDone] {
      MinuteTimer(clock, minutes, *stopTimer);
      timerDone->Close();
    });
    // The timer task holds a reference to `minutes` on this stack, so the destructor stops it and
    // waits for its end before that channel goes away. `done` closes last, since it releases
    // Close.
    struct End {
      checkin::State& cs;
      Signal& stop;
      Signal& timer;
      Signal& done;
      ~End() {
        stop.Close();
        timer.Recv();
        cs.Exit();
        done.Close();
      }
    } end{cs, *stopTimer, *timerDone, *metricsDone_};
    dbagent::SampleMetrics(&toMetrics_, stats.telemetry, &eventClock_, &minutes, nullptr, stats.tags, stats.client, cs,
                           stats.settings);
  });
  if (stats.sampler) {
    toSampler_ = std::make_unique<query::EventQueue>(kSamplerBatches);
    Go("SampleStats", [this, sampler = stats.sampler] {
      sampler(*toSampler_);
      samplerDone_->Close();
    });
  } else {
    // Closed at once, so that Close does not wait for a task that was never started.
    samplerDone_->Close();
  }
}

QueryPipeline::~QueryPipeline() { Close(); }

bool QueryPipeline::HandOn() {
  if (pending_.empty()) return true;
  // The sampler gets a copy because the next send moves the batch away. A refused batch is counted
  // as lost and does not change the result.
  if (toSampler_ && toSampler_->TrySend(query::EventBatch(pending_)) != ChanStatus::kOk && losses_ != nullptr) {
    losses_->Count(dbagent::Loss::kSamplerBehind, pending_.size());
  }
  const bool ok = toMetrics_.Send(std::move(pending_));
  pending_ = query::EventBatch();
  pending_.reserve(kEventBatch);
  return ok;
}

bool QueryPipeline::Announce(Time t) {
  if (!HandOn() || !eventClock_.Send(t)) return false;
  checkin_.Ok();
  return true;
}

bool QueryPipeline::Line(std::string_view line) {
  std::shared_ptr<vitessQueryEvent> e = dispatcher_.Decode(line);
  if (!e) return true;
  const int64_t s = UnixSeconds(e->Timestamp());
  if (s < last_) {
    // Records that ended around a second's boundary reach the log in either
    // order (the server stamps the end before it takes the log's lock): they
    // count in the second under way. A larger step back is the server's
    // clock going back.
    if (last_ - s > kStepBack) {
      checkin_.Error("");
      repeated_.Update(Errorf("ts decreased from %v to %v", last_, s));
    }
  } else if (s > last_) {
    // Announced before `e` joins pending_, so `e` falls in the new second: at last_ 100, a line of
    // 101 sends the events of 100, then tick 101. The very first line has nothing before it to
    // end.
    if (last_ > 0 && !Announce(e->Timestamp())) return false;
    last_ = s;
    // Set only when the second changes, so the wait in Due runs from a second's first line, not
    // its latest.
    lastNewSecond_ = clock_.Monotonic();
  }
  open_ = true;
  pending_.push_back(std::move(e));
  return pending_.size() < kEventBatch || HandOn();
}

std::optional<SteadyTime> QueryPipeline::Due() const {
  // A quiet log: the last second's sums are written after a while anyway.
  if (open_ && last_ > 0 && lastNewSecond_) return *lastNewSecond_ + kQuietSecond;
  return std::nullopt;
}

void QueryPipeline::Skipped(int64_t lines) {
  if (losses_ != nullptr) losses_->Count(dbagent::Loss::kOverlongLine, static_cast<uint64_t>(lines));
}

bool QueryPipeline::Flush() {
  if (losses_ != nullptr) {
    const int64_t undecodable = dispatcher_.Undecodable(), unknown = dispatcher_.UnknownLayout();
    // The dispatcher's counts are running totals, so only the growth since the previous Flush is
    // passed on.
    losses_->Count(dbagent::Loss::kUndecodable, static_cast<uint64_t>(undecodable - undecodable_));
    losses_->Count(dbagent::Loss::kUnknownLayout, static_cast<uint64_t>(unknown - unknownLayout_));
    undecodable_ = undecodable;
    unknownLayout_ = unknown;
  }
  const std::optional<SteadyTime> due = Due();
  if (!due || clock_.Monotonic() < *due) return true;
  // With last_ at 100, this announces 101. A later line of 101 then equals last_ and causes no
  // second tick, but sets open_ again; until a line does, Due returns nothing.
  last_ += 1;
  open_ = false;
  lastNewSecond_ = clock_.Monotonic();
  return Announce(FromUnix(last_));
}

void QueryPipeline::Close() {
  if (closed_) return;
  closed_ = true;
  // The second under way is written too: its sums are as real as the rest.
  if (open_ && last_ > 0) {
    (void)Announce(FromUnix(last_ + 1));
  } else {
    (void)HandOn();
  }
  // The queues close after the final sends and before the waits, because the sampler runs until
  // its queue closes.
  toMetrics_.Close();
  eventClock_.Close();
  metricsDone_->Recv();
  if (toSampler_) toSampler_->Close();
  samplerDone_->Recv();
  sub_->Unsubscribe();
  checkin_.Exit();
}

}  // namespace tq::vitess
