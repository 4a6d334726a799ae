// The explain environment and pipeline against the stand-in vtctl and
// vtexplain of tools/vtsubst, run through small wrapper scripts that set
// their mode, and the simulated server's /debug/vschema over loopback.
#include "agents/tq-vitess-metrics/explain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/testing/eventually.h"
#include "config/config_testing.h"
#include "log/testing/log_capture.h"
#include "tools/vtsim/vtsim.h"

namespace tq::vitess {
namespace {

using namespace std::chrono_literals;
using Sample = std::shared_ptr<api_client::QuerySample>;

std::string Vtsubst() { return std::getenv("TQ_VTSUBST"); }

// Gives a test its own scratch directory, simulated server and command line. The bin directory
// plays the server's directory, so the wrappers written there are the tools that initExplain
// finds. A test arranges its case by rewriting a wrapper or changing `snapshot_` before it calls
// Init or starts the dispatcher.
class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtsim::Options o;
    sim_ = std::make_unique<vtsim::Simulator>(o);
    ASSERT_TRUE(sim_->Start().ok());
    client_ = *NewVitessDB("127.0.0.1:" + std::to_string(sim_->port()));
    // Both tools start out with no extra shell lines; a test that needs another mode writes the
    // same name again, which replaces the wrapper.
    WriteTool("vtctl", "");
    WriteTool("vtexplain", "");
    // No vtgate file is ever created: only the directory of the first element matters. There is no
    // BuildVersion, so the tools get the single-dash flags and "master" is the primary's type
    // word.
    snapshot_ = {{"cmdline",
                  {Bin() + "/vtgate", "-topo_implementation", "etcd2", "-topo_global_server_address", "127.0.0.1:2379",
                   "-topo_global_root", "/vitess/global", "-cell", "zone1"}}};
  }

  std::string Bin() const { return dir_.Path("bin"); }

  // A wrapper named `name` in the bin directory: `shell` (lines of sh), then
  // the stand-in with the same arguments, every run logged.
  void WriteTool(const std::string& name, const std::string& shell) {
    dir_.Write("bin/" + name, "#!/bin/sh\nexport VTSUBST_LOG=" + dir_.Path("calls.log") + "\n" + shell + "\nexec " +
                                  Vtsubst() + "/" + name + " \"$@\"\n");
    // CheckTool refuses a file without execute bits. Setting the mode on every write also undoes
    // the 0644 or 0757 that an earlier case gave the same file.
    std::filesystem::permissions(dir_.Path("bin/" + name), std::filesystem::perms(0755));
  }

  // The argument vectors of the runs so far (without the program), in order.
  std::vector<std::vector<std::string>> Calls(const std::string& prog) const {
    // The log holds one JSON object per line and grows through the whole test, so the counts
    // include the runs made by Init. Without a log file the result is empty.
    std::vector<std::vector<std::string>> out;
    std::ifstream f(dir_.Path("calls.log"));
    for (std::string line; std::getline(f, line);) {
      nlohmann::json call = nlohmann::json::parse(line);
      if (call["prog"] != prog) continue;
      std::vector<std::string> argv = call["argv"];
      out.emplace_back(argv.begin() + 1, argv.end());
    }
    return out;
  }

  Error Init(ExplainEnv& env) { return initExplain(*client_, snapshot_, env); }

  config::testing::ScratchDir dir_;
  std::unique_ptr<vtsim::Simulator> sim_;
  std::shared_ptr<vitessDB> client_;
  nlohmann::json snapshot_;
};

// The flags and values that SetUp puts in the command line, in the order in which initExplain
// builds `topoArgs`.
const std::vector<std::string> kTopo = {"-topo_implementation",        "etcd2",
                                        "-topo_global_server_address", "127.0.0.1:2379",
                                        "-topo_global_root",           "/vitess/global"};

