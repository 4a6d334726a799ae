/*
 * Checks the agents' common start-up: the option table, the helpers that clamp or expand option
 * values, and whole runs of ConfigInit against an HTTP backend on loopback. A fixture turns the
 * start-up's exits into exceptions, so a run ends either in a normal return or in a status and
 * text that a test can compare. After a run the tests look at what it left behind: the
 * process-wide options, API client, ticker and digest settings, the captured log and output, and
 * the requests the backend received. Because that state outlives a run, the options are reset
 * before each one and every set of default arguments names a new lock directory.
 */
#include "agents/metricagent/startup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/common/testing/startup_testing.h"
#include "agents/dbagent/options.h"
#include "agents/dbagent/tag_lists.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/sample_settings.h"
#include "api-client/client.h"
#include "api-client/testing/backend.h"
#include "config/config_testing.h"
#include "core/digest/digest.h"
#include "core/digest/settings.h"
#include "log/testing/log_capture.h"
#include "port/panic.h"
#include "security-gateway/client/client.h"

namespace tq::metricagent {
namespace {

using api_client::testing::Backend;
using api_client::testing::SeenRequest;

// The tests search usage text, help output, logs and request bodies for this string, so it must
// stay distinctive enough not to turn up there by chance.
constexpr char kToken[] = "tok-7f3a9c";

// Thrown by the exit hooks to unwind out of ConfigInit, carrying the exit status and text to Run,
// which hands them to the test. The test process itself keeps going.
struct Exited {
  int code;
  std::string text;
};

TEST(OptionsTest, FrameworkTableDefaultsHelpHiddenAndSensitive) {
  // Each row holds the option's name, its default as text, its help text and whether it is hidden.
  // Defaults are in printed form, so two minutes is "2m0s" and one hour "1h0m0s". A change to an
  // option's default or help text has to be made here as well.
  const agents_testing::OptionRow rows[] = {
      {"credentials-file", "",
       "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h host "
       "number, %t host type",
       false},
      {"aggr-bin-proto", "true", "Use the binary protocol when sending to tq-aggregator", false},
      {"sample-batch-size", "0", "DEPRECATED", true},
      {"fault-duration", "15s", "How long to gather extra data when there is a fault", false},
      {"fault-interlude", "2m0s", "How long after a fault before triggering another", false},
      {"robust-rate", "1", "Maximum permitted panics per second", true},
      {"robust-timeout", "5s", "Maximum permitted time for exceeding --robust-rate", true},
      {"aggr-uri", "{RUNDIR}/tq-aggregator/ipc.gob,127.0.0.1:8034", "The URI of the Tervane tq-aggregator agent",
       false},
      {"binding", "", "The bindings given to tq-vitess-query for this host", false},
      {"proxy-uri", "", "The URI for a http, https or socks5 proxy", false},
      {"api-uri", kDefaultAPIURI, "The URI of the Tervane API", false},
      {"override-os-certs", "false", "Use embedded CA certificates instead of the ones supplied by the OS", true},
      {"skip-certs", "false",
       "Make TLS accept any certificate presented by the server and any host name in that certificate", true},
      {"api-token", "", "The token to use for API communications", false},
      {"query-obfuscation", "0", "Obfuscate SQL: 0=raw, 1=digest, 2=checksum", false},
      {"max-digest-length", "2048", "Max length of query text to be digested (-1=infinite)", false},
      {"log-dir", "/var/log/tervane/", "Directory where this program will write its log (for --log-type=file)", false},
      {"log-type", "file", "Output type for logging (file|syslog|stderr)", false},
      {"log-max-size", "50", "Max. size (in MB) for the log; zero to disable rotation", false},
      {"log-max-backups", "5", "Max. number of logs to keep (0=infinite)", false},
      {"fetch-config", "true", "Fetch configuration from, and report it to, the API", true},
      {"lock-dir", "/var/lock/tervane", "Directory where this program will write its lock file", false},
      {"pid-dir", "/var/run", "Directory where this program will write its PID file", true},
      {"run-dir", "/var/run/tervane", "Base run directory for Tervane's agents", false},
      {"event-resend-period", "1h0m0s", "Duration to wait between resending common events", false},
      {"max-query-slots", "20000", "Max number of families to simultaneously track", false},
      {"strip-columns-regexp", "", "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp",
       true},
      {"strip-columns-regexp-insert", "", "When digesting, strip columns from INSERT when query matches regexp", true},
      {"strip-columns-regexp-select", "", "When digesting, strip columns from SELECT when query matches regexp", true},
      {"strip-columns-regexp-update", "", "When digesting, strip columns from UPDATE when query matches regexp", true},
      {"digest-protect-regexp", "", "When digesting, protect literals that match the regexp", false},
      {"top-table-limit", "50", "Top-N limit for table/collection/column/index size metrics", false},
      {"top-schema-limit", "50", "Top-N limit for database/schema/keyspace size metrics", false},
      {"disable-sampling", "false", "Do not send samples of queries to Tervane when sent", false},
      {"dyn-sample-text", "false", "Allow dynamically enabling full query sampling when instructed by supervisor",
       false},
      {"query-whitelist-pattern", "",
       "Regular expression describing the queries that should be sampled. If not specified defaults to all queries. "
       "Operates independently of query-blacklist-pattern.",
       false},
      {"query-blacklist-pattern", "",
       "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
       "queries. Operates independently of query-whitelist-pattern.",
       false},
      {"disable-sampling-text", "false", "Disable sending query text with samples", false},
      {"security-gateway", "", "Security Gateway URI", true},
      {"query-comment-pattern", "",
       "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired part "
       "of comment.",
       false},
      {"sample-text-whitelist", "",
       "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text is set.",
       false},
      {"host-tags", "", "A comma-separated list of tags to be applied to the host.", false},
      {"tags-sync-mode", "merge",
       "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided set.",
       false},
  };
  config::Config cfg;
  cfg.Name = "tq-vitess-metrics";
  cfg.Init();
  Options opts;
  RegisterOptions(cfg, opts);
  agents_testing::ExpectOptionTable(cfg, rows);
  // Checked apart from the table, which has no row for it: only its presence and its hidden flag
  // are pinned, not its default or help text.
  EXPECT_TRUE(cfg.Lookup("profiling"));
  EXPECT_TRUE(cfg.IsHidden("profiling"));
  EXPECT_TRUE(cfg.IsSensitive("api-token"));
  // The option needs a real value here, or the search for the token in the usage text below would
  // prove nothing.
  ASSERT_FALSE(cfg.Parse({"--api-token=" + std::string(kToken)}).error());
  const std::string text = cfg.UsageText(false);
  EXPECT_EQ(text.find(kToken), std::string::npos);
  const size_t at = text.find("\"<sensitive>\"");
  ASSERT_NE(at, std::string::npos);
  // Goes back from the placeholder to the start of its line and compares 12 characters: two
  // spaces, a dash and the nine letters of the name. If the placeholder stood on the very first
  // line, rfind would give npos, and adding 1 wraps to 0, which is still the line's start.
  EXPECT_EQ(text.substr(text.rfind('\n', at) + 1, 12), "  -api-token");
}

TEST(DerivedValuesTest, Clamps) {
  struct Case {
    int64_t sample, important, want_sample, want_important;
  };
  // A sample length of zero or below becomes 63488, and the important length is then held between
  // the sample length and 63488. So {0, 16384} gives 63488 for both, {8000, 4000} lifts the second
  // to 8000, and {63488, 63489} cuts the second by one.
  const Case cases[] = {
      {4096, 16384, 4096, 16384}, {0, 16384, 63488, 63488},     {8000, 4000, 8000, 8000},
      {-5, 70000, 63488, 63488},  {63488, 63489, 63488, 63488},
  };
  for (const Case& c : cases) {
    int64_t s = c.sample, i = c.important;
    // Both arguments are changed in place, hence the copies: the originals are still needed for
    // the failure messages.
    ClampSampleLengths(s, i);
    EXPECT_EQ(s, c.want_sample) << c.sample << " " << c.important;
    EXPECT_EQ(i, c.want_important) << c.sample << " " << c.important;
  }
  // Zero and -1, which the option's help calls infinite, both end at the ceiling of 65000, as does
  // anything above it; a small positive length such as 1 is kept.
  EXPECT_EQ(ClampDigestLength(-1), 65000);
  EXPECT_EQ(ClampDigestLength(0), 65000);
  EXPECT_EQ(ClampDigestLength(65001), 65000);
  EXPECT_EQ(ClampDigestLength(1), 1);
  EXPECT_EQ(ReplaceCredentialsPlaceholders("/etc/t/%t-%h.json", 42, "vitess"), "/etc/t/vitess-42.json");
  // A doubled percent sign is no escape: after the two %h give "77", the first percent stays as it
  // is and the second starts a %t, which gives "%v".
  EXPECT_EQ(ReplaceCredentialsPlaceholders("%h%h%%t", 7, "v"), "77%v");
}

// ConfigInit in this process, against a backend on loopback, with exits that
// throw and without pinning or signal handling.
class StartupTest : public ::testing::Test {
 protected:
  // The options and the host type are process-wide, so they are set afresh for each test. The host
  // type is what %t in the credentials file name expands to.
  void SetUp() override {
    Opts() = Options{};
    dbagent::Opts() = dbagent::Options{};
    SetHostType("vitess");
    // The status and body for the configuration fetch are looked up at each request, so a test
    // changes the remote configuration by assigning the fields before a run. Other requests,
    // including the PUT that reports the configuration, get an empty JSON object with status 200.
    backend_.Answer([this](const SeenRequest& r, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (r.method == "GET" && r.target.find("/config") != std::string::npos) {
        res.status = config_status_;
        res.set_content(remote_config_, "application/json");
        return;
      }
      res.status = 200;
      res.set_content("{}", "application/json");
    });
    // Both exits must leave by throwing: if one returned, ConfigInit would carry on past the point
    // where the program would have ended.
    hooks_.exits.fatal = [](int code, const std::string& m) { throw Exited{code, m}; };
    hooks_.exits.exit = [](int code, const std::string& m) { throw Exited{code, m}; };
    hooks_.exits.out = [this](std::string_view s) { out_ += s; };
    // Only records that the start-up got as far as starting signal handling; no handler is
    // installed in the test process.
    hooks_.start_signals = [this] { signals_started_ = true; };
  }
  // The ticker and the digest settings outlive the fixture and would otherwise reach the next
  // test; the ticker is null when no run got far enough to make one. The token check here covers
  // the log of each test in the fixture, whatever that test was about.
  void TearDown() override {
    if (std::shared_ptr<polytick::Ticker> t = SharedTicker()) t->Stop();
    digest::ResetSettings();
    EXPECT_EQ(logs_.text().find(kToken), std::string::npos) << "the token was logged";
  }

