#include "agents/dbagent/tags.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "core/ts/ts.h"
#include "log/testing/log_capture.h"

namespace tq::dbagent {
namespace {

using api_client::testing::Backend;
using api_client::testing::SeenRequest;
using log::testing::LogCapture;
using std::chrono::seconds;
using tq::testing::Eventually;

constexpr int64_t kStart = 1'700'000'000;
constexpr char kPrefix[] = "agents.tq_vitess_metrics.querytag.";

// Metric suffix (after kPrefix) -> value.
using Points = std::map<std::string, double>;
// Query identifier -> key -> values.
using Batch = std::map<uint64_t, std::map<std::string, std::vector<std::string>>>;

// A random source that always draws the same number: r = value / 2^64.
class FixedRandom : public Random {
 public:
  explicit FixedRandom(uint64_t value) : value_(value) {}
  uint64_t Uint64() override { return value_; }

 private:
  uint64_t value_;
};
constexpr uint64_t kHalf = uint64_t{1} << 63;  // r = 0.5: periods of exactly 60 s

class Recorder : public ResultReporter {
 public:
  void Report(const std::vector<api_client::Query>& records) override {
    Batch b;
    for (const api_client::Query& q : records) {
      EXPECT_TRUE(b.emplace(q.Id, q.Tags).second) << "two records for query " << q.Id;
    }
    std::lock_guard<std::mutex> lock(mu_);
    batches_.push_back(std::move(b));
  }
  std::vector<Batch> batches() const {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Batch> batches_;
};

// One processor on its own thread, driven by a fake clock and hand-over ticks.
class Harness {
 public:
  explicit Harness(TagSettings settings, api_client::Client* client = nullptr, uint64_t random = kHalf)
      : random_(random), settings_(std::move(settings)) {
    settings_.clock = &clock;
    settings_.random = &random_;
    settings_.host = 42;
    task_ = std::thread(
        [this, client] { ProcessTags(&tags, &ticks, client, &reporter, "tq-vitess-metrics", &samples, settings_); });
    // The first send period starts when the processor does: only then may
    // the test move the clock.
    EXPECT_TRUE(tq::testing::AwaitParked(ticks));
  }
  ~Harness() { Stop(); }

  // Ends the processor the way the shutdown does (the ticks close) and waits
  // until it has returned.
  void Stop() {
    ticks.Close();
    if (task_.joinable()) task_.join();
  }

  void Tag(uint64_t query, const std::string& key, const std::string& value) {
    ASSERT_EQ(tags.TrySend(TagBatch{QueryTag{query, key, value}}), ChanStatus::kOk);
  }

  // Hands a tick at the clock's time over once every queued tag was taken
  // (so the processor has them all before the tick), and returns the sample
  // that tick wrote.
  Points Tick() {
    EXPECT_TRUE(Eventually([&] { return tags.Len() == 0; }));
    const Time t = clock.Now();
    EXPECT_TRUE(ticks.Send(t));
    telemetry::Sample s;
    if (samples.RecvUntil(&s, After(seconds(20))) != ChanStatus::kOk) {
      ADD_FAILURE() << "no sample for the tick";
      return {};
    }
    EXPECT_EQ(s.Host, 42u);
    EXPECT_EQ(s.Timestamp, ts::FromTime(t));
    Points out;
    for (const auto& [name, sp] : s.Points) {
      EXPECT_TRUE(name.starts_with(kPrefix)) << name;
      EXPECT_EQ(sp.Type, telemetry::kGauge) << name;
      out[name.substr(sizeof(kPrefix) - 1)] = sp.Value;
    }
    return out;
  }

  FakeClock clock{FromUnix(kStart)};
  TagQueue tags{4096};  // batches of one tag each here
  Chan<Time> ticks{0};
  telemetry::Queue samples{telemetry::kQueueCapacity};
  Recorder reporter;