std::vector<std::string> WithTopo(std::vector<std::string> command) {
  std::vector<std::string> args = kTopo;
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

TEST(ParseVschema, ReshapesTheRunningFormIntoTheSourceForm) {
  // Beside the regular entries stand values of the wrong type: 7 among the column vindexes, a
  // string as table, 5 as vindex and 3 as keyspace. Of these only the vindex is rewritten; the
  // others must come through untouched.
  nlohmann::json vs = nlohmann::json::parse(R"({"routing_rules": {}, "keyspaces": {
    "ks": {"sharded": true, "error": null,
      "tables": {"t": {"name": "t", "ordered": [1],
                       "column_vindexes": [{"column": "id", "name": "hash", "type": "hash", "vindex": {}}, 7],
                       "auto_increment": {"column": "id", "sequence": {"name": "t_seq", "type": "sequence"}}},
                 "u": {"auto_increment": {"column": "id", "sequence": {"type": "sequence"}}},
                 "v": "not a table"},
      "vindexes": {"hash": {"params": {"a": "b"}}, "lookup": 5}},
    "odd": 3}})");
  Result<std::string> text = parseVschema(vs);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Both sides are parsed, so key order and spacing do not matter. Comparing whole documents also
  // shows that `routing_rules`, which stands outside "keyspaces", is gone and that "sharded" and
  // "error" stay.
  EXPECT_EQ(nlohmann::json::parse(*text), nlohmann::json::parse(R"({
    "ks": {"sharded": true, "error": null,
      "tables": {"t": {"column_vindexes": [{"column": "id", "name": "hash"}, 7],
                       "auto_increment": {"column": "id", "sequence": "t_seq"}},
                 "u": {"auto_increment": {"column": "id", "sequence": null}},
                 "v": "not a table"},
      "vindexes": {"hash": {"type": "hash"}, "lookup": {"type": "lookup"}}},
    "odd": 3})"));

  // Keyspaces missing, keyspaces of the wrong type, and two documents that are no objects at all
  // share one error text.
  for (const char* bad : {R"({})", R"({"keyspaces": []})", R"([])", "null"}) {
    nlohmann::json doc = nlohmann::json::parse(bad);
    EXPECT_EQ(parseVschema(doc).error().message(), "parseVschema error: incorrect vschema definition (no keyspaces)")
        << bad;
  }
}

TEST_F(ExplainTest, InitExplainPreparesTheEnvironmentFromTheCluster) {
  // Two cells make the comma list visible in the ListAllTablets call checked at the end.
  WriteTool("vtctl", "export VTSUBST_CELLS=zone1,zone2");
  ExplainEnv env;
  // The second Init is evaluated only when the assertion fails, so on success the log holds the
  // calls of a single preparation.
  ASSERT_FALSE(Init(env)) << Init(env).message();
  EXPECT_EQ(env.vtexplainPath, Bin() + "/vtexplain");
  EXPECT_EQ(env.vtctlPath, Bin() + "/vtctl");
  EXPECT_EQ(env.topoArgs, kTopo);
  // The source form: what the stand-in vtexplain refuses in the running form is gone.
  const nlohmann::json vschema = nlohmann::json::parse(env.vschema);
  EXPECT_EQ(vschema["customer"]["tables"]["customer"]["auto_increment"]["sequence"], "customer_seq");
  EXPECT_EQ(vschema["customer"]["vindexes"]["hash"], nlohmann::json({{"type", "hash"}}));
  EXPECT_FALSE(vschema["customer"]["tables"]["corder"].contains("ordered"));
  EXPECT_TRUE(env.schema.starts_with("CREATE TABLE `corder_seq`")) << env.schema;
  // The last statement gets its ";\n" as well, not only those between two tables.
  EXPECT_TRUE(env.schema.ends_with("CHARSET=utf8mb4;\n")) << env.schema;
  EXPECT_NE(env.schema.find("CREATE TABLE `customer` ("), std::string::npos);
  // Both cells, and the schema of the three masters in listing order.
  EXPECT_EQ(Calls("vtctl"), (std::vector<std::vector<std::string>>{
                                WithTopo({"GetCellInfoNames"}),
                                WithTopo({"ListAllTablets", "zone1,zone2"}),
                                WithTopo({"GetSchema", "zone1-0000000100"}),
                                WithTopo({"GetSchema", "zone1-0000000300"}),
                                WithTopo({"GetSchema", "zone1-0000000400"}),
                            }));
}