  // Arguments with which a run succeeds. Each call names a new lock directory (lock1, lock2 and so
  // on), because a run's lock is held for the life of the process and a second run for host 42 in
  // the same directory would exit with status 5. The run directory is shared by the runs of a
  // test.
  std::vector<std::string> Defaults() const {
    return {"--host-id=42",
            "--api-token=" + std::string(kToken),
            "--api-uri=" + backend_.url(),
            "--log-type=stderr",
            "--lock-dir=" + dir_.Path("lock" + std::to_string(++locks_)),
            "--run-dir=" + dir_.Path("run")};
  }
  // Runs ConfigInit with these arguments; the exit it took, if any.
  std::optional<Exited> Run(std::vector<std::string> args) {
    // A fresh configuration each time, as the program has one per run.
    cfg_ = std::make_unique<config::Config>();
    cfg_->Name = "tq-vitess-metrics";
    cfg_->Version = "1.9.155";
    cfg_->Synopsis = "Tervane's Vitess server agent.\n";
    // The check-in is expected to carry the last word of this text as its "sha", so the two must
    // be changed together.
    cfg_->BuildVersion = "# Built Fri, 09 Oct 2026 02:01:59 +0000 with gcc linux/amd64 at 0123456789abcdef";
    cfg_->ConfigFile = "";
    // With this prefix the option max-sample-length is read from TQ_MAX_SAMPLE_LENGTH.
    cfg_->EnvPrefix = "TQ";
    cfg_->Init();
    // This option belongs to the program and not to the common table, so it has to be added before
    // ConfigInit reads the command line.
    cfg_->Add(&binding_http_, "binding-http", "Vitess' VTGate/VTTablet URI for the HTTP endpoint");
    cfg_->SetEnviron(environ_);
    cfg_->SetOutput([this](std::string_view s) { out_ += s; });
    // A test may run the start-up several times; without this, a value set by an earlier run could
    // pass for the result of a later one.
    Opts() = Options{};
    dbagent::Opts() = dbagent::Options{};
    args.insert(args.begin(), "tq-vitess-metrics");
    std::vector<const char*> argv;
    // The pointers refer into the strings of args, which is therefore left unchanged from here on
    // and lives until ConfigInit has returned.
    for (const std::string& a : args) argv.push_back(a.c_str());
    cfg_->SetCommandLine(static_cast<int>(argv.size()), argv.data());
    try {
      // Only the exits are caught. A Panic or another exception passes through and fails the test.
      ConfigInit(*cfg_, hooks_);
    } catch (const Exited& e) {
      return e;
    }
    return std::nullopt;
  }
  // The extra arguments come after the defaults, and the tests rely on the last of two equal flags
  // winning: "--host-id=0" replaces the default 42 and leads to the missing host id failure.
  std::optional<Exited> RunWith(std::vector<std::string> extra) {
    std::vector<std::string> args = Defaults();
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  // The backend belongs to the fixture and is not cleared between runs, so in a test with several
  // runs this is not limited to the latest one.
  std::vector<SeenRequest> Seen(const std::string& method, const std::string& part) const {
    return agents_testing::Requests(backend_, method, part);
  }

  // Declared first, so it is made before the other members and destroyed after them, and lines
  // logged while they are torn down are still captured.
  log::testing::LogCapture logs_{log::DEBUG};
  config::testing::ScratchDir dir_;
  Backend backend_;
  std::mutex mu_;
  int config_status_ = 200;
  std::string remote_config_ = "{}";
  std::unique_ptr<config::Config> cfg_;
  std::vector<std::string> environ_;
  std::string binding_http_;
  StartupHooks hooks_;
  std::string out_;
  bool signals_started_ = false;
  mutable int locks_ = 0;  // each run its own lock directory unless a test says otherwise
};

TEST_F(StartupTest, FetchesAppliesAndReportsTheRemoteConfiguration) {
  // Three kinds of value are mixed here: ones the backend may set, ones that the command line
  // below also gives (host-id and query-log) and one that is refused from this source
  // (dyn-sample-text).
  remote_config_ = R"({"max-sample-length": "0", "dyn-sample-text": "true", "tag-denylist": "uuid,user",
                       "max-digest-length": "-1", "host-id": "99", "query-log": "/remote/q.csv"})";
  // No result means that ConfigInit returned without taking an exit. With the delimiters ":;" the
  // colon parts a tag's key from its value and the semicolon parts the tags, which the digest
  // further down depends on.
  ASSERT_FALSE(RunWith({"--query-log=/local/q.csv", "--log-level=6", "--tag-delimiters=:;"}));

