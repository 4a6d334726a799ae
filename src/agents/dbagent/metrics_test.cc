#include "agents/dbagent/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/dbagent/test_event.h"
#include "agents/dbstatus/dbstatus.h"
#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::dbagent {

bool operator==(const QueryTag& a, const QueryTag& b) {
  return a.Query == b.Query && a.Key == b.Key && a.Value == b.Value;
}
void PrintTo(const QueryTag& t, std::ostream* os) { *os << "{" << t.Query << " " << t.Key << "=" << t.Value << "}"; }

namespace {

using api_client::testing::Backend;
// Events are posted by tasks that may outlive a test: the backend and client
// live as long as the program.
using api_client::testing::ProgramBackend;
using api_client::testing::ProgramClient;
using log::testing::LogCapture;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using tq::testing::Eventually;

constexpr int64_t kStart = 90 * 19'000'000;  // wall clock at the start; a bucket boundary of the rate detector

// name -> (value, kind)
using Points = std::map<std::string, std::pair<double, char>>;

Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto& [name, sp] : s.Points) out[name] = {sp.Value, static_cast<char>(sp.Type)};
  return out;
}

constexpr const char* kBands[] = {
    "band_0000000us_0000100us", "band_0000100us_0000500us", "band_0000500us_0001000us", "band_0001000us_0005000us",
    "band_0005000us_0010000us", "band_0010000us_0020000us", "band_0020000us_0040000us", "band_0040000us_0080000us",
    "band_0080000us_0160000us", "band_0160000us_0320000us", "band_0320000us_0640000us", "band_0640000us_1000000us",
    "band_1000000us_inf",
};

// A whole sample: the family counts given, the gauges given, the 13 band
// counts (0 unless given) and the task's two running totals.
Points Golden(const std::map<std::string, double>& counts, const std::map<std::string, double>& bands, double events,
              double truncated = 0, const std::map<std::string, double>& gauges = {}) {
  Points p;
  for (const auto& [name, v] : counts) p[name] = {v, 'c'};
  for (const auto& [name, v] : gauges) p[name] = {v, 'g'};
  for (const char* b : kBands) {
    auto it = bands.find(b);
    p[std::string("host.totals.queries.latency.") + b + ".count"] = {it == bands.end() ? 0 : it->second, 'c'};
  }
  p["agents.tq_vitess_metrics.queries.tput"] = {events, 'd'};
  p["host.totals.queries.digest_truncated.tput"] = {truncated, 'd'};
  return p;
}

// The timed metrics of `n` executions taking `us` microseconds in all.
void Timed(std::map<std::string, double>& m, const std::string& prefix, double n, double us) {
  m[prefix + ".tput"] = n;
  m[prefix + ".time_us"] = us;
}

// One SampleMetrics task on hand-over queues, as the fan-out drives it, with
// a fake clock for wall and monotonic time.
class Task {
 public:
  explicit Task(MetricsSettings settings = {}, HighTagRateAction action = {}, api_client::Client* client = nullptr,
                size_t tagRoom = kTagQueueBatches)
      : tags_(tagRoom) {
    settings.clock = &clock;
    state_ = registry_.StartWithTimeout("SampleMetrics", Duration::zero());
    task_ = std::thread([this, settings, action = std::move(action), client] {
      SampleMetrics(&events_, &samples_, &eventClock_, &minutes_, action, &tags_, client, state_, settings);
      ended_ = true;
    });
    Sync();  // the task has read the clock for its start
  }
  ~Task() {
    eventClock_.Close();
    task_.join();
  }

