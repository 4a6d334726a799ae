#include "agents/tq-vitess-metrics/querystats.h"

#include "agents/common/current_error.h"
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

void sampleMetricsVT(query::EventQueue& events, const QueryStats& stats, checkin::State& checkin) {
  const Clock& clock = stats.clock != nullptr ? *stats.clock : RealClock();
  // The metrics task: hand-over queues, so that it sees ticks and events in
  // the order they are handed on.
  query::EventQueue toMetrics(0);
  Chan<Time> eventClock(0);
  auto metricsDone = MakeSignal();
  Go("SampleMetrics", [&] {
    checkin::State cs = checkin::StartWithTimeout("SampleMetrics", 0s);
    Chan<Time> minutes(1);
    auto stopTimer = MakeSignal();
    auto timerDone = MakeSignal();
    Go("SampleMetrics.min", [&clock, &minutes, stopTimer, timerDone] {
      MinuteTimer(clock, minutes, *stopTimer);
      timerDone->Close();
    });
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
    } end{cs, *stopTimer, *timerDone, *metricsDone};
    dbagent::SampleMetrics(&toMetrics, stats.telemetry, &eventClock, &minutes, nullptr, stats.tags, stats.client, cs,
                           stats.settings);
  });
  // The sampler, when there is one.
  std::unique_ptr<query::EventQueue> toSampler;
  auto samplerDone = MakeSignal();
  if (stats.sampler) {
    toSampler = std::make_unique<query::EventQueue>(kSamplerBatches);
    Go("SampleStats", [&] {
      stats.sampler(*toSampler);
      samplerDone->Close();
    });
  } else {
    samplerDone->Close();
  }

  common::currentError repeated("sampleMetricsVT: ", 60s, true, clock);
  int64_t last = 0;
  std::optional<SteadyTime> lastNewSecond;
  bool open = true;  // events of `last` not yet announced
  const auto announce = [&](Time t) {
    if (!eventClock.Send(t)) return false;
    checkin.Ok();
    return true;
  };
  for (;;) {
    // A quiet log: the last second's sums are written after a while anyway.
    const std::optional<SteadyTime> closeAt =
        open && last > 0 && lastNewSecond ? std::optional(*lastNewSecond + kQuietSecond) : std::nullopt;
    RecvCase<query::EventBatch> next(&events);
    TimerCase quiet = clock.Timer(closeAt);
    if (Select({&next, &quiet}) == 1) {
      announce(FromUnix(last + 1));
      last += 1;
      open = false;
      lastNewSecond = clock.Monotonic();
      continue;
    }
    if (!next.ok) break;
    query::EventBatch in = std::move(*next.value);
    query::EventBatch out;
    out.reserve(in.size());
    for (const query::EventRef& e : in) {
      const int64_t s = UnixSeconds(e->Timestamp());
      if (s < last) {
        checkin.Error("");
        repeated.Update(Errorf("ts decreased from %v to %v", last, s));
      } else if (s > last) {
        if (last > 0) {
          if (!out.empty() && !toMetrics.Send(std::move(out))) break;
          out = query::EventBatch();
          if (!announce(e->Timestamp())) break;
        }
        last = s;
        lastNewSecond = clock.Monotonic();
      }
      open = true;
      out.push_back(e);
    }
    if (!out.empty()) (void)toMetrics.Send(std::move(out));
    if (toSampler) (void)toSampler->TrySend(std::move(in));
  }
  toMetrics.Close();
  eventClock.Close();
  metricsDone->Recv();
  if (toSampler) toSampler->Close();
  samplerDone->Recv();
}

void parseQuerylogLines(bool vttablet, LineQueue& lines, polytick::Ticker& ticker, const QueryStats& stats) {
  const Clock& clock = stats.clock != nullptr ? *stats.clock : RealClock();
  query::EventQueue events(kLineQueueBatches);
  auto done = MakeSignal();
  // Never read: the subscription holds the ticker's finish back until the
  // pipeline has drained at shutdown.
  std::shared_ptr<polytick::Subscriber> sub = ticker.Subscribe("sampleMetricsVT");
  Go("sampleMetricsVT", [&, sub] {
    checkin::State cs = checkin::StartWithTimeout("sampleMetricsVT", 180s);
    features::Feature feature = stats.feature;
    if (feature) feature.MirrorCheckin(cs);
    sampleMetricsVT(events, stats, cs);
    sub->Unsubscribe();
    done->Close();
    cs.Exit();
  });
  Dispatcher dispatcher(vttablet, clock);
  while (std::optional<LineBatch> batch = lines.Recv()) {
    query::EventBatch decoded;
    decoded.reserve(batch->size());
    for (size_t i = 0; i < batch->size(); ++i) {
      if (std::shared_ptr<vitessQueryEvent> e = dispatcher.Decode((*batch)[i])) decoded.push_back(std::move(e));
    }
    if (!decoded.empty()) (void)events.Send(std::move(decoded));
  }
  events.Close();
  done->Recv();
}

}  // namespace tq::vitess