  const Options& o = Opts();
  const dbagent::Options& q = dbagent::Opts();
  EXPECT_EQ(q.host_id, 42u);  // the command line wins over the backend
  EXPECT_EQ(q.query_log, "/local/q.csv");
  EXPECT_EQ(q.max_sample_length, 63488);  // 0 from the backend, clamped
  // The backend does not send this one; it follows because the important length may not be below
  // the sample length.
  EXPECT_EQ(q.max_important_sample_length, 63488);
  EXPECT_FALSE(o.dyn_sample_text);      // never taken from the backend
  EXPECT_TRUE(q.disable_user_metrics);  // "user" in the deny list
  EXPECT_FALSE(q.disable_db_metrics);
  EXPECT_EQ(dbagent::QueryTagLists().deny, (std::unordered_set<std::string>{"uuid", "user"}));
  EXPECT_EQ(o.max_digest_length, 65000);
  // The digest code has its own copy of the limit, so this shows that the clamped value, and not
  // the -1 received, was passed on.
  EXPECT_EQ(digest::MaxDigestLength(), 65000);
  // The comment tags are read with the configured delimiters.
  std::string sql = "select 1 /* app:web;route:x */";
  EXPECT_EQ(digest::Digest(sql, digest::MySQLDialect).tags.Owned(),
            (std::vector<digest::Tag>{{"app", "web"}, {"route", "x"}}));
  EXPECT_EQ(o.aggr_uri.Items(),
            (std::vector<std::string>{dir_.Path("run") + "/tq-aggregator/ipc.gob", "127.0.0.1:8034"}));
  EXPECT_TRUE(signals_started_);
  ASSERT_NE(API(), nullptr);
  // The client may write because --dry-run was not given; a run with that flag is checked in
  // another test.
  EXPECT_FALSE(API()->ReadOnly());
  ASSERT_NE(SharedTicker(), nullptr);
  ASSERT_NE(SamplePatternFilter(), nullptr);
  EXPECT_EQ(SecurityGatewayClient(), nullptr);

