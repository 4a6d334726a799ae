/*
 * Runs each reporter on a thread of its own and feeds it ticks by hand, so that the tests decide
 * when a sample is made. Sending a tick and then waiting for its sample keeps test and reporter in
 * step: the counters are read at a known point between the test's own actions. Samples are
 * compared as whole maps, so an unexpected metric fails a test just as a missing one does. The
 * last test leaves the ticks to the real timer.
 */
#include "agents/sys/sys.h"

#include <gtest/gtest.h>

#include <thread>

#include "api-client/testing/backend.h"

namespace tq::sys {
namespace {

using telemetry::Sample;

std::map<std::string, std::pair<double, char>> Points(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, p] : s.Points) out[name] = {p.Value, static_cast<char>(p.Type)};
  return out;
}

TEST(GetApiTrafficTest, TotalsPerKeyAndGrowthOnlyWhenItGrew) {
  api_client::testing::Backend backend;
  api_client::SetBaseURL(backend.url());
  std::unique_ptr<api_client::Client> client = api_client::NewClient("tok");
  checkin::Registry checkins;
  checkin::State cs = checkins.StartWithTimeout("GetApiTraffic", Duration::zero());
  auto samples = std::make_shared<telemetry::Queue>(10);
  auto ticks = std::make_shared<polytick::TickChan>(0);
  std::thread task([&] { GetApiTraffic(samples.get(), 42, "tq-vitess-metrics", ticks.get(), cs); });

  // Returns after the sample for this tick has arrived, so requests made afterwards belong to the
  // next one.
  const auto tick = [&](int64_t t) {
    ticks->Send(FromUnix(1700000000 + t));
    std::optional<Sample> s = samples->Recv();
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp.Unix(), 1700000000 + t);
    return Points(*s);
  };
  using P = std::map<std::string, std::pair<double, char>>;
  // Before any request the two totals are sent as 0, while growth and per-resource entries are
  // absent.
  EXPECT_EQ(tick(0), (P{{"agents.tq_vitess_metrics.api.total.req_count", {0, 'd'}},
                        {"agents.tq_vitess_metrics.api.total.bytes_sent", {0, 'd'}}}));

  ASSERT_FALSE(client->Hosts.ReportVariables(42, {{"version", "v19"}}).error);
  ASSERT_FALSE(client->Hosts.ReportVariables(42, {{"version", "v20"}}).error);
  api_client::Event e;
  ASSERT_FALSE(client->Events.Create(e).error);
  const api_client::Stats st = api_client::GetStats();
  // Two host reports and one event make three requests.
  ASSERT_EQ(st.requests, 3u);
  const double hosts = static_cast<double>(st.bytes_by_resource.at("hosts"));
  const double events = static_cast<double>(st.bytes_by_resource.at("events"));
  const double bytes = static_cast<double>(st.bytes);
  // The previous sample had zero totals, so growth equals the totals here.
  EXPECT_EQ(tick(1), (P{{"agents.tq_vitess_metrics.api.total.req_count", {3, 'd'}},
                        {"agents.tq_vitess_metrics.api.total.bytes_sent", {bytes, 'd'}},
                        {"agents.all.api.total.req_count", {3, 'c'}},
                        {"agents.all.api.total.bytes_sent", {bytes, 'c'}},
                        {"agents.tq_vitess_metrics.api.hosts.bytes_sent", {hosts, 'd'}},
                        {"agents.tq_vitess_metrics.api.events.bytes_sent", {events, 'd'}}}));
  // No request since the last tick: the two totals and the entries for hosts and events remain,
  // which makes four.
  const P quiet = tick(2);
  EXPECT_EQ(quiet.count("agents.all.api.total.req_count"), 0u);
  EXPECT_EQ(quiet.count("agents.all.api.total.bytes_sent"), 0u);
  EXPECT_EQ(quiet.size(), 4u);
  // Ok follows the Send, so the one for the last tick may still be on its way; those for earlier
  // ticks have already run, because the loop had to come back for this tick.
  EXPECT_EQ(cs.Get(), "OK");
  ticks->Close();
  task.join();
}

TEST(GetMissedMultiticksTest, PerSubscriberLevelsWhenTheTotalChangesAndTheSum) {
  std::shared_ptr<polytick::ManualTicker> ticker = polytick::NewManual();
  std::shared_ptr<polytick::Subscriber> slow = ticker->Subscribe("getDebugVars");
  std::shared_ptr<polytick::Subscriber> named = ticker->Subscribe("ticker");  // clashes with the total's entry
  std::shared_ptr<polytick::Subscriber> blank = ticker->Subscribe("--");      // scrubs to nothing
  for (auto& s : {slow, named, blank}) s->C();
  auto samples = std::make_shared<telemetry::Queue>(10);
  auto seconds = std::make_shared<polytick::TickChan>(0);
  std::thread task([&] { GetMissedMultiticks(samples.get(), 42, "tq-vitess-metrics", {ticker}, seconds.get()); });
  using P = std::map<std::string, std::pair<double, char>>;
  const auto second = [&](int64_t t) {
    seconds->Send(FromUnix(1700000000 + t));
    std::optional<Sample> s = samples->Recv();
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp.Unix(), 1700000000 + t);
    return Points(*s);
  };
  EXPECT_EQ(second(0), (P{{"agents.tq_vitess_metrics.dropped_ticks", {0, 'c'}}}));
  for (int i = 0; i < 3; ++i) ticker->Tick(FromUnix(1700000000 + i));  // nobody reads: 2 dropped each
  // Three subscribers with 2 drops each give the sum of 6. The two with unusable names count in it
  // but get no gauge of their own.
  EXPECT_EQ(second(1), (P{{"agents.tq_vitess_metrics.dropped_ticks", {6, 'c'}},
                          {"agents.tq_vitess_metrics.getdebugvars.dropped_ticks", {2, 'g'}}}));
  // The total is still 6, so the gauge is left out while the sum is sent again.
  EXPECT_EQ(second(2), (P{{"agents.tq_vitess_metrics.dropped_ticks", {6, 'c'}}}));
  ticker->Stop();
  seconds->Send(FromUnix(1700000003));  // the last ticker has stopped: no sample, the task ends
  task.join();
  EXPECT_EQ(samples->Len(), 0u);
}

TEST(GetMissedMultiticksTest, RunsOnItsOwnOneSecondTimer) {
  std::shared_ptr<polytick::ManualTicker> ticker = polytick::NewManual();
  auto samples = std::make_shared<telemetry::Queue>(10);
  std::thread task([&] { GetMissedMultiticks(samples.get(), 42, "a", {ticker}, nullptr); });
  Sample s;
  // The first firing is due after one second; the longer limit allows for a slow machine.
  ASSERT_EQ(samples->RecvUntil(&s, After(std::chrono::seconds(10))), ChanStatus::kOk);
  EXPECT_TRUE(s.Has("agents.a.dropped_ticks"));
  // The loop notices the stop at its next firing, so the join can take about a second.
  ticker->Stop();
  task.join();
}

}  // namespace
}  // namespace tq::sys
