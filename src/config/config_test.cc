/*
 * Exercises Config end to end through SampleAgent, an agent with a representative option set. A
 * typical test writes JSON files to a scratch directory, parses arguments and environment entries,
 * then compares either the error text or the "value/source" string that Show gives for an option.
 * The fixture's Parse replaces the agent before parsing, so checks made afterwards concern the
 * latest parse alone, while files already written stay in place for the following parses of the
 * same test. Tests that must mark options or change settings first call Parse on the agent's own
 * Config instead, because the fixture's version would discard those changes.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/config_testing.h"

namespace tq::config {
namespace {

using namespace std::chrono_literals;

using testing::SampleAgent;

// Each Parse runs on a freshly configured agent (a program parses once),
// with the default configuration files in a directory of the test's own.
class ConfigTest : public ::testing::Test {
 protected:
  // Tests that configure the agent directly before the first parse need one to exist already.
  void SetUp() override { Fresh(); }

  // The list order matters: agent.conf comes first, so it wins over global.conf where both name an
  // option. Replacing the agent drops values, sources and captured output together.
  void Fresh() { a_ = std::make_unique<SampleAgent>(Path("agent.conf") + "," + Path("global.conf")); }
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  void WriteFile(const std::string& name, const std::string& content) { dir_.Write(name, content); }
  // Values set this way carry the source "args", not "cmdline". The environment is replaced even
  // when `env` is empty, so variables of the machine running the tests can't change a result.
  Result<ParseOutcome> Parse(std::vector<std::string> args, std::vector<std::string> env = {}) {
    Fresh();
    a_->cfg.SetEnviron(std::move(env));
    return a_->cfg.Parse(args);
  }
  // "value/source" of an option.
  std::string Show(std::string_view name) { return a_->Show(name); }

  // Outlives every agent built by Fresh, and is declared before `a_` so that it is also destroyed
  // after it.
  testing::ScratchDir dir_;
  std::unique_ptr<SampleAgent> a_;
};

TEST_F(ConfigTest, PrecedenceCommandLineEnvironmentFilesBackendDefault) {
  WriteFile("agent.conf", R"({"log-level": 3, "max-sample-slots": 100, "binding": "file-a", "dry-run": true})");
  WriteFile("global.conf", R"({"log-level": 5, "max-sample-slots": 200, "binding": "file-b", "sample-interval": 60})");
  const char* argv[] = {"tq-vitess-metrics", "--binding=cmd", "-aggr-bin-proto=false"};
  // The first entry is the program name and is not parsed as an option. Only the Parse overload
  // without arguments reads this command line.
  a_->cfg.SetCommandLine(3, argv);
  a_->cfg.SetEnviron({"TQ_LOG_LEVEL=2", "TQ_BINDING=env", "PATH=/bin"});
  Result<ParseOutcome> r = a_->cfg.Parse();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->exit_code.has_value());

  EXPECT_EQ(Show("binding"), "cmd/cmdline");  // command line over all
  EXPECT_EQ(Show("aggr-bin-proto"), "false/cmdline");
  // The files offer 3 and 5 here, and both lose to the environment's 2.
  EXPECT_EQ(Show("log-level"), "2/environ");           // environment over files
  EXPECT_EQ(Show("max-sample-slots"), "100/cfgfile");  // the first file in the list wins
  EXPECT_EQ(Show("dry-run"), "true/cfgfile");
  EXPECT_EQ(Show("sample-interval"), "60/cfgfile");
  EXPECT_EQ(Show("host-id"), "0/");  // no source: the registered default
  EXPECT_EQ(a_->log_level, 2);
  EXPECT_EQ(a_->max_sample_slots, 100);
  EXPECT_FALSE(a_->aggr_bin_proto);

  // The backend's values fill only what no source set; unknown names and
  // values an option refuses are skipped.
  a_->cfg.SetMultipleWithSource("api", std::map<std::string, std::string>{{"binding", "api"},
                                                                          {"host-id", "42"},
                                                                          {"log-level", "1"},
                                                                          {"fault-duration", "soon"},
                                                                          {"no-such-option", "x"}});
  EXPECT_EQ(Show("binding"), "cmd/cmdline");
  EXPECT_EQ(Show("host-id"), "42/api");
  EXPECT_EQ(Show("log-level"), "2/environ");
  // "soon" is no duration, so the option keeps its default. The empty source shows that a refused
  // value does not count as set.
  EXPECT_EQ(Show("fault-duration"), "15s/");

  // Printing the usage leaves the record of sources alone.
  (void)a_->cfg.UsageText(true);
  (void)a_->cfg.UsageJSONText(true, false);
  EXPECT_EQ(a_->cfg.Source("host-id"), "api");
}

TEST_F(ConfigTest, CommandLineForms) {
  // A value may follow "=" or be the next argument, but a boolean switch stands alone: "--dry-run"
  // does not consume "-binding=a=b". The name ends at the first "=", so that argument yields
  // "a=b". Empty list items are dropped, turning ",x,,y," into x and y, and 1m30s is 60 + 30 = 90
  // seconds.
  Result<ParseOutcome> r = Parse({"-log-level", "6", "--dry-run", "-binding=a=b", "--fault-duration=1m30s",
                                  "--tag-denylist=,x,,y,", "--enable-offhost", "query-log", "pos1", "--host-id=5"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Show("log-level"), "6/args");
  EXPECT_EQ(Show("dry-run"), "true/args");
  EXPECT_EQ(Show("binding"), "a=b/args");
  EXPECT_EQ(a_->fault_duration, 90s);
  EXPECT_EQ(a_->tag_denylist.Items(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a_->enable_offhost.Choice(), "query-log");
  EXPECT_EQ(a_->host_id, 0u) << "options end at the first positional argument";
  EXPECT_EQ(a_->cfg.Args(), (std::vector<std::string>{"pos1", "--host-id=5"}));

  // A "--" ends the options and is itself consumed.
  ASSERT_TRUE(Parse({"--", "-host-id=7"}).ok());
  EXPECT_EQ(a_->host_id, 0u);
  EXPECT_EQ(a_->cfg.Args(), (std::vector<std::string>{"-host-id=7"}));
  // A lone "-" also ends the options, but is kept as the first positional argument.
  ASSERT_TRUE(Parse({"-", "-host-id=7"}).ok());
  EXPECT_EQ(a_->cfg.Args(), (std::vector<std::string>{"-", "-host-id=7"}));
}

TEST_F(ConfigTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Messages show the name with a single dash however it was typed. The twenty-digit number is
  // about 1e20, above the int64 limit of about 9.2e18, so it is out of range rather than
  // malformed. The list ",," has nothing left once empty items are dropped, and the duration "10"
  // lacks a unit.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--log-level=abc"}, "invalid value \"abc\" for flag -log-level: parse error"},
      {{"--log-level", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -log-level: value out of range"},
      {{"--log-level"}, "flag needs an argument: -log-level"},
      {{"--dry-run=maybe"}, "invalid boolean value \"maybe\" for -dry-run: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--enable-offhost", "querylog"}, "invalid value \"querylog\" for flag -enable-offhost: value not allowed"},
      {{"--tag-denylist=,,"}, "invalid value \",,\" for flag -tag-denylist: empty list"},
      {{"--fault-duration=10"}, "invalid value \"10\" for flag -fault-duration: parse error"},
  };
  for (const Case& c : cases) {
    Result<ParseOutcome> r = Parse(c.args);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Set on the agent left by the last case, since the fixture's Parse would build a new one with
  // the prefix "TQ". Entries are split at "=", so a prefix containing one could not match a name.
  a_->cfg.EnvPrefix = "T=Q";
  EXPECT_EQ(a_->cfg.Parse({}).error().message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, Environment) {
  // Names match without regard to case after the prefix, so TQ_Log_Level sets log-level. TQBINDING
  // lacks the underscore after the prefix and TQ_BINDING has no "=", so binding stays unset. The
  // token is split at the first "=" only and keeps "tok=en".
  Result<ParseOutcome> r = Parse({}, {"TQ_Log_Level=6", "TQ_=x", "TQ_NO_SUCH=1", "TQ_HOST_ID=abc", "OTHER_HOST_ID=9",
                                      "TQBINDING=x", "TQ_TAG_DENYLIST=a,,b", "TQ_BINDING", "TQ_API_TOKEN=tok=en"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Show("log-level"), "6/environ");
  EXPECT_EQ(Show("host-id"), "0/") << "a bad value is skipped";
  EXPECT_EQ(Show("tag-denylist"), "a,b/environ");
  EXPECT_EQ(Show("binding"), "/");
  EXPECT_EQ(Show("api-token"), "tok=en/environ");

  // The prefix itself is case-sensitive and must start the entry, which rules out tq_host_id and
  // XTQ_HOST_ID. Normalize does not check names against the option table: "TQ_=x" yields an empty
  // name, and an empty value is kept.
  EXPECT_EQ(a_->cfg.Normalize({"TQ_API_TOKEN=a=b", "TQ_=x", "tq_host_id=1", "XTQ_HOST_ID=2", "TQ_MAX_SAMPLE_SLOTS="}),
            (std::map<std::string, std::string>{{"api-token", "a=b"}, {"", "x"}, {"max-sample-slots", ""}}));
}

TEST_F(ConfigTest, JsonValuesAsOptionText) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Numbers pass through a double and come out in short form: 123456 stays as it is, but 1000000
  // becomes 1e+06. The largest uint64, 2^64 - 1, has no exact double and rounds to 2^64, printed
  // as 1.8446744073709552e+19. Object keys come out sorted, so "a" precedes "k" although the file
  // has them the other way round.
  const Case cases[] = {
      {"50", "50"},
      {"0.5", "0.5"},
      {"1000000", "1e+06"},
      {"123456", "123456"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"-2.5e-7", "-2.5e-07"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"true", "true"},
      {"\"text <&>\"", "text <&>"},
      {"[\"a\", 1, null, [true]]", "[a 1 <nil> [true]]"},
      {"{\"k\": \"v\", \"a\": 2.5}", "map[a:2.5 k:v]"},
      {"null", "<nil>"},
  };
  for (const Case& c : cases) {
    // binding is a string option, so it accepts whatever text the JSON value turns into and shows
    // it unchanged.
    WriteFile("agent.conf", "{\"binding\": " + c.json + "}");
    Result<ParseOutcome> r = Parse({});
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    EXPECT_EQ(Show("binding"), c.want + "/cfgfile") << c.json;
  }

  // A JSON integer reaches an integer option in float form and is refused.
  WriteFile("agent.conf", R"({"max-sample-slots": 2000000})");
  Result<ParseOutcome> r = Parse({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            Path("agent.conf") + ": invalid value \"2e+06\" for option max-sample-slots: parse error");
  // 20000 keeps its plain digits and so suits an integer option, while 2000000 becomes "2e+06",
  // which the double option can read. A name that is not registered is skipped whatever its value.
  WriteFile("agent.conf", R"({"max-sample-slots": 20000, "sample-interval": 2000000, "no-such-option": [1]})");
  r = Parse({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(a_->max_sample_slots, 20000);
  EXPECT_EQ(a_->sample_interval, 2e6);
}

TEST_F(ConfigTest, FileErrors) {
  struct Case {
    std::string content;
    std::string want_prefix;
  };
  // The outer object counts as one level, so 1000 nested arrays make 1001 and pass the limit. The
  // million unclosed brackets must report the depth, not the missing end, which shows that nesting
  // stops at the limit. In the last case the first object fills columns 1 to 16, so the second one
  // starts at column 18. An empty file is an error, not an empty configuration.
  const Case cases[] = {
      {"log-level = 3", Path("agent.conf") + ": parse error at line 1, column 1"},
      {"", Path("agent.conf") + ": parse error at line 1, column 1"},
      {"[1, 2]", Path("agent.conf") + ": the configuration is a JSON array, not an object"},
      {"{\"binding\": " + std::string(1000, '[') + std::string(1000, ']') + "}",
       Path("agent.conf") + ": exceeded max depth"},
      {"{\"binding\": " + std::string(1000000, '['), Path("agent.conf") + ": exceeded max depth"},
      {"{\"binding\": \"x\"} {}", Path("agent.conf") + ": parse error at line 1, column 18"},
  };
  for (const Case& c : cases) {
    WriteFile("agent.conf", c.content);
    Result<ParseOutcome> r = Parse({});
    ASSERT_FALSE(r.ok()) << c.content.substr(0, 40);
    // Only the start is compared, leaving room for detail after it.
    EXPECT_EQ(r.error().message().substr(0, c.want_prefix.size()), c.want_prefix) << r.error().message();
  }

  // Deep but within the limit, and large: read.
  WriteFile("agent.conf", "{\"binding\": " + std::string(999, '[') + std::string(999, ']') + "}");
  Result<ParseOutcome> r = Parse({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  // With the object, 999 arrays make exactly 1000 levels. Each array adds one pair of brackets to
  // the text, giving 1998 characters.
  EXPECT_EQ(a_->binding.size(), 2u * 999);
  std::string big = "{";
  // Builds roughly 6 MB of unknown names. log-level comes last, so it is set only if the whole
  // file is read.
  for (int i = 0; i < 100000; ++i) big += "\"unknown-" + std::to_string(i) + "\": \"" + std::string(40, 'x') + "\",";
  big += "\"log-level\": 5}";
  WriteFile("agent.conf", big);
  r = Parse({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Show("log-level"), "5/cfgfile");
}

TEST_F(ConfigTest, MissingFiles) {
  // Missing default files are never an error.
  ASSERT_TRUE(Parse({}).ok());

  // A file named explicitly must exist while config-file-strict is on.
  const std::string missing = Path("missing.conf");
  Result<ParseOutcome> r = Parse({"--config-file=" + missing});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");
  // Naming the file through the environment counts as explicit, just as on the command line.
  r = Parse({}, {"TQ_CONFIG_FILE=" + missing});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + missing + ": no such file or directory");

  EXPECT_TRUE(Parse({"--config-file=" + missing, "--config-file-strict=false"}).ok());
  // The strict switch may come from a different source than the file list, as both are settled
  // before the files are opened.
  EXPECT_TRUE(Parse({"--config-file=" + missing}, {"TQ_CONFIG_FILE_STRICT=false"}).ok());

  // An explicit list: the files that exist are read, in order.
  WriteFile("other.conf", R"({"log-level": 1})");
  r = Parse({"--config-file=" + Path("other.conf") + "," + missing, "--config-file-strict=false"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Show("log-level"), "1/cfgfile");

  // The environment can name the files and the parameter-store paths too;
  // a file may not redirect the list.
  WriteFile("other.conf", "{\"log-level\": 2, \"config-file\": \"" + Path("third.conf") + "\"}");
  WriteFile("third.conf", R"({"host-id": 3})");
  // The environment has already set the list, so the config-file entry inside other.conf has no
  // effect. third.conf is not read, and host-id keeps its default of 0.
  r = Parse({}, {"TQ_CONFIG_FILE=" + Path("other.conf")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Show("log-level"), "2/cfgfile");
  EXPECT_EQ(a_->host_id, 0u);
}

TEST_F(ConfigTest, VersionAndHelpSwitches) {
  // --version answers before the environment and the files are applied (a
  // strict missing file included).
  Result<ParseOutcome> r = Parse({"--version", "--config-file=" + Path("missing.conf")}, {"TQ_HOST_ID=5"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(a_->out, "tq-vitess-metrics version 1.9.155\n");
  // An empty source proves that TQ_HOST_ID=5 was not applied.
  EXPECT_EQ(a_->cfg.Source("host-id"), "");

  r = Parse({"-build-version"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(a_->out, a_->cfg.BuildVersion + "\n");

  for (const char* flag : {"--help", "-h"}) {
    r = Parse({flag});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(a_->out, a_->cfg.UsageText(false)) << flag;
  }
  // When both switches are given, the JSON form wins and is the only output.
  r = Parse({"--help-json", "--help"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(a_->out, a_->cfg.UsageJSONText(false, false));
  EXPECT_EQ(a_->out.find("dry-run"), std::string::npos) << "hidden options stay out";
}

TEST_F(ConfigTest, CurrentConfig) {
  ASSERT_TRUE(Parse({"--api-token=s3cr3t", "--log-level=6"}, {"TQ_DRY_RUN=1"}).ok());
  const CurrentOptions cur = a_->cfg.CurrentConfig();
  EXPECT_EQ(cur.size(), 19u);  // the 8 built-in options and the 11 above, hidden ones included
  auto show = [&](const std::string& name) {
    const CurrentOption& o = cur.at(name);
    return o.Value + "/" + o.Source + (o.Sensitive ? "/sensitive" : "");
  };
  // The sensitive value comes back in clear with its flag set; masking is left to whoever prints
  // the report.
  EXPECT_EQ(show("api-token"), "s3cr3t/args/sensitive");
  EXPECT_EQ(show("log-level"), "6/args");
  // The boolean option accepts "1" and reports it in its own text form, "true".
  EXPECT_EQ(show("dry-run"), "true/environ");
  EXPECT_EQ(show("h"), "false/");
  EXPECT_EQ(show("tag-denylist"), "uuid/");
  EXPECT_EQ(show("config-file"), a_->cfg.ConfigFile + "/");
  // The secret stays out of the usage texts.
  EXPECT_EQ(a_->cfg.UsageText(true).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(a_->cfg.UsageJSONText(true, true).find("s3cr3t"), std::string::npos);

  // Init starts a new record of sources.
  a_->cfg.Init();
  // The source was "args" before. The options themselves stay registered, or the lookup with `at`
  // would throw.
  EXPECT_EQ(a_->cfg.CurrentConfig().at("log-level").Source, "");
}

// A value that goes into an error text is a secret's too when the option is
// sensitive: it is masked there as in the usage.
TEST_F(ConfigTest, SecretsStayOutOfErrors) {
  // The mark must be in place before parsing, because the error text is built during Parse.
  a_->cfg.AddSensitive("host-id");
  Result<ParseOutcome> r = a_->cfg.Parse({"--host-id=pin-1234"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid value \"<sensitive>\" for flag -host-id: parse error");

  // The file survives the new agent that follows, but the sensitive mark does not and has to be
  // set again.
  WriteFile("agent.conf", R"({"host-id": "pin-1234"})");
  Fresh();
  a_->cfg.AddSensitive("host-id");
  r = a_->cfg.Parse({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            Path("agent.conf") + ": invalid value \"<sensitive>\" for option host-id: parse error");
}

// An option with a secret part shows only its redacted form in the usage
// texts and the current configuration the agent reports.
TEST_F(ConfigTest, RedactedOptionsShowTheirRedactedForm) {
  // Keeps the text before the first colon, so "mon:pw-4321" is shown as "mon:....".
  a_->cfg.AddRedacted("binding", [](std::string_view v) { return std::string(v.substr(0, v.find(':'))) + ":...."; });
  ASSERT_TRUE(a_->cfg.Parse({"--binding=mon:pw-4321"}).ok());
  EXPECT_EQ(a_->cfg.CurrentConfig().at("binding").Value, "mon:....");
  EXPECT_EQ(a_->cfg.UsageText(true).find("pw-4321"), std::string::npos);
  // The usage text prints the value after parsing, so it too has to go through the redactor.
  EXPECT_NE(a_->cfg.UsageText(true).find("\"mon:....\""), std::string::npos);
  EXPECT_EQ(a_->Show("binding"), "mon:pw-4321/args") << "the program itself reads the clear value";
}

TEST(ConfigDeathTest, RegisteringANameTwice) {
  Config cfg;
  cfg.Name = "prog";
  cfg.Init();
  std::string s;
  // Init has already registered config-file, so this single Add is the second registration. The
  // statement runs in a child process, whose error output must contain the program's name and the
  // option.
  EXPECT_DEATH(cfg.Add(&s, "config-file", "again"), "prog flag redefined: config-file");
}

}  // namespace
}  // namespace tq::config