  // The fetch, then the report with the token masked and the sources kept.
  const std::vector<SeenRequest> get = Seen("GET", "/v2/hosts/42/agents/tq-vitess-metrics/config");
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0].Header("Authorization"), "Bearer " + std::string(kToken));
  const std::vector<SeenRequest> put = Seen("PUT", "/v2/hosts/42/agents/tq-vitess-metrics/config/current?version=1");
  ASSERT_EQ(put.size(), 1u);
  const nlohmann::json elems = nlohmann::json::parse(put[0].body)["Elems"];
  EXPECT_EQ(elems["api-token"]["value"], "secret");
  EXPECT_EQ(elems["api-token"]["sensitive"], true);
  EXPECT_EQ(elems["api-token"]["source"], "cmdline");
  EXPECT_EQ(elems["max-sample-length"]["source"], "api");
  // The report is made after clamping: the backend sent "0", yet the value in use, 63488, is
  // reported, and the source still reads "api".
  EXPECT_EQ(elems["max-sample-length"]["value"], "63488");
  EXPECT_EQ(elems["dyn-sample-text"]["value"], "false");
  EXPECT_EQ(elems["host-id"]["value"], "42");
  // An option left at its default has no source key at all. It is tested with contains because
  // operator[] on a const json object requires the key to exist.
  EXPECT_FALSE(elems["robust-rate"].contains("source"));
  EXPECT_EQ(put[0].body.find(kToken), std::string::npos);

  // The start-up check-in and event.
  const std::vector<SeenRequest> checkin = Seen("POST", "/v2/hosts/42/agents/tq-vitess-metrics/checkin");
  ASSERT_EQ(checkin.size(), 1u);
  const nlohmann::json status = nlohmann::json::parse(checkin[0].body);
  EXPECT_EQ(status["version"], "1.9.155");
  EXPECT_EQ(status["sha"], "0123456789abcdef");
  const std::vector<SeenRequest> events = Seen("POST", "/v2/events");
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::json event = nlohmann::json::parse(events[0].body);
  EXPECT_EQ(event["type"], "Agent Startup");
  EXPECT_EQ(event["message"], "tq-vitess-metrics starting version 1.9.155");
  EXPECT_EQ(event["host"], 42);

  // The log line shows the aggregator list as configured, with {RUNDIR} unreplaced and the items
  // parted by a space, whereas the option itself holds the expanded path. The binding is blank as
  // none was given.
  EXPECT_NE(logs_.Find("tq-vitess-metrics version 1.9.155 on host 42 starting (binding ), sending to "
                       "[{RUNDIR}/tq-aggregator/ipc.gob 127.0.0.1:8034] and " +
                       backend_.url()),
            "");
  EXPECT_NE(logs_.Find("Disabling 'user' query tag metrics"), "");
}