TEST_F(ExplainTest, InitExplainStopsAtTheFirstStepThatFails) {
  const std::string bin = Bin();
  // `arrange` spoils one thing after a fresh SetUp; `error` is the complete text expected from
  // Init.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // The cases follow the order of the steps in initExplain. Each leaves the earlier steps intact,
  // so the text proves which step stopped the preparation.
  const std::vector<Case> cases = {
      {"relative process name", [&] { snapshot_["cmdline"][0] = "vtgate"; },
       R"(initExplain: vtexplain path not absolute "vtexplain")"},
      {"no such directory", [&] { snapshot_["cmdline"][0] = "/nonexistent/bin/vtgate"; },
       R"(initExplain: "/nonexistent/bin/vtexplain" does not exist)"},
      {"not executable", [&] { std::filesystem::permissions(bin + "/vtexplain", std::filesystem::perms(0644)); },
       "initExplain: \"" + bin + "/vtexplain\" is not executable"},
      {"writable by everyone", [&] { std::filesystem::permissions(bin + "/vtexplain", std::filesystem::perms(0757)); },
       "initExplain: \"" + bin + "/vtexplain\" or its directory is writable by every user"},
      {"no vtctl", [&] { std::filesystem::remove(bin + "/vtctl"); },
       "initExplain: \"" + bin + "/vtctl\" does not exist"},
      {"no cell",
       [&] {
         // Removes the last two elements, "-cell" and "zone1"; the three topology values remain,
         // so the lookup fails at its fourth name.
         nlohmann::json& cmdline = snapshot_["cmdline"];
         cmdline.erase(cmdline.end() - 2, cmdline.end());
       },
       "initExplain: cell not found in cmdline"},
      {"vtctl fails", [&] { WriteTool("vtctl", "export VTSUBST_MODE=fail"); },
       R"(initExplain: error fetching db schema: "getDBSchema GetCellInfoNames error: Error executing vtctl: exit )"
       R"(status 1 : E0601 09:00:00.000000 vtctl.go:107] action failed: GetCellInfoNames failed to connect to )"
       R"(topology server: 127.0.0.1:2379\n")"},
      {"a cell name no program can take", [&] { WriteTool("vtctl", "export VTSUBST_MODE=badjson"); },
       R"(initExplain: error fetching db schema: "getDBSchema ListAllTablets error: Error executing vtctl: )"
       R"(fork/exec )" +
           bin + R"(/vtctl: invalid argument : ")"},
      {"broken schema answer",
       [&] {
         // Tablet 300 is the second of the three primaries. The schema of tablet 100 is read
         // before it without trouble, so the error has to name the alias that failed. The quotes
         // around the alias appear escaped because initExplain quotes the whole inner text once
         // more.
         dir_.Write("answers/schema-zone1-0000000300.json", R"({"table_definitions": [{"schema": 5}]})");
         WriteTool("vtctl", "export VTSUBST_DIR=" + dir_.Path("answers"));
       },
       R"(initExplain: error fetching db schema: "getDBSchema GetSchema(\"zone1-0000000300\") error: json: cannot )"
       R"(unmarshal number into Go struct field TableDefinitions.table_definitions.schema of type string")"},
  };
  for (const Case& c : cases) {
    // Running SetUp again restores the wrappers, their modes and the command line that the
    // previous case spoiled. The scratch directory stays the same, so `bin` remains valid, and the
    // lambdas reach `snapshot_` through the fixture, so they change the fresh one.
    SetUp();
    c.arrange();
    ExplainEnv env;
    EXPECT_EQ(Init(env).message(), c.error) << c.name;
  }
}

