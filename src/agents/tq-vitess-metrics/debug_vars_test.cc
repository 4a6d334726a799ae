/*
 * Checks how debug variables become metrics, first one derivation at a time on small hand-written
 * documents, then through whole polls and the decoder on fixture files. Each result is a telemetry
 * sample, which Render turns into sorted text lines to be compared with literals or with a golden
 * file. Rate memory, the restart value and the query-log count live in state passed from call to
 * call, so the order of polls inside a test is part of what it checks. The fixtures and golden
 * files are found through TQ_TESTDATA, which must be set.
 */
#include "agents/tq-vitess-metrics/debug_vars.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/gofmt.h"
#include "port/fs.h"

namespace tq::vitess {
namespace {

using nlohmann::json;
using telemetry::Sample;
using telemetry::Specimen;

// Specimens as "name kind value", sorted.
std::vector<std::string> Render(const Sample& s) {
  std::vector<std::string> out;
  for (const auto& [key, p] : s.Points) {
    // The map key and the specimen's own name must agree, since the lines below show only the
    // name.
    EXPECT_EQ(key, p.Name);
    // The kind prints as its character: c for count, d for derive, g for gauge.
    out.push_back(Sprintf("%s %c %s", p.Name, static_cast<char>(p.Type), FormatFloatPlain(p.Value)));
  }
  // Sorting makes the text independent of the order in which the sample holds its points.
  std::sort(out.begin(), out.end());
  return out;
}

std::string Testdata(const std::string& name) { return std::string(std::getenv("TQ_TESTDATA")) + "/" + name; }

json LoadJson(const std::string& name) {
  Result<std::string> text = port::ReadFile(Testdata(name));
  EXPECT_TRUE(text.ok()) << text.error().message();
  // When the file cannot be read, the expectation above fails and parsing the empty text then
  // throws, which ends the test.
  return json::parse(text.value_or(""));
}

// Compares with testdata/<name>; TQ_UPDATE_GOLDEN=1 rewrites the file.
void ExpectGolden(const std::vector<std::string>& lines, const std::string& name) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  // Only the variable's presence counts, so even TQ_UPDATE_GOLDEN=0 rewrites. Such a run compares
  // nothing and passes whenever the write succeeds; look over the changed files before keeping
  // them.
  if (std::getenv("TQ_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(port::WriteFile(Testdata(name), text, 0644).ok());
    return;
  }
  Result<std::string> want = port::ReadFile(Testdata(name));
  // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
  ASSERT_TRUE(want.ok()) << want.error().message();
  EXPECT_EQ(text, *want) << name;
}

TEST(DerivationTest, SuffixesChooseKindAndUnit) {
  // Besides the four usable numbers there are two kinds of misfit: values that are numbers but not
  // positive, which are dropped silently, and values that are not numbers, which are also
  // reported.
  const json vars = {
      {"TopologyWatcherMaxRefreshLag", 2500000},
      {"ConnPoolWaitTime", 5000000},
      {"ConnAccepted", 12},
      {"ConnCount", 3.5},
      {"Zero", 0},
      {"Negative", -4},
      {"Text", "12"},
      {"Flag", true},
      {"Obj", json::object()},
  };
  const Table table = {
      {"TopologyWatcherMaxRefreshLag", "topology_watcher_max_refresh_lag.time_us"},
      {"ConnPoolWaitTime", "conn_pool_wait.time_us*"},
      {"ConnAccepted", "conn_accepted.tput"},
      {"ConnCount", "conn_count"},
      {"Zero", "zero"},
      {"Negative", "negative.tput"},
      {"Text", "text"},
      {"Flag", "flag"},
      {"Obj", "obj"},
      {"Missing", "missing"},
  };
  Sample s;
  Shapes shapes;
  sampleMetrics(vars, table, "", s, &shapes);
  // Times are read as nanoseconds and divided by 1000: 2500000 gives 2500 and 5000000 gives 5000.
  // The '*' turns the second into kind d and is gone from the written name.
  EXPECT_EQ(Render(s), (std::vector<std::string>{
                           "host.status.conn_accepted.tput d 12",
                           "host.status.conn_count g 3.5",
                           "host.status.conn_pool_wait.time_us d 5000",
                           "host.status.topology_watcher_max_refresh_lag.time_us g 2500",
                       }));
  // The names come out sorted, not in table order. The string "12" is not converted, and a
  // variable the document lacks is no shape error.
  EXPECT_EQ(shapes.Err().message(), "unexpected shape of debug variables: Flag, Obj, Text");

  Sample mem;
  // The prefix goes between "host.status." and the table's name. Without a Shapes argument,
  // mismatches are skipped unreported.
  sampleMetrics(json{{"Alloc", 1024}, {"Frees", 9}}, MemstatsTable(), "memstats.", mem);
  EXPECT_EQ(Render(mem),
            (std::vector<std::string>{"host.status.memstats.alloc g 1024", "host.status.memstats.frees.tput d 9"}));
}

TEST(DerivationTest, TimingObjects) {
  // One case per outcome: a zero total, a complete object, a member of the wrong type and a
  // variable that is no object at all.
  const json vars = {
      {"Queries", {{"TotalCount", 10}, {"TotalTime", 0}, {"Histograms", json::object()}}},
      {"Mysql", {{"TotalCount", 4}, {"TotalTime", 2500000}}},
      {"Waits", {{"TotalCount", "4"}}},
      {"Flat", 7},
  };
  Sample s;
  Shapes shapes;
  for (std::string_view v : {"Queries", "Mysql", "Waits", "Flat", "Missing"}) {
    sampleCountTimeMetrics(v, Sprintf("host.status.%s.", v), vars, s, &shapes);
  }
  // Count and time are derived independently, so Queries still yields its count although its time
  // is 0. Mysql's 2500000 ns become 2500 us.
  EXPECT_EQ(Render(s), (std::vector<std::string>{
                           "host.status.Mysql.total_count.tput d 4",
                           "host.status.Mysql.total_time.time_us d 2500",
                           "host.status.Queries.total_count.tput d 10",
                       }));
  // A bad member is named as "Var.member", a bad variable by its name alone. The TotalTime that
  // Waits lacks is not reported.
  EXPECT_EQ(shapes.Err().message(), "unexpected shape of debug variables: Flat, Waits.TotalCount");
}

TEST(DerivationTest, CategoryObjectsAreSummed) {
  // Covers a negative category, a plain sum, a sum of zero, one bad member among good ones, and an
  // array in place of an object.
  const json vars = {
      {"BufferFailoverDurationSumMs", {{"a", 3}, {"b", 4}, {"c", -1}}},
      {"TabletTypeCount", {{"PRIMARY", 1}, {"REPLICA", 2}}},
      {"Errors", {{"ABORTED", 0}, {"UNKNOWN", 0}}},
      {"Kills", {{"Queries", 2}, {"Transactions", "x"}}},
      {"Warnings", json::array({1, 2})},
  };
  const Table table = {
      {"BufferFailoverDurationSumMs", "buffer_failover.time_us*"},
      {"TabletTypeCount", "tablet_type_count"},
      {"Errors", "errors.tput"},
      {"Kills", "kills.tput"},
      {"Warnings", "warnings.tput"},
  };
  Sample s;
  Shapes shapes;
  for (const auto& [v, name] : table) sampleCategorySummaryMetrics(v, "host.status." + name, vars, s, &shapes);
  // The negative category is left out of the sum: 3 + 4 = 7 ms, times 1000 gives 7000 us; with the
  // -1 it would be 6000. Errors adds up to 0 and so yields no specimen.
  EXPECT_EQ(Render(s), (std::vector<std::string>{
                           "host.status.buffer_failover.time_us d 7000",
                           "host.status.kills.tput d 2",
                           "host.status.tablet_type_count g 3",
                       }));
  // Only the bad member of Kills is skipped and its other category still counts 2, whereas
  // Warnings is lost as a whole.
  EXPECT_EQ(shapes.Err().message(), "unexpected shape of debug variables: Kills.Transactions, Warnings");
}

TEST(DerivationTest, RatesReportEachChangeOnce) {
  // One memory serves every poll below, so each expectation depends on the lists the earlier polls
  // left in it.
  ErrorRate memory;
  auto poll = [&](const json& vars, bool first) {
    Sample s;
    for (std::string_view v : {"ErrorsByCode", "ErrorsByKeyspace"}) {
      sampleStatRatesMetrics(v, Sprintf("host.status.%s", v), vars, s, memory, first);
    }
    return Render(s);
  };
  // The first poll only fills the memory.
  EXPECT_TRUE(poll({{"ErrorsByCode", {{"INVALID_ARGUMENT", {0, 0.5}}}}}, true).empty());
  EXPECT_TRUE(poll({{"ErrorsByCode", {{"INVALID_ARGUMENT", {0, 0.5}}}}}, false).empty());
  // The list differs from the remembered one, so its last and newest entry is reported per minute:
  // 0.25 * 60 = 15.
  EXPECT_EQ(poll({{"ErrorsByCode", {{"INVALID_ARGUMENT", {0.5, 0.25}}}}}, false),
            (std::vector<std::string>{"host.status.ErrorsByCode.invalid_argument c 15"}));

  // New categories after the first poll are reported at once; a newest rate
  // of 0 or an empty list is remembered but not reported; a name that scrubs
  // to nothing is "null_database" for keyspaces only.
  EXPECT_EQ(
      poll({{"ErrorsByCode", {{"Deadline Exceeded", {1}}, {"zero", {0.5, 0}}, {"none", json::array()}, {"--", {2}}}},
            {"ErrorsByKeyspace", {{"", {0.1}}}}},
           false),
      (std::vector<std::string>{"host.status.ErrorsByCode.deadline_exceeded c 60",
                                "host.status.ErrorsByKeyspace.null_database c 6"}));

  // The memory is keyed by category alone: the same list under another
  // variable is no change.
  EXPECT_TRUE(poll({{"ErrorsByKeyspace", {{"Deadline Exceeded", {1}}}}}, false).empty());
}

TEST(DerivationTest, MalformedRatesAreSkippedNotRemembered) {
  ErrorRate memory;
  Sample s;
  Shapes shapes;
  // A single entry that is no number spoils its whole category, but not the categories beside it.
  const json vars = {{"ErrorsByCode", {{"bad", {0, "x"}}, {"flat", 3}, {"good", {0, 1}}}}};
  sampleStatRatesMetrics("ErrorsByCode", "host.status.errors_by_code", vars, s, memory, false, &shapes);
  EXPECT_EQ(Render(s), (std::vector<std::string>{"host.status.errors_by_code.good c 60"}));
  // Were a malformed list remembered, the category would no longer count as new once it arrives in
  // the right form.
  EXPECT_FALSE(memory.Has("bad"));
  EXPECT_FALSE(memory.Has("flat"));
  EXPECT_EQ(shapes.Err().message(), "unexpected shape of debug variables: ErrorsByCode.bad, ErrorsByCode.flat");
}

TEST(DerivationTest, RestartCheck) {
  const std::string metric = "host.status.mysql_server_timings.total_count.tput";
  auto with = [&](double v) {
    Sample s;
    s.Put({metric, v, telemetry::kDerive});
    return s;
  };
  // The value is passed in by reference and carries the highest count from one check to the next.
  double remembered = 0;
  EXPECT_EQ(restartCheck(metric, with(1000), remembered), std::nullopt);
  EXPECT_EQ(restartCheck(metric, Sample(), remembered), std::nullopt);  // absent: kept
  EXPECT_EQ(remembered, 1000);
  // An equal value is no restart; only a real decrease is.
  EXPECT_EQ(restartCheck(metric, with(1000), remembered), std::nullopt);
  // The reason shows whole numbers, with the fraction cut off rather than rounded: 40.9 appears as
  // 40.
  EXPECT_EQ(restartCheck(metric, with(40.9), remembered),
            "host.status.mysql_server_timings.total_count.tput decreased from 1000 to 40");
}

// The records the server dropped for its /debug/querylog readers: the
// increase of every "*.ServeLogs" entry since the last poll, 0 while nothing
// is dropped, nothing when the server has no such counter.
TEST(DerivationTest, QuerylogDroppedIsTheIncreaseOfTheReadersEntries) {
  const Catalogue c = VtgateCatalogue();
  // Holds the server's count of the last poll, so each expected value is an increase over the line
  // before it.
  PollState state;
  const auto poll = [&](const char* counter) -> std::optional<double> {
    Poll p;
    json vars = json::object();
    // A null argument leaves the counter out of the document, which must give no specimen at all;
    // an empty counter object must give 0.
    if (counter != nullptr) vars["StreamlogDeliveryDroppedMessages"] = json::parse(counter);
    sampleQuerylogDropped(c, vars, state, p);
    const auto it = p.sample.Points.find("host.status.querylog_dropped.tput");
    if (it == p.sample.Points.end()) return std::nullopt;
    EXPECT_EQ(it->second.Type, telemetry::kCount);
    // The specimen and the poll's own field carry the same increase; the header describes the
    // field as the records dropped since the last poll.
    EXPECT_EQ(it->second.Value, p.querylogDropped);
    return it->second.Value;
  };
  EXPECT_EQ(poll(nullptr), std::nullopt);
  EXPECT_EQ(poll("{}"), 0);
  EXPECT_EQ(poll(R"({"VTGate.ServeLogs": 40, "VTGate.FileLog": 7})"), 40);  // counted from an empty counter
  // Entries that do not end in ".ServeLogs" are ignored, so the 9 under querylogz adds nothing.
  EXPECT_EQ(poll(R"({"VTGate.ServeLogs": 40, "VTGate.querylogz": 9})"), 0);
  // All matching entries are added before comparing: 45 + 5 = 50, which is 10 more than the last
  // 40.
  EXPECT_EQ(poll(R"({"VTGate.ServeLogs": 45, "TabletServer.ServeLogs": 5})"), 10);
  EXPECT_EQ(poll(R"({"VTGate.ServeLogs": 3})"), 3);  // the server restarted
}

TEST(CatalogueTest, TablesAsListed) {
  const Catalogue gate = VtgateCatalogue();
  EXPECT_EQ(gate.restartCheckMetric, "host.status.mysql_server_timings.total_count.tput");
  // The sizes are pinned so that an entry lost or added by accident is noticed; a deliberate
  // change to a table must update its number here.
  EXPECT_EQ(gate.gauges.size(), 16u);
  EXPECT_EQ(gate.timings.size(), 4u);
  EXPECT_EQ(gate.categories.size(), 23u);
  EXPECT_EQ(gate.rates.size(), 4u);
  EXPECT_EQ(gate.memory.size(), 21u);

  const Catalogue tablet = VttabletCatalogue();
  // An empty name turns the restart check off for this kind of server.
  EXPECT_EQ(tablet.restartCheckMetric, "");
  EXPECT_EQ(tablet.gauges.size(), 85u);
  EXPECT_EQ(tablet.timings.size(), 11u);
  EXPECT_EQ(tablet.categories.size(), 8u);
  EXPECT_TRUE(tablet.rates.empty());
  EXPECT_EQ(tablet.memory, gate.memory);

  // Building a map merges repeated keys, so its size equals the table's only when no variable is
  // listed twice.
  const std::map<std::string, std::string> gauges(tablet.gauges.begin(), tablet.gauges.end());
  EXPECT_EQ(gauges.size(), 85u);  // no variable twice
  EXPECT_EQ(gauges.at("TxReadPoolWaitTime"), "txread_pool_wait.time_us*");
  EXPECT_EQ(gauges.at("AppConnPoolIdleClosed"), "app_conn_pool_idle_closed.tput");
  EXPECT_EQ(gauges.at("TransactionPoolInUse"), "transaction_pool_inuse");
  EXPECT_EQ(gauges.at("MessagerPoolMaxCap"), "messager_pool_maxcap");
}

// Every catalogue variable of the fixtures is present, so the golden files
// show the whole metric set of a real server's answer.
TEST(PollTest, FixturesHoldEveryCatalogueVariable) {
  for (const auto& [file, c] :
       {std::pair{"vtgate_vars_1.json", VtgateCatalogue()}, std::pair{"vttablet_vars_1.json", VttabletCatalogue()}}) {
    const json vars = LoadJson(file);
    for (const Table* t : {&c.gauges, &c.timings, &c.categories, &c.rates}) {
      for (const auto& [v, name] : *t) EXPECT_TRUE(vars.contains(v)) << file << " lacks " << v;
    }
    // `vars` is const, so indexing cannot create a missing "memstats"; each fixture must contain
    // that object.
    for (const auto& [v, name] : c.memory) EXPECT_TRUE(vars["memstats"].contains(v)) << file << " lacks " << v;
  }
}

TEST(PollTest, VtgateGolden) {
  const Catalogue c = VtgateCatalogue();
  // All three polls share this state and must run in this order: the first fills the rate memory,
  // and the last is judged against the highest restart value of the earlier ones.
  PollState state;
  Poll first = pollDebugVars(c, LoadJson("vtgate_vars_1.json"), state, 42, ts::Ts(1700000000));
  EXPECT_EQ(first.sample.Host, 42u);
  EXPECT_EQ(first.sample.Timestamp, ts::Ts(1700000000));
  EXPECT_FALSE(first.restart);
  EXPECT_FALSE(first.shapes);
  // A successful poll ends the first-poll phase, so from the next one on new error categories are
  // reported.
  EXPECT_FALSE(state.first);
  ExpectGolden(Render(first.sample), "vtgate_poll_1.golden");

  Poll second = pollDebugVars(c, LoadJson("vtgate_vars_2.json"), state, 42, ts::Ts(1700000001));
  ExpectGolden(Render(second.sample), "vtgate_poll_2.golden");

  // This server's count of 10 lies below the remembered 10572, which sets the restart reason.
  Poll restarted = pollDebugVars(c, LoadJson("vtgate_vars_restarted.json"), state, 42, ts::Ts(1700000002));
  EXPECT_EQ(restarted.restart, "host.status.mysql_server_timings.total_count.tput decreased from 10572 to 10");
}

TEST(PollTest, VttabletGolden) {
  PollState state;
  Poll p = pollDebugVars(VttabletCatalogue(), LoadJson("vttablet_vars_1.json"), state, 7, ts::Ts(1700000000));
  EXPECT_FALSE(p.restart);
  EXPECT_FALSE(p.shapes);
  ExpectGolden(Render(p.sample), "vttablet_poll_1.golden");
}

// The decoder keeps everything a poll reads: a poll of what it decodes and
// one of the whole document are the same, for both kinds.
TEST(PollTest, DecoderKeepsWhatAPollReads) {
  json vtgate = LoadJson("vtgate_vars_1.json");
  // The additions up to the cases are data a poll has no use for, placed where the decoder has to
  // tell them from what it keeps.
  vtgate["memstats"]["BySize"] = json::array({{{"Size", 8}, {"Mallocs", 9}, {"Frees", 7}}});
  vtgate["memstats"]["PauseNs"] = json::array({1, 2, 3});
  vtgate["VtgateApi"]["Histograms"] = {{"Execute.commerce.primary", {{"500000", 3}, {"inf", 0}}}};
  // Histograms are dropped from timing variables only. QueriesProcessed is a category variable, so
  // a member of that name is an ordinary category and has to survive.
  vtgate["QueriesProcessed"]["Histograms"] = 5;  // a category that happens to be called so
  vtgate["Unread"] = json::array({1, 2});
  const std::pair<Catalogue, json> cases[] = {{VtgateCatalogue(), vtgate},
                                              {VttabletCatalogue(), LoadJson("vttablet_vars_1.json")}};
  for (const auto& [catalogue, doc] : cases) {
    Result<json> decoded = DebugVarsDecoder(catalogue).Decode(doc.dump());
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    // Two separate states, because a shared one would let the first poll change what the second
    // reports.
    PollState whole, kept;
    EXPECT_EQ(Render(pollDebugVars(catalogue, *decoded, kept, 1, ts::Ts(1)).sample),
              Render(pollDebugVars(catalogue, doc, whole, 1, ts::Ts(1)).sample));
    // Shows that something was really left out, for both kinds; a decoder that kept everything
    // would pass the comparison above.
    EXPECT_LT(decoded->dump().size(), doc.dump().size());
  }
  const json decoded = *DebugVarsDecoder(VtgateCatalogue()).Decode(vtgate.dump());
  EXPECT_FALSE(decoded.contains("Unread"));
  EXPECT_FALSE(decoded["memstats"].contains("BySize"));
  EXPECT_FALSE(decoded["VtgateApi"].contains("Histograms"));
  EXPECT_EQ(decoded["QueriesProcessed"]["Histograms"], 5);
  const DebugVarsDecoder d(VtgateCatalogue());
  // Several of these faults lie inside "Unread": a value that is only walked through must still
  // have matching brackets and closed strings. Text after the document and empty input are refused
  // as well.
  for (const char* bad : {"{\"MaxFds\": ", "{\"MaxFds\": 1,}", "{\"Unread\": [1}", "{\"Unread\": \"x}",
                          "{\"MaxFds\": tru}", "{\"MaxFds\" 1}", "{} x", "", "{\"a\":1 \"b\":2}"}) {
    EXPECT_EQ(d.Decode(bad).error().message(), "invalid character in JSON answer of /debug/vars") << bad;
  }
  // White space, escaped names and a document that is not an object.
  EXPECT_EQ(*d.Decode(" { \"Max\\u0046ds\" : 7 , \"Unread\" : {\"x\" : [\"]\\\"\"]} } "),
            json::parse(R"({"MaxFds":7})"));
  EXPECT_EQ(*d.Decode("{}"), json::object());
  // Valid JSON that is no object is handed back without an error; the poll loop is what turns it
  // away.
  EXPECT_EQ(*d.Decode("[1, 2]"), json::array({1, 2}));
}

TEST(PollTest, UnexpectedShapesNeverStopAPoll) {
  // Starts from a complete document and breaks one variable of each shape, so everything left
  // untouched must still be derived.
  json vars = LoadJson("vtgate_vars_1.json");
  vars["MaxFds"] = "1048576";
  // The largest finite double has the right shape and must pass through unchanged, without being
  // reported.
  vars["ConnCount"] = 1.7976931348623157e308;
  vars["MysqlServerTimings"] = json::array({1, 2});
  vars["QueriesProcessed"]["Select"] = nullptr;
  vars["ErrorsByCode"] = {{"INVALID_ARGUMENT", {"a", "b"}}};
  vars["ErrorsByDbType"] = "PRIMARY";
  vars["memstats"] = 12;
  PollState state;
  Poll p = pollDebugVars(VtgateCatalogue(), vars, state, 1, ts::Ts(1));
  // Sorting is by character code, which puts lower-case "memstats" last. As it is no object it is
  // named once, not once per member.
  EXPECT_EQ(p.shapes.message(),
            "unexpected shape of debug variables: ErrorsByCode.INVALID_ARGUMENT, ErrorsByDbType, MaxFds, "
            "MysqlServerTimings, QueriesProcessed.Select, memstats");
  EXPECT_FALSE(p.sample.Has("host.status.max_fds"));
  EXPECT_TRUE(p.sample.Has("host.status.queries_processed.tput"));  // the other categories still count
  EXPECT_EQ(p.sample.Points.at("host.status.conn_count").Value, 1.7976931348623157e308);
  EXPECT_GT(p.sample.GetNumMetrics(), 30u);
  // MysqlServerTimings supplies the restart metric; when it cannot be read, that counts as absent
  // and not as a drop to zero.
  EXPECT_FALSE(p.restart);  // the restart metric is absent this time
}

TEST(PollTest, NothingDerivableGivesAnEmptySample) {
  json vars = json::object();
  // Every gauge is present but 0, and only positive numbers produce specimens. The timings,
  // categories and memstats are missing altogether, which adds nothing either.
  for (const auto& [v, name] : VttabletCatalogue().gauges) vars[v] = 0;
  PollState state;
  EXPECT_EQ(pollDebugVars(VttabletCatalogue(), vars, state, 1, ts::Ts(1)).sample.GetNumMetrics(), 0u);
}

}  // namespace
}  // namespace tq::vitess