 private:
  FixedRandom random_;
  TagSettings settings_;
  std::thread task_;
};

// Whether a line at `level` ("WARN", "DEBUG") holds `text`.
bool Logged(const LogCapture& logs, std::string_view level, std::string_view text) {
  for (const std::string& line : logs.Grep(text)) {
    if (line.find("[" + std::string(level) + "]") != std::string::npos) return true;
  }
  return false;
}

TagSettings Lists(std::vector<std::string> allow, std::vector<std::string> deny) {
  TagSettings s;
  s.lists.allow = {allow.begin(), allow.end()};
  s.lists.deny = {deny.begin(), deny.end()};
  return s;
}

// A test's own backend, and a client that calls it with a cancel signal.
struct Api {
  Api() {
    api_client::SetBaseURL(backend.url());
    client->SetCancel(cancel);
  }
  Backend backend;
  std::unique_ptr<api_client::Client> client = api_client::NewClient("tok");
  std::shared_ptr<Signal> cancel = MakeSignal();
};

TEST(ProcessTags, RepeatsAndBlockedKeysAreNotSent) {
  struct Case {
    const char* name;
    std::vector<std::string> allow, deny;
    std::vector<QueryTag> in;
    Batch sent;
    Points points;
  };
  const Case cases[] = {
      {"a repeat is definitely seen",
       {},
       {"uuid"},
       {{1, "app", "web"}, {1, "app", "web"}, {1, "app", "api"}, {2, "app", "web"}, {1, "db", "shop"}},
       {{1, {{"app", {"web", "api"}}, {"db", {"shop"}}}}, {2, {{"app", {"web"}}}}},
       {{"sketch.definitely_seen.tput", 1}, {"sketch.never_seen.tput", 4}, {"new.tput", 4}}},
      {"an allow list blocks every other key, the deny list is not consulted",
       {"app", "uuid"},
       {"uuid"},
       {{1, "db", "shop"}, {1, "user", "bob"}, {1, "origin", "cron"}, {1, "app", "web"}, {1, "uuid", "u1"}},
       {{1, {{"app", {"web"}}, {"uuid", {"u1"}}}}},
       {{"sketch.never_seen.tput", 2}, {"new.tput", 2}}},
      {"without an allow list the deny list blocks",
       {},
       {"uuid", "user"},
       {{1, "user", "bob"}, {1, "uuid", "u1"}, {1, "db", "shop"}},
       {{1, {{"db", {"shop"}}}}},
       {{"sketch.never_seen.tput", 1}, {"new.tput", 1}}},
      // Identifier 0 names no query; holding its tags would only take room.
      {"tags of query 0 are ignored",
       {},
       {},
       {{0, "app", "web"}, {3, "app", "web"}},
       {{3, {{"app", {"web"}}}}},
       {{"sketch.never_seen.tput", 1}, {"new.tput", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness run(Lists(c.allow, c.deny));
    for (const QueryTag& t : c.in) run.Tag(t.Query, t.Key, t.Value);
    run.clock.Advance(seconds(61));
    EXPECT_EQ(run.Tick(), c.points);
    EXPECT_EQ(run.reporter.batches(), std::vector<Batch>{c.sent});
  }
}

TEST(ProcessTags, PendingLimitStartsAt300AndGrowsBy45PerSend) {
  Harness run(TagSettings{});
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 400; ++i) run.Tag(static_cast<uint64_t>(i + 1), "app", "r" + std::to_string(round));
    run.clock.Advance(seconds(61));
    const double kept = round == 0 ? 300 : 345;
    EXPECT_EQ(run.Tick(),
              (Points{{"sketch.never_seen.tput", kept}, {"discarded.tput", 400 - kept}, {"new.tput", kept}}));
    ASSERT_EQ(run.reporter.batches().size(), static_cast<size_t>(round + 1));
    EXPECT_EQ(run.reporter.batches().back().size(), static_cast<size_t>(kept));
  }
}

// r = 0.25 makes a period of 60 s x 0.95 = 57 s. A tick past the deadline
// with nothing pending writes the counters only and leaves the deadline
// where it was, so the next tag goes out with the next tick.
TEST(ProcessTags, SendsWhenTheRandomisedDeadlineHasPassed) {
  Harness run(TagSettings{}, nullptr, uint64_t{1} << 62);
  run.Tag(1, "app", "web");
  run.clock.Advance(seconds(56));
  EXPECT_EQ(run.Tick(), (Points{{"sketch.never_seen.tput", 1}}));
  run.clock.Advance(seconds(2));
  EXPECT_EQ(run.Tick(), (Points{{"new.tput", 1}}));
  EXPECT_EQ(run.reporter.batches().size(), 1u);

  run.clock.Advance(seconds(60));  // past the next deadline (58 + 57 s)
  run.Tag(1, "app", "web");
  EXPECT_EQ(run.Tick(), (Points{{"sketch.definitely_seen.tput", 1}}));
  EXPECT_EQ(run.reporter.batches().size(), 1u);
  run.Tag(2, "app", "web");
  EXPECT_EQ(run.Tick(), (Points{{"sketch.never_seen.tput", 1}, {"new.tput", 1}}));
  EXPECT_EQ(run.reporter.batches(), (std::vector<Batch>{{{1, {{"app", {"web"}}}}}, {{2, {{"app", {"web"}}}}}}));
}

// The batch is reported and counted either way; only without dry-run does
// it reach the backend, as a PUT of the records.
TEST(ProcessTags, DryRunReportsButDoesNotSend) {
  for (const bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry-run" : "sending");
    Api api;
    TagSettings s;
    s.dryRun = dryRun;
    Harness run(s, api.client.get());
    run.Tag(7, "app", "web");
    run.Tag(7, "app", "api");
    run.Tag(9, "db", "shop");
    run.clock.Advance(seconds(61));
    EXPECT_EQ(run.Tick(), (Points{{"sketch.never_seen.tput", 3}, {"new.tput", 3}}));
    EXPECT_EQ(run.reporter.batches().size(), 1u);
    run.Stop();  // returns only after a running send is over
    const std::vector<SeenRequest> seen = api.backend.seen();
    if (dryRun) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/v2/queries");
    EXPECT_EQ(seen[0].body, R"([{"id":"7","created":0,"type":"","digest":"","tags":{"app":["web","api"]}},)"
                            R"({"id":"9","created":0,"type":"","digest":"","tags":{"db":["shop"]}}])");
  }
}

TEST(SendTags, WarnsOnAFailedCallOrAnAnswerOtherThan200) {
  struct Case {
    int status;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {200, ""},
      {204, "can't update tags: HTTP 204"},
      {500, "can't update tags: HTTP Status Code: 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Api api;
    api.backend.Answer([&](const SeenRequest&, httplib::Response& res) { res.status = c.status; });
    LogCapture logs;
    api_client::Query q;
    q.Id = 1;
    q.Tags = {{"app", {"web"}}};
    sendTags({q}, *api.client);
    ASSERT_EQ(api.backend.seen().size(), 1u);
    EXPECT_EQ(api.backend.last().body, R"([{"id":"1","created":0,"type":"","digest":"","tags":{"app":["web"]}}])");
    const std::vector<std::string> warned = logs.Grep("can't update tags");
    if (*c.warning == '\0') {
      EXPECT_TRUE(warned.empty());
    } else {
      EXPECT_EQ(warned.size(), 1u);
      EXPECT_TRUE(Logged(logs, "WARN", c.warning)) << logs.text();
    }
  }
  LogCapture logs;
  ResultLogger().Report(std::vector<api_client::Query>(2));
  EXPECT_TRUE(Logged(logs, "DEBUG", "Sent tags for 2 queries"));
}

// A send that falls due while the previous one still runs waits (send_wait)
// and goes out with a tick after that one is over; at shutdown the agent's
// cancel signal ends a running send, and the processor returns only after it.
TEST(ProcessTags, SendsNeverOverlapAndDoNotOutliveTheProcessor) {
  Api api;
  LogCapture logs;
  Harness run(TagSettings{}, api.client.get());
  api.backend.Hang(true);
  run.Tag(1, "app", "web");
  run.clock.Advance(seconds(61));
  EXPECT_EQ(run.Tick(), (Points{{"sketch.never_seen.tput", 1}, {"new.tput", 1}}));
  ASSERT_TRUE(Eventually([&] { return api.backend.held() == 1; }));

  run.Tag(2, "app", "web");
  run.clock.Advance(seconds(61));
  EXPECT_EQ(run.Tick(), (Points{{"sketch.never_seen.tput", 1}, {"send_wait.tput", 1}}));
  EXPECT_EQ(run.reporter.batches().size(), 1u);
  EXPECT_EQ(api.backend.seen().size(), 1u);

  // The first answer comes; the held batch goes with the first tick after.
  api.backend.Hang(false);
  api.backend.Hang(true);
  bool sent = false;
  ASSERT_TRUE(Eventually([&] {
    const Points p = run.Tick();
    sent = p == Points{{"new.tput", 1}};
    EXPECT_TRUE(sent || p == (Points{{"send_wait.tput", 1}}));
    return sent;
  }));
  EXPECT_EQ(run.reporter.batches().back(), (Batch{{2, {{"app", {"web"}}}}}));
  ASSERT_TRUE(Eventually([&] { return api.backend.held() == 2; }));

  // Shutdown: the ticks close, then the cancel signal. The cancelled send
  // has logged its failure by the time the processor returns.
  bool endedFirst = false;
  std::thread stop([&] {
    run.Stop();
    endedFirst = Logged(logs, "WARN", "can't update tags: ");
  });
  api.cancel->Close();
  stop.join();
  EXPECT_TRUE(endedFirst) << logs.text();
  EXPECT_EQ(logs.Grep("can't update tags").size(), 1u) << logs.text();
  EXPECT_EQ(api.backend.seen().size(), 2u);
}

// A size the sketch cannot take is clamped, not fatal.
TEST(ProcessTags, AnOversizedSketchIsClamped) {
  LogCapture logs;
  TagSettings s;
  s.maxTagSlots = int64_t{1} << 40;
  Harness run(s);
  run.Tag(1, "app", "web");
  run.clock.Advance(seconds(61));
  EXPECT_EQ(run.Tick(), (Points{{"sketch.never_seen.tput", 1}, {"new.tput", 1}}));
  EXPECT_TRUE(Logged(logs, "WARN", "max-tag-slots 1099511627776 is more than the tag sketch takes; using 1048588"));
}

}  // namespace
}  // namespace tq::dbagent