TEST_F(ExplainTest, OnlyMastersCountAndTheSchemaLimitIsOneHundredThousandBytes) {
  // The snapshot names no release, so only "master" marks a primary: the replica and the tablet
  // typed "primary" must both be left out.
  dir_.Write("answers/tablets.txt",
             "zone1-0000000100 commerce 0 master 10.0.0.1:15100 10.0.0.1:17100 [] 2026-01-01T00:00:00Z\n"
             "zone1-0000000101 commerce 0 replica 10.0.0.2:15101 10.0.0.2:17101 [] <null>\n"
             "zone1-0000000102 commerce 0 primary 10.0.0.3:15102 10.0.0.3:17102 [] <null>\n");
  WriteTool("vtctl", "export VTSUBST_DIR=" + dir_.Path("answers"));
  // The two sizes sit on either side of the limit: 99998 letters and the two added bytes make
  // exactly 100000, and one letter more goes over.
  for (const size_t size : {kMaxDBSchema, kMaxDBSchema + 1}) {
    // One table whose definition and ";\n" make `size` bytes.
    const nlohmann::json answer = {{"table_definitions", {{{"name", "t"}, {"schema", std::string(size - 2, 'x')}}}}};
    dir_.Write("answers/schema-zone1-0000000100.json", answer.dump());
    ExplainEnv env;
    const Error err = Init(env);
    // The schema is expected in the environment in both rounds, because initExplain stores it
    // before it tests the size.
    EXPECT_EQ(env.schema.size(), size);
    if (size == kMaxDBSchema) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), "initExplain: the DB schema size exceed the maximum allowed of 100 KiB");
    }
  }
  for (const auto& call : Calls("vtctl")) {
    // The six topology arguments take places 0 to 5, so the command stands at 6 and its own
    // argument at 7.
    if (call[6] == "GetSchema") {
      EXPECT_EQ(call[7], "zone1-0000000100");
    }
  }
}

// A server of release 22: the tools get the "--" flags it takes, and the
// tablets typed "primary" are the ones whose schema counts.
TEST_F(ExplainTest, ARelease22ServerGetsItsFlagFormAndItsPrimaries) {
  // This version alone switches the flag form and the type word; the rest of the command line
  // keeps its single dashes and is still understood.
  snapshot_["BuildVersion"] = "22.0.1";
  // Tablet 101 is typed "master", which does not count for this release, so GetSchema is asked of
  // tablet 100 only.
  dir_.Write("answers/tablets.txt",
             "zone1-0000000100 commerce 0 primary 10.0.0.1:15100 10.0.0.1:17100 [] 2026-01-01T00:00:00Z\n"
             "zone1-0000000101 commerce 0 master 10.0.0.2:15101 10.0.0.2:17101 [] <null>\n");
  WriteTool("vtctl", "export VTSUBST_DIR=" + dir_.Path("answers"));
  Explainer ex{ExplainEnv{}, *lastseen32p::NewSketch(kExplainFailureSlots), nullptr};
  ASSERT_FALSE(Init(ex.env));
  const std::vector<std::string> topo = {"--topo_implementation",        "etcd2",
                                         "--topo_global_server_address", "127.0.0.1:2379",
                                         "--topo_global_root",           "/vitess/global"};
  std::vector<std::string> getSchema = topo;
  getSchema.insert(getSchema.end(), {"GetSchema", "zone1-0000000100"});
  EXPECT_EQ(Calls("vtctl").back(), getSchema);
  // The three calls are GetCellInfoNames, ListAllTablets and one GetSchema.
  EXPECT_EQ(Calls("vtctl").size(), 3u);
  ASSERT_TRUE(explainQuery(ex, 1, "select sku from product", "commerce").ok());
  // The release also decides the flag form for vtexplain. The VSchema, the schema and the query
  // each travel as one argument.
  EXPECT_EQ(Calls("vtexplain").back(),
            (std::vector<std::string>{"--output-mode", "json", "--vschema", ex.env.vschema, "--schema", ex.env.schema,
                                      "--sql", "select sku from product"}));
}