TEST_F(StartupTest, EveryFailureEndsWithItsStatusAndText) {
  struct Case {
    std::vector<std::string> args;  // after the defaults
    int code;
    std::string text;  // a prefix of the exit's text
    int config_status = 200;
  };
  // The order matters: the loop expects the first three cases to fail before any request is made,
  // so a new case belongs after them. Status 3 stands for a missing token, 4 for a bad proxy, 7
  // for a failed configuration fetch, 1 for the other errors and 0 for the informational flags.
  const std::vector<Case> cases = {
      {{"--nope"}, 1, "flag provided but not defined: -nope"},
      {{"--host-id=0"}, 1, "host-id flag required."},
      {{"--api-token="}, 3, "api-token flag required."},
      {{"--proxy-uri=ftp://proxy:21"}, 4, "bad proxy: unknown scheme ftp"},
      {{}, 7, "failed to get config from the API: ", 500},
      {{"--log-type=syslog"}, 1, "syslog unsupported"},
      {{"--log-type=journal"}, 1, "illegal value for --log-type: journal"},
      {{"--log-type=file", "--log-dir=/proc/no/such/dir"}, 1, "open /proc/no/such/dir/tq-vitess-metrics_42.log"},
      {{"--tags-sync-mode=Merge"}, 1, "Illegal value for --tags-sync-mode: \"Merge\""},
      {{"--strip-columns-regexp=("}, 1, "Invalid strip-columns-regexp regexp \"(\" : "},
      {{"--strip-columns-regexp-update=a("}, 1, "Invalid strip-columns-regexp-update regexp \"a(\" : "},
      {{"--digest-protect-regexp=("}, 1, "Invalid digest-protect-regexp regexp \"(\" : "},
      {{"--query-comment-pattern=("}, 1, "Invalid query-comment-pattern regexp \"(\" : missing ): ("},
      {{"--query-whitelist-pattern=("}, 1, "Invalid whitelist pattern: "},
      {{"--query-blacklist-pattern=("}, 1, "Invalid blacklist pattern: "},
      {{"--help-secret"}, 0, ""},
      {{"--license"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--version"}, 0, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // The case with the failing backend has no arguments, so args[0] would be out of range there
    // and a fixed label is used.
    SCOPED_TRACE(c.args.empty() ? "config 500" : c.args[0]);
    // Set for each case, so that the 500 of one case does not carry over into the next.
    config_status_ = c.config_status;
    const size_t requests_before = backend_.seen().size();
    std::optional<Exited> e = RunWith(c.args);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.code);
    // Only the beginning is compared, which leaves room for details that follow it, such as the
    // regexp engine's own message. The full text is printed on a mismatch.
    EXPECT_EQ(e->text.substr(0, c.text.size()), c.text) << e->text;
    // A case may fail late enough to have made a ticker, and TearDown stops just the one that is
    // current at the end of the test.
    if (std::shared_ptr<polytick::Ticker> t = SharedTicker()) t->Stop();
    // Nothing reaches the backend before the host id and the token are known.
    if (i < 3) {
      EXPECT_EQ(backend_.seen().size(), requests_before);
    }
  }
}

TEST_F(StartupTest, HelpAndLicenceOutput) {
  ASSERT_TRUE(RunWith({"--help-secret"}));
  EXPECT_NE(out_.find("-robust-rate"), std::string::npos);  // hidden options too
  EXPECT_NE(out_.find("\"<sensitive>\""), std::string::npos);
  EXPECT_EQ(out_.find(kToken), std::string::npos);
  // Output is appended over the runs of a test, so it is emptied before the next run; otherwise
  // the hidden option printed above would still be found when the plain help is checked.
  out_.clear();
  ASSERT_TRUE(RunWith({"--license"}));
  // Searching backwards from position 0 can only match at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(out_.rfind("tq-vitess-metrics version 1.9.155\n", 0), 0u);
  for (const char* lib : {"libcurl", "OpenSSL", "zlib", "RE2", "nlohmann/json", "gperftools"}) {
    EXPECT_NE(out_.find(lib), std::string::npos) << lib;
  }
  out_.clear();
  ASSERT_TRUE(RunWith({"--help"}));
  EXPECT_EQ(out_.find("-robust-rate"), std::string::npos);
  EXPECT_NE(out_.find("-binding-http"), std::string::npos);
}

TEST_F(StartupTest, SampleAndDigestSettings) {
  ASSERT_FALSE(RunWith({"--fetch-config=false", "--sample-text-whitelist=123, 0123456789abcdef, nope, 5",
                        "--credentials-file=/etc/tervane/%t_%h.json", "--query-comment-pattern=app=\\w+",
                        "--security-gateway=https://sg.local:1237", "--dry-run", "--host-tags=env:prod,team a",
                        "--digest-stopwords=limit", "--tag-denylist=db,origin"}));
  // A short number is read as decimal and the 16-digit item as hexadecimal, with blanks after a
  // comma ignored. Reading stops at the first bad item, "nope": the two before it stay in the
  // list, the 5 after it is dropped, and the start-up goes on with a log line.
  EXPECT_TRUE(sampleTextWhitelist().Get(123));
  EXPECT_TRUE(sampleTextWhitelist().Get(0x0123456789abcdefULL));
  EXPECT_FALSE(sampleTextWhitelist().Get(5));  // after the bad item
  EXPECT_NE(logs_.Find("Ignoring sample-text-whitelist due to error: invalid query id \"nope\""), "");
  EXPECT_EQ(Opts().credentials_file, "/etc/tervane/vitess_42.json");
  EXPECT_TRUE(QueryCommentRestriction().on);
  // Only the pattern "*" would ask for whole comments; a regexp switches the restriction on
  // without this flag.
  EXPECT_FALSE(QueryCommentRestriction().all);
  ASSERT_NE(SecurityGatewayClient(), nullptr);
  EXPECT_EQ(client::BaseURL(), "https://sg.local:1237");
  // The settings are drawn from the state the run has just left, so the host id and the client
  // must agree with the options and API().
  const FeatureSettings fs = FrameworkFeatureSettings("tq-vitess-metrics");
  EXPECT_EQ(fs.hostId, 42u);
  EXPECT_EQ(fs.client, API());
  EXPECT_TRUE(fs.securityGateway);
  EXPECT_EQ(fs.queryCommentPattern, "app=\\w+");
  EXPECT_NE(logs_.Find("Sample text will be sent to Security Gateway at https://sg.local:1237"), "");
  EXPECT_TRUE(API()->ReadOnly());
  // Each denied tag switches off its own metric: "db" the database one and "origin" the caller
  // one, while "user", which is not listed, stays on.
  EXPECT_TRUE(dbagent::Opts().disable_db_metrics);
  EXPECT_TRUE(dbagent::Opts().disable_caller_metrics);
  EXPECT_FALSE(dbagent::Opts().disable_user_metrics);
  EXPECT_NE(logs_.Find("Disabling 'origin' query tags metrics"), "");
  // Tags are split at commas only, so "team a" is a single tag, although the log line, which parts
  // tags with blanks, looks as if there were three.
  EXPECT_NE(logs_.Find("Host tagged as: [env:prod team a]"), "");
  EXPECT_TRUE(Seen("GET", "/config").empty());
  EXPECT_TRUE(Seen("PUT", "/config/current").empty());

  // Without sample text the gateway is not used.
  ASSERT_FALSE(
      RunWith({"--fetch-config=false", "--security-gateway=https://sg.local:1237", "--disable-sampling-text"}));
  // The run before this one had set a gateway client, so this also shows that a later start-up
  // clears it.
  EXPECT_EQ(SecurityGatewayClient(), nullptr);
  EXPECT_NE(logs_.Find("Sample text is disabled: Samples will have text stripped before they are sent to the API"), "");
  ASSERT_FALSE(RunWith({"--fetch-config=false", "--disable-sampling"}));
  EXPECT_NE(logs_.Find("Sampling is disabled: Samples will not be sent to the API"), "");
}

TEST_F(StartupTest, EnvironmentAndDynSampleText) {
  // Names are the prefix, an underscore and the option in capitals with dashes turned into
  // underscores. The lengths are clamped as if given by flag: 4000 is below 8000 and is raised to
  // it.
  environ_ = {"TQ_MAX_SAMPLE_LENGTH=8000", "TQ_MAX_IMPORTANT_SAMPLE_LENGTH=4000", "TQ_DYN_SAMPLE_TEXT=true"};
  ASSERT_FALSE(RunWith({"--fetch-config=false"}));
  EXPECT_EQ(dbagent::Opts().max_sample_length, 8000);
  EXPECT_EQ(dbagent::Opts().max_important_sample_length, 8000);
  EXPECT_FALSE(Opts().dyn_sample_text);
  EXPECT_NE(logs_.Find("RT signals unsupported; ignoring dyn-sample-text"), "");
}

TEST_F(StartupTest, LogFileNamedAfterAgentAndHost) {
  ASSERT_FALSE(port::MkdirAll(dir_.Path("logs"), 0755));
  ASSERT_FALSE(RunWith({"--fetch-config=false", "--log-type=file", "--log-dir=" + dir_.Path("logs") + "/"}));
  // Written after ConfigInit has returned, to show that the log stays directed at the file and not
  // just during the start-up.
  log::Println("after start-up");
  log::SetSink(nullptr);
  Result<std::string> text = port::ReadFile(dir_.Path("logs/tq-vitess-metrics_42.log"));
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_NE(text->find("after start-up"), std::string::npos);
}

TEST_F(StartupTest, BindingListAndSingleInstance) {
  // Replaces the fresh lock directory from the defaults, so that the runs below compete for the
  // same locks.
  const std::string lock = "--lock-dir=" + dir_.Path("shared-lock");
  ASSERT_FALSE(RunWith({"--fetch-config=false", lock, "--binding=127.0.0.1:3306,[::1]:3307"}));
  EXPECT_EQ(Opts().binding, "127.0.0.1:3306,[::1]:3307");
  // The lock is named after the agent and the host id, which is why host 43 can start beside host
  // 42 in the same directory.
  EXPECT_TRUE(port::Stat(dir_.Path("shared-lock/tq-vitess-metrics_42")).ok());

  // The first run keeps its lock for the life of the process.
  std::optional<Exited> e = RunWith({"--fetch-config=false", lock});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 5);
  EXPECT_EQ(e->text, "another instance appears to be running");
  // Another host id is another instance.
  ASSERT_FALSE(RunWith({"--fetch-config=false", lock, "--host-id=43", "--binding=db.local:3306"}));
  EXPECT_EQ(Opts().binding, "db.local:3306");  // not an address list: kept as given
  // A lock file that cannot be opened is that failure, not another instance.
  ASSERT_FALSE(port::MkdirAll(dir_.Path("shared-lock/tq-vitess-metrics_44"), 0755));
  // A directory now sits where the lock file for host 44 would be, so opening it fails. That has
  // to give status 1 with the system's reason, since status 5 would claim that another agent is
  // running.
  e = RunWith({"--fetch-config=false", lock, "--host-id=44"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(e->text, "cannot take the single-instance lock: open " + dir_.Path("shared-lock/tq-vitess-metrics_44") +
                         ": is a directory");

  // Runs without the shared lock argument: host 42 is already locked there, and the run would end
  // with status 5 instead of reporting the binding.
  e = RunWith({"--fetch-config=false", "--binding=ns@(10.0.0.1:3306)"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->code, 1);
  EXPECT_EQ(e->text, "invalid binding namespace ns@(10.0.0.1:3306)");
}

// Needs neither the fixture nor hooks: a configuration without a name raises a Panic, which
// arrives as an exception and not as an exit with a status.
TEST(StartupNoNameTest, ConfigWithoutNameIsAProgrammingError) {
  config::Config cfg;
  try {
    ConfigInit(cfg);
    FAIL() << "no failure";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "Config not set");
  }
}

}  // namespace
}  // namespace tq::metricagent