  void Add(TestEvent e) {
    ASSERT_TRUE(events_.Send(query::EventBatch{std::make_shared<const TestEvent>(std::move(e))}));
  }
  // The events in one batch, in order.
  void AddBatch(const std::vector<TestEvent>& events) {
    query::EventBatch batch;
    for (const TestEvent& e : events) batch.push_back(std::make_shared<const TestEvent>(e));
    ASSERT_TRUE(events_.Send(std::move(batch)));
  }
  // Returns once the task has handled everything sent before: it takes the
  // next hand-over only after finishing the last.
  void Sync() { ASSERT_TRUE(events_.Send(query::EventBatch{})); }
  // A tick of the event clock at second `s`, and the sample it made.
  std::optional<telemetry::Sample> Tick(int64_t s) {
    EXPECT_TRUE(eventClock_.Send(FromUnix(s)));
    Sync();
    telemetry::Sample sample;
    if (samples_.TryRecv(&sample) != ChanStatus::kOk) return std::nullopt;
    return sample;
  }
  void Minute() {
    EXPECT_TRUE(minutes_.Send(clock.Now()));
    Sync();
  }
  std::vector<QueryTag> TakeTags() {
    std::vector<QueryTag> out;
    TagBatch b;
    while (tags_.TryRecv(&b) == ChanStatus::kOk) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  std::string CheckinStatus() const {
    return registry_.Task("SampleMetrics").value_or(api_client::AgentTaskStatus{}).Status;
  }

  FakeClock clock{FromUnix(kStart)};
  query::EventQueue events_{0};
  telemetry::Queue samples_{64};
  Chan<Time> eventClock_{0};
  Chan<Time> minutes_{0};
  std::atomic<bool> ended_{false};

 private:
  TagQueue tags_;
  checkin::Registry registry_;
  checkin::State state_;
  std::thread task_;
};

// Whether a line of `level` ("INFO", "WARN", "DEBUG") holds `text`.
bool Logged(const LogCapture& logs, std::string_view level, std::string_view text) {
  for (const std::string& line : logs.Grep(text)) {
    if (line.find("[" + std::string(level) + "]") != std::string::npos) return true;
  }
  return false;
}

TestEvent Query(uint64_t id, tq::Duration d) {
  TestEvent e;
  e.id = id;
  e.duration = d;
  return e;
}

TEST(SampleMetrics, GoldenSeconds) {
  struct Case {
    const char* name;
    std::vector<TestEvent> events;
    Points want;
    std::vector<QueryTag> tags;
  };
  std::vector<Case> cases;
  {
    // Two executions of one query: .tput 2 and the durations summed, in
    // whole microseconds.
    std::map<std::string, double> m;
    for (const char* p : {"host.queries.q.000000000000002a", "host.totals.queries", "host.dbs.unknown_database"}) {
      Timed(m, p, 2, 4001);
    }
    cases.push_back({"two executions",
                     {Query(0x2a, nanoseconds(1'500'400)), Query(0x2a, nanoseconds(2'500'700))},
                     Golden(m, {{"band_0001000us_0005000us", 2}}, 2),
                     {}});
  }
  {
    // Untimed executions (no duration, or a cursor operation) add their rows
    // but no .tput, .time_us or band; the all-queries family is then not
    // written at all (its sums carry over).
    TestEvent zero = Query(7, nanoseconds(0));
    zero.database = "main";
    zero.verb = "update";
    zero.affectedRows = 3;
    zero.examinedRows = 7;
    zero.sentRows = 2;
    zero.warnings = 1;
    TestEvent cursor = Query(7, milliseconds(5));
    cursor.cursorOp = true;
    cursor.database = "main";
    cursor.verb = "update";
    cursor.sentRows = 1;
    std::map<std::string, double> m;
    for (const char* p : {"host.queries.q.0000000000000007", "host.dbs.main", "host.verbs.update"}) {
      m[std::string(p) + ".affected_rows.tput"] = 3;
      m[std::string(p) + ".rows_examined.tput"] = 7;
      m[std::string(p) + ".rows_sent.tput"] = 3;
      m[std::string(p) + ".warnings.tput"] = 1;
    }
    cases.push_back({"untimed", {zero, cursor}, Golden(m, {}, 2), {{7, "db", "main"}, {7, "db", "main"}}});
  }
  {
    // An error code: four metrics under the query and the totals, two under
    // the database, user, verb and caller.
    TestEvent e = Query(9, milliseconds(1));
    e.error = "VT_UNSUPPORTED";
    e.database = "main";
    e.user = "app";
    e.verb = "select";
    e.origin = "10.0.0.7:5123";
    std::map<std::string, double> m;
    for (const char* p : {"host.queries.q.0000000000000009", "host.totals.queries"}) {
      Timed(m, p, 1, 1000);
      for (const char* s : {".errors.tput", ".errors.vitess.tput", ".errors.vt_unsupported.tput",
                            ".errors.vitess.vt_unsupported.tput"}) {
        m[p + std::string(s)] = 1;
      }
    }
    for (const char* p : {"host.dbs.main", "host.users.app", "host.verbs.select", "host.callers.10_0_0_7"}) {
      Timed(m, p, 1, 1000);
      m[p + std::string(".errors.tput")] = 1;
      m[p + std::string(".errors.vt_unsupported.tput")] = 1;
    }
    cases.push_back({"error code",
                     {e},
                     Golden(m, {{"band_0000500us_0001000us", 1}}, 1),
                     {{9, "db", "main"}, {9, "user", "app"}, {9, "origin", "10_0_0_7"}}});
  }
  {
    // The agent's own EXPLAIN statements count in their families, but add
    // no warnings, flags or errors and offer no query tags.
    TestEvent e = Query(5, milliseconds(2));
    e.error = "VT_UNKNOWN";
    e.warnings = 2;
    e.slow = e.noIndex = e.badIndex = true;
    e.user = "app";
    e.tags = {{"tqopts", "sampleexplain"}, {"app", "web"}};
    std::map<std::string, double> m;
    for (const char* p :
         {"host.queries.q.0000000000000005", "host.totals.queries", "host.dbs.unknown_database", "host.users.app"}) {
      Timed(m, p, 1, 2000);
    }
    cases.push_back({"explain mark", {e}, Golden(m, {{"band_0001000us_0005000us", 1}}, 1), {}});
  }
  {
    // The action's first letter picks the table ('c' times every event);
    // other actions and blacklisted events are not counted at all.
    TestEvent exec = Query(1, milliseconds(1));
    exec.action = "execute";
    exec.truncated = true;
    TestEvent fetch = Query(1, milliseconds(1));
    fetch.action = "fetch";
    TestEvent close = Query(4, nanoseconds(0));
    close.action = "close";
    TestEvent other = Query(2, milliseconds(1));
    other.action = "xyz";
    TestEvent empty = Query(2, milliseconds(1));
    empty.action = "";
    TestEvent blacklisted = Query(3, milliseconds(1));
    blacklisted.blacklisted = true;
    std::map<std::string, double> m;
    Timed(m, "host.queries.e.0000000000000001", 1, 1000);
    Timed(m, "host.queries.f.0000000000000001", 1, 1000);
    Timed(m, "host.queries.c.0000000000000004", 1, 0);
    Timed(m, "host.totals.queries", 3, 2000);
    Timed(m, "host.dbs.unknown_database", 3, 2000);
    cases.push_back({"actions",
                     {exec, fetch, close, other, empty, blacklisted},
                     Golden(m, {{"band_0000500us_0001000us", 2}}, 3, 1),
                     {}});
  }
  {
    // Comment tags: scrubbed name and value, both needed; the user
    // unknown_user is a family but no tag.
    TestEvent e = Query(8, milliseconds(1));
    e.user = "unknown_user";
    e.tags = {{"app", "web"}, {"Bad Name", "X"}, {"empty", "!!!"}};
    std::map<std::string, double> m;
    for (const char* p : {"host.queries.q.0000000000000008", "host.totals.queries", "host.dbs.unknown_database",
                          "host.users.unknown_user", "host.queries.tagged.app.web", "host.queries.tagged.bad_name.x",
                          "host.totals.queries.tagged"}) {
      Timed(m, p, 1, 1000);
    }
    cases.push_back(
        {"comment tags",
         {e},
         Golden(m, {{"band_0000500us_0001000us", 1}}, 1, 0,
                {{"agents.tq_vitess_metrics.tags.avg_tput", 0}, {"agents.tq_vitess_metrics.tags.per_tag_totals", 1}}),
         {{8, "app", "web"}, {8, "bad_name", "x"}}});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsSettings settings;
    settings.host = 42;
    Task run(settings);
    run.AddBatch(c.events);
    std::optional<telemetry::Sample> s = run.Tick(kStart + 1);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp.Unix(), kStart + 1);
    EXPECT_EQ(PointsOf(*s), c.want);
    EXPECT_EQ(run.TakeTags(), c.tags);
    EXPECT_EQ(run.CheckinStatus(), "OK");
    EXPECT_EQ(dbstatus::CheckPoint(), run.clock.Now());
  }
}