TEST_F(ExplainTest, AHungVtctlIsKilledAtItsTimeLimit) {
  // The first vtctl command already hangs, so the test lasts about as long as kToolTimeLimit,
  // three seconds. Nothing was printed before the kill, which is why the expected text ends in " :
  // ".
  WriteTool("vtctl", "export VTSUBST_MODE=hang");
  ExplainEnv env;
  EXPECT_EQ(Init(env).message(),
            R"(initExplain: error fetching db schema: "getDBSchema GetCellInfoNames error: Error executing vtctl: )"
            R"(context deadline exceeded (signal: killed) : ")");
}

TEST(CanExplain, ReadsOnlyStatementsAndDecidesOncePerQuery) {
  ExplainFilter filter = *ExplainFilter::New(7500);
  // A SELECT needs FROM as a word of its own: "fromage from t" counts, "b.fromx" does not. An
  // INSERT needs a SELECT behind it, UPDATE and DELETE pass, and two statements in one text are
  // refused even though each would pass alone.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"select 1", false},
      {"select a from t where id = 5", true},
      {"SELECT `from` FROM t", true},
      {"select fromage from t", true},
      {"select a, b.fromx", false},
      {"insert into t values (1)", false},
      {"insert into t select * from u", true},
      {"update t set a = 1", true},
      {"delete from t where a = 2", true},
      {"replace into t values (1)", false},
      {"call p()", false},
      {"show tables", false},
      {"select a from t; select b from u", false},
  };
  // Each text gets its own identifier, counted from 101, because a verdict is remembered per
  // identifier and would otherwise answer for the next text.
  uint64_t id = 100;
  for (const auto& [text, want] : cases) EXPECT_EQ(filter.canExplain(text, ++id), want) << text;
  // Identifier 0 is refused although the same kind of text passes under another one.
  EXPECT_FALSE(filter.canExplain("select a from t", 0));
  // A query judged once is answered from memory, whatever its text now.
  EXPECT_TRUE(filter.canExplain("show tables", 102));
  // The memory works for refusals as well: 101 was judged on "select 1", so an explainable text no
  // longer helps it.
  EXPECT_FALSE(filter.canExplain("select a from t", 101));
}

TEST(PlanText, WrapsTheListWithSortedKeysAndEscapes) {
  Result<std::string> plan = planText("[\n    {\"SQL\": \"select a<b & c>d\", \"Plans\": [{\"b\": 1, \"a\": 2.5}]}\n]");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(*plan, R"({"ExplainType":"vitess/json/1","query_block":[{"Plans":[{"a":2.5,"b":1}],)"
                   R"("SQL":"select a\u003cb \u0026 c\u003ed"}]})");
  // A single object is valid JSON but not the list that a plan needs, so it fails with another
  // text than the broken JSON below.
  EXPECT_EQ(planText(R"({"SQL": "x"})").error().message(),
            "json.Unmarshal() error: json: cannot unmarshal object into Go value of type []interface {}");
  EXPECT_EQ(planText("[{\"SQL\": ").error().message(), "json.Unmarshal() error: invalid character in vtexplain output");
}

