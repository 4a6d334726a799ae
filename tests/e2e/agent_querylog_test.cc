// The agent binary end to end in off-host mode: query metrics from the
// server's query log, and a stop while the log streams at full speed.
#include <csignal>
#include <map>
#include <set>

#include "agents/tq-vitess-metrics/querylog.h"
#include "base/clock.h"
#include "base/gofmt.h"
#include "base/json_writer.h"
#include "tests/e2e/agent_fixture.h"

namespace tq::e2e {
namespace {

// The metric name prefixes of the statements the simulator writes first, as
// the agent's own decoder identifies them.
std::set<std::string> QueryPrefixes(const vtsim::Simulator& sim, bool vttablet) {
  vitess::Dispatcher decode(vttablet);
  std::set<std::string> out;
  for (uint64_t n = 0; n < 500; ++n) {
    if (auto e = decode.Decode(sim.QueryLogLine(n, RealClock().Now())))
      out.insert(Sprintf("host.queries.q.%016x.", e->QueryID()));
  }
  return out;
}

// Both server kinds of Vitess 10 and 22: the statements of the log reach the
// aggregator as per-query metrics under the same identifiers whatever the
// release wrote, with the totals beside them, and no line goes unread.
TEST_F(AgentTest, QueryMetricsFlowFromTheQueryLogOfEitherKindAndRelease) {
  std::map<std::string, std::set<std::string>> knownByKind;
  for (const int release : {10, 22}) {
    for (const char* kind : {"vtgate", "vttablet"}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(release));
      const bool vttablet = std::string(kind) == "vttablet";
      StartSimulator(kind, 200, "", release);
      listener_ = Listener::Open();
      const std::set<std::string> known = QueryPrefixes(*sim_, vttablet);
      ASSERT_GT(known.size(), 20u);
      if (release == 10) knownByKind[kind] = known;
      EXPECT_EQ(known, knownByKind[kind]) << "the same statements, other identifiers";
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
      EXPECT_NE(p->Err().find(release == 22 ? "Vitess release 22.0.1" : "Vitess release 10 or later (not published)"),
                std::string::npos)
          << p->Err();
      for (const char* quiet :
           {"ts decreased", "unable to decode", "ignoring unknown action", "no known Vitess release", "PANIC"}) {
        EXPECT_EQ(p->Err().find(quiet), std::string::npos) << quiet << "\n" << p->Err();
      }
      sim_->Stop();
      sim_.reset();
    }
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

// A paced log, each record its own chunk and write as a server sends it:
// every line the server sent is in the per-second totals, none lost to keep
// up, and the last second of a log that falls quiet is written too.
TEST_F(AgentTest, EveryServedLineIsInThePerSecondTotals) {
  vtsim::Options o;
  o.querylog_per_second = 2000;
  o.querylog_lines = 7000;
  o.querylog_silent = true;  // the stream stays open after its lines
  StartSimulator(o);
  std::unique_ptr<ChildProcess> p = Start(Args({"--enable-offhost=query-log", "--aggr-bin-proto=true"}));
  const double counted = SumMetric("host.totals.queries.tput", 7000);
  EXPECT_EQ(sim_->QueryLogLinesSent(), 7000u);
  EXPECT_EQ(counted, 7000) << "lines the server dropped: " << sim_->QueryLogLinesDropped() << "\n" << p->Err();
  Terminate(*p);
}

// A server whose clock runs in another zone than the agent's, whose lines
// around a second's boundary come in either order, and whose OLAP sessions
// log StreamExecute lines: the per-second metrics carry the right seconds,
// every line is read without a word, and the agent's own loss counters and
// the server's drop counter go out every second.
TEST_F(AgentTest, QueryMetricsStayTrueOnAServerOfAnotherZone) {
  vtsim::Options o;
  o.querylog_per_second = 1000;
  o.utc_offset = std::chrono::hours(5) + std::chrono::minutes(30);
  StartSimulator(o);
  std::unique_ptr<ChildProcess> p =
      Start(Args({"--enable-offhost=query-log", "--aggr-bin-proto=true"}), {"TZ=America/New_York"});
  // The seconds of the totals are this machine's seconds, not 5.5 hours off.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  std::optional<int64_t> skew;
  std::set<std::string> seen;
  while (std::chrono::steady_clock::now() < deadline && (!skew || seen.size() < 3)) {
    std::optional<std::string> d = listener_->Next(std::chrono::seconds(1));
    if (!d || d->empty()) continue;
    Result<aggregator::testing::Datagram> got = aggregator::testing::DecodeBinary(*d);
    if (!got.ok() || got->host != 42) continue;
    for (const auto& r : got->records) {
      if (r.name == "host.totals.queries.tput") skew = static_cast<int64_t>(got->ts) - UnixSeconds(RealClock().Now());
      if (r.name.starts_with("agents.tq_vitess_metrics.querylog.lost.") ||
          r.name == "host.status.querylog_dropped.tput") {
        seen.insert(r.name.substr(0, r.name.find(".tput")));
      }
    }
  }
  ASSERT_TRUE(skew) << p->Err();
  EXPECT_LE(std::abs(*skew), 5) << p->Err();
  EXPECT_GE(seen.size(), 3u);  // the loss reasons and the server's drops
  Terminate(*p);
  EXPECT_NE(p->Err().find("query log: the server's clock reads UTC+05:30"), std::string::npos) << p->Err();
  for (const char* quiet : {"ts decreased", "unable to decode", "ignoring unknown action", "no known Vitess release"}) {
    EXPECT_EQ(p->Err().find(quiet), std::string::npos) << quiet << "\n" << p->Err();
  }
}

// A reader that falls behind loses lines at the server, which keeps a few
// records per reader: the agent, stopped for a while, says how many the
// server dropped.
TEST_F(AgentTest, LinesTheServerDropsForASlowReaderAreCounted) {
  StartSimulator("vtgate", 20000);
  std::unique_ptr<ChildProcess> p = Start(Args({"--enable-offhost=query-log", "--aggr-bin-proto=true"}));
  ASSERT_NE(WaitForMetric("host.totals.queries.tput", true, 1000), "") << p->Err();
  p->Kill(SIGSTOP);
  ASSERT_TRUE(tq::testing::Eventually([&] { return sim_->QueryLogLinesDropped() > 1000; }, 30s));
  p->Kill(SIGCONT);
  EXPECT_NE(WaitForMetric("host.status.querylog_dropped.tput", true, 1), "") << p->Err();
  EXPECT_TRUE(WaitForLog(*p, "query log: the server dropped ")) << p->Err();
  Terminate(*p);
}

// Digests once per query, samples whose texts carry the logged values, and
// the comment tags of the statements, all at the stand-in backend. Tags go
// out once a period of 54 to 66 s, so this test takes a minute.
TEST_F(AgentTest, DigestsSamplesAndTagsReachTheBackend) {
  StartSimulator("vtgate", 200);
  std::unique_ptr<ChildProcess> p = Start(Args({"--enable-offhost=query-log", "--enable-query-tags=true"}));
  const auto bodies = [&](const std::string& method, const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const SeenRequest& r : Seen(method, path)) {
      if (r.target.ends_with(path)) out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  };
  const auto tagged = [](const nlohmann::json& record) { return !record["tags"].is_null(); };
  ASSERT_TRUE(tq::testing::Eventually(
      [&] {
        for (const nlohmann::json& b : bodies("PUT", "/queries")) {
          if (!b.empty() && tagged(b[0])) return true;
        }
        return false;
      },
      80s))
      << p->Err();
  Terminate(*p);

  std::set<std::string> digests, tags;
  for (const nlohmann::json& b : bodies("PUT", "/queries")) {
    for (const nlohmann::json& q : b) {
      const std::string id = q["id"];
      if (tagged(q)) {
        tags.insert(id);
        EXPECT_FALSE(q["tags"].empty());
      } else {
        EXPECT_TRUE(digests.insert(id).second) << "digest of " << id << " posted twice";
        EXPECT_NE(q["digest"], "");
      }
    }
  }
  EXPECT_GT(digests.size(), 20u);
  EXPECT_FALSE(tags.empty());
  for (const std::string& id : tags) EXPECT_TRUE(digests.contains(id)) << "tags of " << id << " without its digest";

  size_t samples = 0, rebuilt = 0;
  for (const nlohmann::json& b : bodies("POST", "/queries/samples")) {
    for (const nlohmann::json& s : b) {
      ++samples;
      EXPECT_TRUE(digests.contains(s["query"].get<std::string>())) << s.dump();
      EXPECT_EQ(s["host"], 42);
      Result<std::string> text = Base64Decode(s["text"].get<std::string>());
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(text->find(":vtg"), std::string::npos) << *text;  // every placeholder has its value
      if (text->find("= \"") != std::string::npos) ++rebuilt;
    }
  }
  EXPECT_GT(samples, 10u);
  EXPECT_GT(rebuilt, 0u);

  // The "Query Samples" feature follows the uploader in this mode too.
  bool samplesOk = false;
  for (const nlohmann::json& b : bodies("POST", "/features")) {
    for (const nlohmann::json& f : b) samplesOk |= f["name"] == "Query Samples" && f["state"] == "Ok";
  }
  EXPECT_TRUE(samplesOk);
}

}  // namespace
}  // namespace tq::e2e