TEST(SampleMetrics, DatabaseNames) {
  struct Case {
    std::string database;
    bool digestMetrics;
    std::string family;  // under host.dbs.
    std::vector<QueryTag> tags;
  };
  const Case cases[] = {
      {"shard-42", true, "shard_?", {{1, "db", "shard_42"}}},
      {"shard-42", false, "shard_42", {{1, "db", "shard_42"}}},
      {" Main DB ", true, "main_db", {{1, "db", "main_db"}}},
      {"   ", true, "unknown_database", {}},
      {"", true, "unknown_database", {}},
      {"!!!", true, "unknown_database", {}},
      {"unknown_database", true, "unknown_database", {}},
      {"Unknown Database", true, "unknown_database", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.database);
    MetricsSettings settings;
    settings.digestMetrics = c.digestMetrics;
    Task run(settings);
    TestEvent e = Query(1, milliseconds(1));
    e.database = c.database;
    run.Add(e);
    std::optional<telemetry::Sample> s = run.Tick(kStart + 1);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->Has("host.dbs." + c.family + ".tput"));
    EXPECT_EQ(run.TakeTags(), c.tags);
  }
}

TEST(SampleMetrics, SwitchesLeaveOutTheirFamiliesAndTags) {
  struct Case {
    const char* name;
    std::function<void(MetricsSettings&)> set;
    std::vector<std::string> absent;  // name prefixes
    size_t tags;
  };
  const Case cases[] = {
      {"db", [](MetricsSettings& s) { s.disableDbMetrics = true; }, {"host.dbs."}, 3},
      {"user", [](MetricsSettings& s) { s.disableUserMetrics = true; }, {"host.users."}, 3},
      {"caller", [](MetricsSettings& s) { s.disableCallerMetrics = true; }, {"host.callers."}, 3},
      {"tagging",
       [](MetricsSettings& s) { s.disableTagging = true; },
       {"host.queries.tagged.", "host.totals.queries.tagged", "agents.tq_vitess_metrics.tags."},
       0},
      {"no per-database-type errors",
       [](MetricsSettings& s) { s.dbTypeLabel = ""; },
       {"host.totals.queries.errors.vitess"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsSettings settings;
    c.set(settings);
    Task run(settings);
    TestEvent e = Query(1, milliseconds(1));
    e.database = "main";
    e.user = "app";
    e.origin = "[fe80::1]:5000";
    e.error = "VT_UNKNOWN";
    e.tags = {{"app", "web"}};
    run.Add(e);
    std::optional<telemetry::Sample> s = run.Tick(kStart + 1);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->Has("host.totals.queries.tput"));
    for (const auto& [name, sp] : s->Points) {
      for (const std::string& prefix : c.absent) EXPECT_FALSE(name.starts_with(prefix)) << name;
    }
    EXPECT_EQ(run.TakeTags().size(), c.tags);
  }
}

TEST(SampleMetrics, SamplesOnlyOnceAQueryFamilyExists) {
  Task run;
  EXPECT_FALSE(run.Tick(kStart + 1).has_value());
  TestEvent ignored = Query(1, milliseconds(1));
  ignored.blacklisted = true;
  run.Add(ignored);
  EXPECT_FALSE(run.Tick(kStart + 2).has_value());
  EXPECT_EQ(run.CheckinStatus(), "Started");

  run.Add(Query(1, milliseconds(1)));
  ASSERT_TRUE(run.Tick(kStart + 3).has_value());
  // From now on every second has a sample, with at least the bands.
  std::optional<telemetry::Sample> quiet = run.Tick(kStart + 4);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_EQ(PointsOf(*quiet), Golden({}, {}, 1));
}

TEST(SampleMetrics, DryRunSamplesEverySecondAndEndsAtTheZeroTime) {
  MetricsSettings settings;
  settings.dryRun = true;
  Task run(settings);
  const auto next = [&] {
    telemetry::Sample s;
    EXPECT_EQ(run.samples_.RecvUntil(&s, After(std::chrono::seconds(20))), ChanStatus::kOk);
    return s;
  };
  ASSERT_TRUE(run.eventClock_.Send(FromUnix(kStart + 1)));
  EXPECT_EQ(PointsOf(next()), Golden({}, {}, 0));
  // A closed events queue is only no longer read.
  run.events_.Close();
  ASSERT_TRUE(run.eventClock_.Send(FromUnix(kStart + 2)));
  EXPECT_EQ(next().Timestamp.Unix(), kStart + 2);
  EXPECT_FALSE(run.ended_);
  ASSERT_TRUE(run.eventClock_.Send(Time{}));
  EXPECT_EQ(next().Timestamp.Unix(), 0u);
  EXPECT_TRUE(Eventually([&] { return run.ended_.load(); }));
}

TEST(SampleMetrics, EndsAtOnceWhenTheEventsEnd) {
  Task run;
  run.Add(Query(1, milliseconds(1)));
  run.events_.Close();
  EXPECT_TRUE(Eventually([&] { return run.ended_.load(); }));
  telemetry::Sample s;
  EXPECT_NE(run.samples_.TryRecv(&s), ChanStatus::kOk);  // the pending second is not written
}

TEST(SampleMetrics, MinuteForgetsOnlyFamiliesWithNothingToWrite) {
  LogCapture logs;
  Task run;
  TestEvent rows = Query(2, nanoseconds(0));
  rows.sentRows = 5;
  run.Add(Query(1, milliseconds(1)));
  run.Add(rows);
  ASSERT_TRUE(run.Tick(kStart + 1).has_value());
  // After the sample both are empty; an untimed event then gives query 2
  // sums to write, which the minute must keep.
  run.Add(rows);
  run.Minute();
  EXPECT_TRUE(Logged(logs, "DEBUG", "minute ticker 2024-03-09 16:00:00 +0000 UTC"));
  std::optional<telemetry::Sample> s = run.Tick(kStart + 2);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(PointsOf(*s), Golden({{"host.queries.q.0000000000000002.rows_sent.tput", 5},
                                  {"host.dbs.unknown_database.rows_sent.tput", 5}},
                                 {}, 3));
  run.Minute();
  EXPECT_FALSE(run.Tick(kStart + 3).has_value());
}

TEST(SampleMetrics, TablesAreCappedAndSayWhenFull) {
  LogCapture logs;
  MetricsSettings settings;
  settings.maxQuerySlots = 2;
  Task run(settings);
  const auto event = [](uint64_t id, const char* db, int n) {
    TestEvent e = Query(id, milliseconds(1));
    e.database = db;
    e.user = "u" + std::to_string(n);
    e.verb = "v" + std::to_string(n);
    e.origin = "h" + std::to_string(n);
    e.tags = {{"t", std::to_string(n)}};
    return e;
  };
  run.Add(event(1, "a", 1));
  run.Add(event(2, "b", 2));
  run.Add(event(3, "a", 3));  // a new query, user, verb, caller and tag; a known database
  std::optional<telemetry::Sample> s = run.Tick(kStart + 1);
  ASSERT_TRUE(s.has_value());
  std::map<std::string, double> m;
  for (const char* p : {"host.queries.q.0000000000000001", "host.queries.q.0000000000000002", "host.dbs.b",
                        "host.users.u1", "host.users.u2", "host.verbs.v1", "host.verbs.v2", "host.callers.h1",
                        "host.callers.h2", "host.queries.tagged.t.1", "host.queries.tagged.t.2"}) {
    Timed(m, p, 1, 1000);
  }
  Timed(m, "host.totals.queries", 3, 3000);
  Timed(m, "host.dbs.a", 2, 2000);
  Timed(m, "host.totals.queries.tagged", 3, 3000);
  EXPECT_EQ(PointsOf(*s), Golden(m, {{"band_0000500us_0001000us", 3}}, 3, 0,
                                 {{"agents.tq_vitess_metrics.tags.avg_tput", 0},
                                  {"agents.tq_vitess_metrics.tags.per_tag_totals", 3}}));
  EXPECT_EQ(run.TakeTags().size(), 12u);  // tags are offered whether or not their family had room

  run.Minute();
  const std::string full =
      "family tables full at 2 entries: 5 times in the last minute an event found no room for its family (query 1, "
      "database 0, user 1, verb 1, caller 1, tag 1); those events still count in the totals";
  EXPECT_EQ(logs.Grep(full).size(), 1u);
  EXPECT_TRUE(Logged(logs, "INFO", full));
  // The purge made room again; a minute without refusals says nothing.
  run.Add(event(3, "a", 3));
  ASSERT_TRUE(run.Tick(kStart + 2)->Has("host.queries.q.0000000000000003.tput"));
  run.Minute();
  EXPECT_EQ(logs.Grep("family tables full").size(), 1u);
}

TEST(SampleMetrics, QuantileInsertionsAreThrottledOnTheMonotonicClock) {
  struct Step {
    int64_t advanceNs;
    int durationMs;
  };
  struct Case {
    std::vector<Step> steps;
    double p99;  // 0: none written
  };
  const Case cases[] = {
      {{{0, 10}}, 0},                                          // the start counts as an insertion
      {{{0, 10}, {333'332, 20}}, 0},                           // 333,332 ns later: still too soon
      {{{0, 10}, {333'332, 20}, {1, 30}, {0, 40}}, 30000},     // 333,333 ns: this one, not the next
      {{{333'333, 50}, {333'333, 60}, {333'333, 70}}, 60000},  // three values: the buffer's 0.99 rank
  };
  for (const Case& c : cases) {
    Task run;
    for (const Step& s : c.steps) {
      run.clock.Advance(nanoseconds(s.advanceNs));
      TestEvent e = Query(1, milliseconds(s.durationMs));
      e.database = "main";
      run.Add(e);
      run.Sync();  // read the clock before it moves again
    }
    std::optional<telemetry::Sample> s = run.Tick(kStart + 1);
    ASSERT_TRUE(s.has_value());
    // Each insertion goes into every family of the event.
    for (const char* p : {"host.queries.q.0000000000000001", "host.totals.queries", "host.dbs.main"}) {
      const std::string name = p + std::string(".p99_latency_us");
      EXPECT_EQ(s->Has(name), c.p99 != 0) << name;
      if (c.p99 != 0 && s->Has(name)) {
        EXPECT_EQ(s->Points.at(name).Value, c.p99) << name;
      }
    }
  }
}

TEST(SampleMetrics, QueryTagsAreOfferedInOrderWithoutWaiting) {
  TestEvent e = Query(3, milliseconds(1));
  e.database = "main";
  e.user = "app";
  e.origin = "10.1.2.3";
  e.tags = {{"app", "web"}, {"route", "home"}};
  {
    Task run;
    run.Add(e);
    run.Sync();
    EXPECT_EQ(run.TakeTags(), (std::vector<QueryTag>{{3, "db", "main"},
                                                     {3, "user", "app"},
                                                     {3, "origin", "10_1_2_3"},
                                                     {3, "app", "web"},
                                                     {3, "route", "home"}}));
  }
  {
    // The tags of a batch of events go as one batch; a full queue drops
    // the batches that find it full, and the task goes on.
    Task run({}, {}, nullptr, 1);
    run.AddBatch({e, e});
    run.Add(e);
    ASSERT_TRUE(run.Tick(kStart + 1)->Has("host.queries.tagged.route.home.tput"));
    EXPECT_EQ(run.TakeTags().size(), 10u);
  }
}

TEST(SampleMetrics, TagFamiliesWaitForThePrimedDetectorWhenBusy) {
  struct Case {
    const char* name;
    int events;       // tagged events in the second
    int wallAdvance;  // seconds of wall clock since the start
    bool written;
  };
  const Case cases[] = {
      {"quiet", 9, 0, true},
      {"busy, not primed", 10, 0, false},
      {"busy, primed", 10, 180, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task run;
    run.clock.Advance(std::chrono::seconds(c.wallAdvance));
    TestEvent e = Query(1, milliseconds(1));
    e.tags = {{"app", "web"}};
    for (int i = 0; i < c.events; ++i) run.Add(e);
    std::optional<telemetry::Sample> s = run.Tick(kStart + 1);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Points.at("agents.tq_vitess_metrics.tags.per_tag_totals").Value, c.events);
    EXPECT_EQ(s->Has("agents.tq_vitess_metrics.tags.primed"), c.wallAdvance >= 180);
    EXPECT_FALSE(s->Has("agents.tq_vitess_metrics.tags.high_rate"));
    EXPECT_EQ(s->Has("host.queries.tagged.app.web.tput"), c.written);
    EXPECT_EQ(s->Has("host.totals.queries.tagged.tput"), c.written);
    // Held back sums are dropped, not carried into the next second.
    run.Add(e);
    s = run.Tick(kStart + 2);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Points.at("host.queries.tagged.app.web.tput").Value, 1);
  }
}


TEST(SampleMetrics, AHighTagRateIsHandled) {
  struct Case {
    const char* name;
    int requestIds;  // families of request_id in the high second, besides 13 names of 10
    int others;
    bool customAction;                                      // blocks the name and leaves tag metrics on
    std::vector<std::pair<std::string, std::string>> logs;  // level, text
    std::vector<std::string> events;                        // levels
    bool taggingAfter;
  };
  const Case cases[] = {
      {"misfire", 10, 0, false, {{"INFO", "tagrate detector misfire: 10 < 100 tags; misfire number 1"}}, {}, true},
      {"default action",
       20,
       13,
       false,
       {{"INFO", "tag request_id triggered the Tag Rate detector [20 in 150; 14 tag names], blocking"},
        {"WARN", "cannot blacklist individual tags [\"request_id\"]; disabling tag metrics"}},
       {"warn"},
       false},
      {"blocking action",
       20,
       13,
       true,
       {{"INFO", "tag request_id triggered the Tag Rate detector [20 in 150; 14 tag names], blocking"}},
       {"info"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs(log::DEBUG);
    std::vector<std::string> blocked;
    HighTagRateAction action;
    if (c.customAction) action = [&](const std::string& name) { blocked.push_back(name); };
    const size_t before = ProgramBackend().seen().size();
    std::optional<telemetry::Sample> s;
    {
      Task run({}, action, ProgramClient());
      // Four buckets of 90 s with 10 new pairs in one second each: the rate
      // is high once the fifth bucket starts.
      for (int bucket = 0; bucket < 4; ++bucket) {
        (void)run.Tick(kStart + 90 * bucket);
        for (int i = 0; i < 10; ++i) {
          TestEvent e = Query(1, milliseconds(1));
          e.tags = {{"request_id", std::to_string(bucket * 100 + i)}};
          run.Add(e);
        }
      }
      (void)run.Tick(kStart + 360);
      TestEvent high = Query(1, milliseconds(1));
      for (int i = 0; i < c.requestIds; ++i) high.tags.push_back({"request_id", "r" + std::to_string(i)});
      for (int n = 0; n < c.others; ++n) {
        for (int v = 0; v < 10; ++v) high.tags.push_back({"n" + std::to_string(n + 10), std::to_string(v)});
      }
      run.Add(high);
      s = run.Tick(kStart + 361);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->Points.at("agents.tq_vitess_metrics.tags.high_rate").Value, 1);
      EXPECT_EQ(s->Points.at("agents.tq_vitess_metrics.tags.avg_tput").Value, 10);
      // A misfire leaves the gate to decide (one event: written); a handled
      // high rate writes no tag families.
      EXPECT_EQ(s->Has("host.totals.queries.tagged.tput"), c.events.empty());
      (void)run.TakeTags();

      TestEvent after = Query(1, milliseconds(1));
      after.tags = {{"app", "web"}};
      run.Add(after);
      s = run.Tick(kStart + 362);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->Has("host.queries.tagged.app.web.tput"), c.taggingAfter);
      EXPECT_EQ(run.TakeTags().size(), c.taggingAfter ? 1u : 0u);
    }
    for (const auto& [level, text] : c.logs) EXPECT_TRUE(Logged(logs, level, text)) << level << " " << text;
    EXPECT_EQ(blocked, c.customAction ? std::vector<std::string>{"request_id"} : std::vector<std::string>{});
    ASSERT_TRUE(Eventually([&] { return ProgramBackend().seen().size() >= before + c.events.size(); }));
    const std::vector<api_client::testing::SeenRequest> seen = ProgramBackend().seen();
    ASSERT_EQ(seen.size(), before + c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
      const nlohmann::json e = nlohmann::json::parse(seen[before + i].body);
      EXPECT_EQ(e["type"], "High Distinct Tag Rate");
      EXPECT_EQ(e["level"], c.events[i]);
      EXPECT_EQ(e["start"], kStart);
    }
  }
}

}  // namespace
}  // namespace tq::dbagent