TEST_F(ExplainTest, AFailedQueryIsLeftAloneForAnHour) {
  Explainer ex{ExplainEnv{}, *lastseen32p::NewSketch(kExplainFailureSlots), nullptr};
  // Without a preparation the environment has no tool path, so the fatal error comes back and no
  // vtexplain run is started.
  EXPECT_EQ(explainQuery(ex, 1, "select a from t", "db").error(), ErrExplainFatal());

  ASSERT_FALSE(Init(ex.env));
  // The failure memory reads this clock, so the test can step to the exact second of the limit
  // without waiting.
  FakeClock clock(Time(std::chrono::seconds(1'800'000'000)));
  ex.clock = &clock;
  const std::string text = "select name from customer where customer_id = 1";
  Result<std::string> ok = explainQuery(ex, 1, text, "customer");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_TRUE(planText(*ok).ok()) << *ok;
  EXPECT_EQ(Calls("vtexplain").back(), (std::vector<std::string>{"-output-mode", "json", "-vschema", ex.env.vschema,
                                                                 "-schema", ex.env.schema, "-sql", text}));

  const std::string bad = "select a from cart_item";  // in no keyspace
  EXPECT_EQ(explainQuery(ex, 2, bad, "commerce").error().message(), "exit status 1");
  // One second and 3599 seconds after the failure the query is still refused. Since it runs again
  // at 3600, a refused attempt does not start the hour anew.
  for (const int64_t later : {1, 3599}) {
    clock.Set(Time(std::chrono::seconds(1'800'000'000 + later)));
    EXPECT_EQ(explainQuery(ex, 2, bad, "commerce").error(), ErrBlacklisted()) << later;
  }
  // The same query on another database is another key.
  EXPECT_EQ(explainQuery(ex, 2, bad, "null_database").error().message(), "exit status 1");
  clock.Set(Time(std::chrono::seconds(1'800'000'000 + 3600)));
  EXPECT_EQ(explainQuery(ex, 2, bad, "commerce").error().message(), "exit status 1");
  // The four runs are the success, the first failure, the one on the other database and the one
  // after the hour; the refusals in between started no tool.
  EXPECT_EQ(Calls("vtexplain").size(), 4u);
}

Sample MakeSample(uint64_t id, std::string db, std::string text) {
  auto s = std::make_shared<api_client::QuerySample>();
  s->Query = id;
  s->Database = std::move(db);
  s->Text = std::move(text);
  return s;
}

// Takes `n` samples from `q`, each within a generous limit.
std::map<uint64_t, Sample> Take(SampleQueue& q, size_t n) {
  // The map is keyed by query identifier because the order of arrival is not fixed: a sample that
  // skips the worker can overtake one that waits for its plan.
  std::map<uint64_t, Sample> out;
  for (size_t i = 0; i < n; ++i) {
    Sample s;
    // On a timeout the map comes back short, so the caller's check of its contents fails instead
    // of the test hanging.
    if (q.RecvUntil(&s, After(20s)) != ChanStatus::kOk) break;
    out[s->Query] = s;
  }
  return out;
}

TEST_F(ExplainTest, SamplesGoOnWithPlansWhereTheyCanBeExplained) {
  log::testing::LogCapture logs(log::INFO);
  features::Registry registry;
  ExplainSettings settings;
  settings.feature = registry.Register("Explain Query Samples", "Explain query samples");
  // The worker prepares its environment from this snapshot, so it finds the wrappers instead of
  // looking at the stored debug variables.
  settings.snapshot = &snapshot_;
  settings.stop = MakeSignal();
  // Sixteen places hold all six samples, so neither the sends below nor the forwarding waits for a
  // reader.
  SampleQueue input(16), output(16);
  std::thread dispatcher([&] { handleSamples(client_, input, output, settings); });

  // Sample 1 can be explained once its database name loses the backquotes. Samples 2 to 5 are
  // turned away before any run: an unknown database, a name with a space, a sample that carries an
  // error, and an INSERT without SELECT. Sample 6 passes these tests, but its table is in no
  // keyspace, so vtexplain itself fails.
  std::vector<Sample> in = {
      MakeSample(1, "`customer`", "select name from customer where customer_id = 1"),
      MakeSample(2, "unknown_database", "select name from customer where customer_id = 2"),
      MakeSample(3, "my db", "select name from customer where customer_id = 3"),
      MakeSample(4, "customer", "select name from customer where customer_id = 4"),
      MakeSample(5, "customer", "insert into customer (name) values ('x')"),
      MakeSample(6, "commerce", "select a from cart_item"),
  };
  // Index 3 is sample 4; apart from this error it would qualify like sample 1.
  in[3]->SampleError = "Deadlock found";
  for (const Sample& s : in) ASSERT_TRUE(input.Send(s));
  std::map<uint64_t, Sample> out = Take(output, in.size());
  ASSERT_EQ(out.size(), in.size());

  ASSERT_TRUE(out[1]->Plan);
  // The plan is JSON text inside a JSON string, so it takes a second parse to look into it.
  const nlohmann::json plan = nlohmann::json::parse(out[1]->Plan->get<std::string>());
  EXPECT_EQ(plan["ExplainType"], "vitess/json/1");
  EXPECT_EQ(plan["query_block"][0]["SQL"], "select name from customer where customer_id = 1");
  // The sample goes on with the cleaned database name, not only the tool run.
  EXPECT_EQ(out[1]->Database, "customer");
  for (uint64_t id : {2, 3, 4, 5, 6}) EXPECT_FALSE(out[id]->Plan) << id;
  EXPECT_EQ(Calls("vtexplain").size(), 2u);  // samples 1 and 6
  EXPECT_NE(logs.Find("Can't EXPLAIN query commerce / 0000000000000006: exit status 1"), "") << logs.text();
  // One query that cannot be explained is logged but does not turn the feature's state away from
  // Ok.
  EXPECT_EQ(settings.feature.Current().state, features::Ok);

  // Closing the input is what ends handleSamples. The join has to come before the queues and
  // settings go out of scope, since the thread holds references to them.
  input.Close();
  dispatcher.join();
}

TEST_F(ExplainTest, ABusyWorkerLetsTheSixthCandidateGoUnexplained) {
  // vtexplain waits for the gate, after saying it started.
  WriteTool("vtexplain",
            "touch " + dir_.Path("started") + "\nwhile [ ! -e " + dir_.Path("gate") + " ]; do sleep 0.01; done");
  ExplainSettings settings;
  settings.snapshot = &snapshot_;
  settings.stop = MakeSignal();
  SampleQueue input(16), output(16);
  std::thread dispatcher([&] { handleSamples(client_, input, output, settings); });

  const auto candidate = [](uint64_t id) {
    return MakeSample(id, "customer", "select name from customer where customer_id = " + std::to_string(id));
  };
  ASSERT_TRUE(input.Send(candidate(1)));
  // The marker shows that the worker has taken sample 1 out of its queue. Without this wait sample
  // 1 could still hold one of the five places, and sample 6 would find the queue full instead of
  // sample 7.
  ASSERT_TRUE(tq::testing::Eventually([&] { return std::filesystem::exists(dir_.Path("started")); }, 20s));
  // Samples 2 to 6 fill the queue of kExplainQueueSize, so sample 7 finds no place and goes
  // straight to the output.
  for (uint64_t id = 2; id <= 7; ++id) ASSERT_TRUE(input.Send(candidate(id)));
  // While the gate is shut the worker can forward nothing, so the first sample to come out must be
  // the one that was passed by.
  std::map<uint64_t, Sample> first = Take(output, 1);
  ASSERT_TRUE(first.contains(7));
  EXPECT_FALSE(first[7]->Plan);

  // The gate file stays, so it frees the waiting run and lets the five later ones straight
  // through. It has to appear within the time limit of the first run, three seconds, or sample 1
  // would lose its plan.
  dir_.Write("gate", "");
  std::map<uint64_t, Sample> rest = Take(output, 6);
  ASSERT_EQ(rest.size(), 6u);
  // Sample 1 and the five queued ones all carry plans: waiting in the queue costs a sample time
  // but not its explanation.
  for (const auto& [id, s] : rest) EXPECT_TRUE(s->Plan) << id;
  input.Close();
  dispatcher.join();
}

}  // namespace
}  // namespace tq::vitess
