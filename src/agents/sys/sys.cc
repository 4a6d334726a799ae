/*
 * Two blocking loops that turn counters into telemetry samples, each meant to run on a task of its
 * own. GetApiTraffic wakes on ticks from outside, while GetMissedMultiticks uses SecondTimer, so
 * it still reports when the tickers lag. Each keeps the counters it last saw in local variables
 * and compares the new reading with them, so nothing is shared between the loops. A refused Send
 * on the queue ends either loop.
 */
#include "agents/sys/sys.h"

#include <thread>

#include "base/clock.h"

namespace tq::sys {

namespace {

using telemetry::Specimen;

void Put(telemetry::Sample& s, std::string name, double value, uint8_t kind) {
  s.Put(Specimen{std::move(name), value, kind});
}

}  // namespace

void GetApiTraffic(telemetry::Queue* samples, uint64_t hostId, std::string_view agentName, polytick::TickChan* ticks,
                   checkin::State& checkin, const std::function<api_client::Stats()>& stats) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".api.";
  // The growth counts are measured against this, so the first sample with traffic reports what was
  // counted before the loop began as well.
  api_client::Stats previous;
  while (std::optional<Time> tick = ticks->Recv()) {
    const api_client::Stats now = stats ? stats() : api_client::GetStats();
    telemetry::Sample s{hostId, ts::FromTime(*tick), {}};
    Put(s, prefix + "total.req_count", static_cast<double>(now.requests), telemetry::kDerive);
    Put(s, prefix + "total.bytes_sent", static_cast<double>(now.bytes), telemetry::kDerive);
    // Comparing first keeps the difference positive: going from 500 to 800 bytes reports 300, and
    // an unchanged or smaller total reports nothing.
    if (now.bytes > previous.bytes) {
      Put(s, "agents.all.api.total.bytes_sent", static_cast<double>(now.bytes - previous.bytes), telemetry::kCount);
    }
    if (now.requests > previous.requests) {
      Put(s, "agents.all.api.total.req_count", static_cast<double>(now.requests - previous.requests),
          telemetry::kCount);
    }
    for (const auto& [key, bytes] : now.bytes_by_resource) {
      const std::string k = telemetry::ScrubMetricNameComponent(key);
      if (k.empty()) continue;  // "_" (no path segment) would make an empty name component
      Put(s, prefix + k + ".bytes_sent", static_cast<double>(bytes), telemetry::kDerive);
    }
    previous = now;
    if (!samples->Send(std::move(s))) return;  // the queue is closed: shutting down
    // Reached once the sample is on the queue, so a loop stuck waiting for room does not report
    // itself as healthy.
    checkin.Ok();
  }
}

namespace {

// Fires once a second from the start; the time of each firing.
class SecondTimer {
 public:
  explicit SecondTimer(polytick::TickChan* replacement) : ch_(replacement), next_(SteadyClock::now()) {}
  std::optional<Time> Next() {
    if (ch_ != nullptr) return ch_->Recv();
    // The deadline advances from the previous deadline, not from the time of waking, so delays do
    // not add up; after a long stall, overdue firings follow at once until the schedule is caught
    // up.
    next_ += std::chrono::seconds(1);
    std::this_thread::sleep_until(next_);
    return RealClock().Now();
  }

 private:
  polytick::TickChan* ch_;
  SteadyTime next_;
};

}  // namespace

void GetMissedMultiticks(telemetry::Queue* samples, uint64_t hostId, std::string_view agentName,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers, polytick::TickChan* seconds) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".";
  std::vector<bool> stopped(tickers.size(), false);
  std::vector<int64_t> seen(tickers.size(), 0);
  size_t running = tickers.size();
  if (running == 0) return;
  SecondTimer timer(seconds);
  while (std::optional<Time> t = timer.Next()) {
    telemetry::Sample s{hostId, ts::FromTime(*t), {}};
    for (size_t i = 0; i < tickers.size(); ++i) {
      if (stopped[i]) continue;
      if (tickers[i]->Stopped()) {
        // The ticker's last count stays in `seen` and so in later sums. When the last ticker
        // stops, the loop returns without sending the sample it had begun.
        stopped[i] = true;
        if (--running == 0) return;
      }
      const int64_t dropped = tickers[i]->Dropped();
      // An unchanged total means no new drops, so the per-subscriber details are not fetched.
      if (dropped == seen[i]) continue;
      seen[i] = dropped;
      for (const auto& [name, count] : tickers[i]->DroppedDetails()) {
        if (name == "ticker" || count == 0) continue;
        const std::string sub = telemetry::ScrubMetricNameComponent(name);
        if (sub.empty()) continue;
        Put(s, prefix + sub + ".dropped_ticks", static_cast<double>(count), telemetry::kGauge);
      }
    }
    int64_t sum = 0;
    for (int64_t d : seen) sum += d;
    Put(s, prefix + "dropped_ticks", static_cast<double>(sum), telemetry::kCount);
    if (!samples->Send(std::move(s))) return;
  }
}

}  // namespace tq::sys
