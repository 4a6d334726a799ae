// The agent binary end to end in off-host mode: query metrics from the
// server's query log, and a stop while the log streams at full speed.
#include <set>

#include "agents/tq-vitess-metrics/querylog.h"
#include "base/gofmt.h"
#include "base/clock.h"
#include "tests/e2e/agent_fixture.h"

namespace tq::e2e {
namespace {

// The metric name prefixes of the statements the simulator writes first, as
// the agent's own decoder identifies them.
std::set<std::string> QueryPrefixes(const vtsim::Simulator& sim, bool vttablet) {
  vitess::Dispatcher decode(vttablet);
  std::set<std::string> out;
  for (uint64_t n = 0; n < 500; ++n) {
    if (auto e = decode.Decode(sim.QueryLogLine(n, RealClock().Now()))) out.insert(Sprintf("host.queries.q.%016x.", e->QueryID()));
  }
  return out;
}

// Both server kinds: the statements of the log reach the aggregator as
// per-query metrics under their identifiers, with the totals beside them.
TEST_F(AgentTest, QueryMetricsFlowFromTheQueryLogOfEitherKind) {
  for (const char* kind : {"vtgate", "vttablet"}) {
    SCOPED_TRACE(kind);
    const bool vttablet = std::string(kind) == "vttablet";
    StartSimulator(kind, 200);
    listener_ = Listener::Open();
    const std::set<std::string> known = QueryPrefixes(*sim_, vttablet);
    ASSERT_GT(known.size(), 20u);
    std::unique_ptr<ChildProcess> p =
        Start(Args({"--enable-offhost=query-log", vttablet ? "--aggr-bin-proto=true" : "--aggr-bin-proto=false"}));
    ASSERT_TRUE(WaitForLog(*p, "offhost=query-log (true)")) << p->Err();
    const auto [name, value] = WaitForMetric(
        [&](const std::string& n) {
          return n.ends_with(".tput") && n.starts_with("host.queries.q.") && known.contains(n.substr(0, 32));
        },
        vttablet, 1);
    EXPECT_NE(name, "") << "no per-query throughput of a known statement\n" << p->Err();
    EXPECT_NE(WaitForMetric("host.totals.queries.tput", vttablet, 1), "") << p->Err();
    EXPECT_NE(WaitForMetric("host.totals.queries.p99_latency_us", vttablet, 1), "") << p->Err();
    Terminate(*p);
    for (const char* quiet : {"ts decreased", "unable to decode", "ignoring unknown action", "PANIC"}) {
      EXPECT_EQ(p->Err().find(quiet), std::string::npos) << quiet << "\n" << p->Err();
    }
    sim_->Stop();
    sim_.reset();
  }
}

// The log streaming as fast as the agent reads it: the agent keeps counting
// thousands of statements a second and still stops cleanly within the bound.
TEST_F(AgentTest, AStopUnderFullLoadIsClean) {
  StartSimulator("vtgate", 0);
  std::unique_ptr<ChildProcess> p = Start(Args({"--enable-offhost=query-log", "--aggr-bin-proto=true"}));
  EXPECT_NE(WaitForMetric("host.totals.queries.tput", true, 2000), "") << p->Err();
  Terminate(*p);
  EXPECT_GT(sim_->QueryLogLinesSent(), 2000u);
  // The stream cut by the stop is no failure.
  EXPECT_EQ(p->Err().find("startMonitoringQuerylog failed"), std::string::npos) << p->Err();
}

}  // namespace
}  // namespace tq::e2e
