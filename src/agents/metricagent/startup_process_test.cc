// The common start-up as a whole program: a small agent (testing/
// startup_probe.cc) run as a child process against a backend on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agents/common/testing/startup_testing.h"
#include "agents/metricagent/testing/child_process.h"
#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "config/config_testing.h"
#include "port/affinity.h"

namespace tq::metricagent {
namespace {

using api_client::testing::Backend;
using api_client::testing::SeenRequest;
using tq::testing::ChildProcess;

// A distinctive value, so the tests can search a child's output for it and notice a leaked token.
constexpr char kToken[] = "tok-5e1c07";

// Gives each test a scratch directory and a backend of its own. Children started within one test
// share both, so they compete for the same lock and their requests add up in one list.
class StartupProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.Answer([this](const SeenRequest& r, httplib::Response& res) {
      if (r.method == "GET" && r.target.find("/config") != std::string::npos) {
        // Atomic because the handler runs on a server thread while the test body changes the
        // status between children.
        res.status = config_status_.load();
        res.set_content(R"({"sample-rate-limit": "60"})", "application/json");
        return;
      }
      res.status = 200;
      // GET replies carry an empty JSON object for callers that parse them; other methods get
      // status 200 without a body.
      if (r.method == "GET") res.set_content("{}", "application/json");
    });
  }

  // Extra options follow the defaults, so a repeated one overrides its default: "--host-id=0"
  // replaces 42, and the agent then reports the id as missing.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {
        "--host-id=42",  "--api-token=" + std::string(kToken), "--api-uri=" + backend_.url(),  "--log-type=stderr",
        "--log-level=6", "--lock-dir=" + dir_.Path("lock"),    "--run-dir=" + dir_.Path("run")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.push_back("PATH=/usr/bin:/bin");
    // The counter gives every child a name of its own: "run1", then "run2".
    auto c = std::make_unique<ChildProcess>(TQ_STARTUP_PROBE, args, env, dir_.Dir(), "run" + std::to_string(++runs_));
    EXPECT_TRUE(c->started());
    return c;
  }
  std::vector<SeenRequest> Seen(const std::string& method, const std::string& part) const {
    return agents_testing::Requests(backend_, method, part);
  }

  config::testing::ScratchDir dir_;
  Backend backend_;
  std::atomic<int> config_status_{200};
  int runs_ = 0;
};

TEST_F(StartupProcessTest, FailuresEndWithTheirStatusAndMessage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* stderr_text;
    int config_status = 200;
    bool after_checkin = false;  // the start-up check-in went out before the failure
  };
  // The two "--host-id=0" rows look for different parts of the same output, the log prefix and the
  // message. The last row fails with status 2, which is not among those of the common start-up: it
  // gets past the check-in and fails on the database address.
  const std::vector<Case> cases = {
      {{"--host-id=0"}, 1, "[FATAL] pid["},
      {{"--host-id=0"}, 1, "host-id flag required."},
      {{"--api-token="}, 3, "api-token flag required."},
      {{"--proxy-uri=ftp://proxy:21"}, 4, "bad proxy: unknown scheme ftp"},
      {{}, 7, "failed to get config from the API: ", 503},
      {{"--log-type=syslog"}, 1, "syslog unsupported"},
      {{"--tags-sync-mode=Merge"}, 1, "Illegal value for --tags-sync-mode: \"Merge\""},
      {{"--query-comment-pattern=("}, 1, "Invalid query-comment-pattern regexp \"(\" : ", 200, true},
      {{"--no-such-option"}, 1, "flag provided but not defined: -no-such-option"},
      {{"--fetch-config=false", "--binding-http=http://127.0.0.1:1/debug"},
       2,
       "cannot connect to db @ {:***@:/} + {} : invalid VT URL: \"http://127.0.0.1:1/debug\"",
       200,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "config" : c.args[0]);
    // Set before the child starts, since the agent fetches its configuration during start-up.
    config_status_ = c.config_status;
    // The backend keeps the requests of all rows, so each row is judged by the increase and not by
    // the total.
    const size_t checkins_before = Seen("POST", "/checkin").size();
    std::unique_ptr<ChildProcess> p = Start(Args(c.args));
    std::optional<int> code = p->Wait();
    // Wait may come back without a status, which has to be ruled out before the value is used.
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code) << p->Err();
    EXPECT_NE(p->Err().find(c.stderr_text), std::string::npos) << p->Err();
    EXPECT_EQ(p->Err().find(kToken), std::string::npos);
    // Pins the order of the steps: a bad tags-sync-mode (step 18) fails before the check-in of
    // step 24 and adds none, a bad comment pattern (step 32) fails after it and adds one.
    EXPECT_EQ(Seen("POST", "/checkin").size(), checkins_before + (c.after_checkin ? 1 : 0));
  }
  // Guards against a table in which no row reached the remote configuration at all.
  EXPECT_TRUE(Seen("GET", "/config").size() > 0);
}

TEST_F(StartupProcessTest, HelpVersionAndSensitiveToken) {
  std::unique_ptr<ChildProcess> help = Start({"--help", "--api-token=" + std::string(kToken)});
  ASSERT_EQ(help->Wait(), 0);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(help->Out().rfind("tq-vitess-metrics is Tervane's Vitess server agent.\n", 0), 0u) << help->Out();
  EXPECT_NE(help->Out().find("\"<sensitive>\""), std::string::npos);
  EXPECT_EQ(help->Out().find(kToken), std::string::npos);
  // The plain help leaves this option out; the --help-secret run further down has to show it.
  EXPECT_EQ(help->Out().find("-robust-rate"), std::string::npos);

  std::unique_ptr<ChildProcess> json = Start({"--help-json"});
  ASSERT_EQ(json->Wait(), 0);
  const nlohmann::json usage = nlohmann::json::parse(json->Out());
  EXPECT_EQ(usage["name"], "tq-vitess-metrics");
  bool has_token = false;
  for (const auto& o : usage["options"]) has_token = has_token || o["name"] == "api-token";
  EXPECT_TRUE(has_token);

  std::unique_ptr<ChildProcess> version = Start({"--version"});
  ASSERT_EQ(version->Wait(), 0);
  EXPECT_EQ(version->Out(), "tq-vitess-metrics version 1.9.155\n");

  std::unique_ptr<ChildProcess> secret = Start(Args({"--help-secret"}));
  ASSERT_EQ(secret->Wait(), 0);
  EXPECT_NE(secret->Out().find("-robust-rate"), std::string::npos);
  EXPECT_EQ(secret->Out().find(kToken), std::string::npos);

  std::unique_ptr<ChildProcess> licence = Start(Args({"--license"}));
  ASSERT_EQ(licence->Wait(), 0);
  EXPECT_NE(licence->Out().find("RE2"), std::string::npos);
  // Informational runs must end before any backend traffic. The last two were given the backend's
  // address, so they could have reached it.
  EXPECT_TRUE(backend_.seen().empty());
}

TEST_F(StartupProcessTest, RunningAgentReportsHoldsTheLockAndIsNotPinned) {
  std::unique_ptr<ChildProcess> first = Start(Args({}));
  // The checks below depend on this wait: the report must have been sent, and the second child
  // must find the lock already held.
  ASSERT_TRUE(first->WaitForOutput("started")) << first->Err();
  // Every processor the test may use, not one it was pinned to.
  EXPECT_NE(first->Out().find("started cpus=" + std::to_string(port::AllowedProcessors())), std::string::npos)
      << first->Out();

  // The configuration report: sources kept, the token masked.
  const std::vector<SeenRequest> report = Seen("PUT", "/v2/hosts/42/agents/tq-vitess-metrics/config/current");
  ASSERT_EQ(report.size(), 1u);
  const nlohmann::json elems = nlohmann::json::parse(report[0].body)["Elems"];
  EXPECT_EQ(elems["api-token"]["value"], "secret");
  // The 60 comes from the reply in SetUp, and its source "api" shows that the merge happened
  // before the report.
  EXPECT_EQ(elems["sample-rate-limit"]["value"], "60");
  EXPECT_EQ(elems["sample-rate-limit"]["source"], "api");
  EXPECT_EQ(elems["host-id"]["source"], "cmdline");

  // A second instance for the same agent and host is refused...
  std::unique_ptr<ChildProcess> second = Start(Args({}));
  ASSERT_EQ(second->Wait(), 5);
  EXPECT_NE(second->Err().find("another instance appears to be running\n"), std::string::npos) << second->Err();

  // ...unless the supervisor runs both.
  std::unique_ptr<ChildProcess> supervised = Start(Args({}), {"__TQ_SUPERVISOR=1"});
  // The first child still holds the lock here, so reaching "started" shows that a supervised agent
  // does not take it.
  EXPECT_TRUE(supervised->WaitForOutput("started")) << supervised->Err();

  // The start-up check-in and event went out; a terminate request ends the
  // agent through its shutdown.
  EXPECT_FALSE(Seen("POST", "/v2/hosts/42/agents/tq-vitess-metrics/checkin").empty());
  EXPECT_FALSE(Seen("POST", "/v2/events").empty());
  first->Kill(SIGTERM);
  // Status 0 means that the agent handled the signal and exited by itself instead of being killed
  // by it.
  ASSERT_EQ(first->Wait(), 0);
  EXPECT_NE(first->Err().find("tq-vitess-metrics version 1.9.155 exiting on terminated [event:sent] [extra:clean]"),
            std::string::npos)
      << first->Err();

  // Checked after the exit, so the shutdown messages are covered too.
  EXPECT_EQ(first->Err().find(kToken), std::string::npos);
  EXPECT_EQ(second->Err().find(kToken), std::string::npos);
}

TEST_F(StartupProcessTest, ProfilingRequestReachesTheProfiler) {
  // "cpu" lacks the duration that the profiler expects. Its complaint is enough to prove that the
  // option arrived, and no profile has to be recorded.
  std::unique_ptr<ChildProcess> p = Start(Args({"--fetch-config=false", "--profiling=cpu"}));
  ASSERT_TRUE(p->WaitForOutput("started")) << p->Err();
  // Polled, because the message may appear only after "started".
  ASSERT_TRUE(tq::testing::Eventually([&] { return p->Err().find("prof: option") != std::string::npos; })) << p->Err();
  EXPECT_NE(p->Err().find("[INFO] pid[" + std::to_string(p->pid()) + "] prof: option 'cpu' isn't type/duration"),
            std::string::npos)
      << p->Err();
}

TEST_F(StartupProcessTest, ConnectsToTheVitessEndpoint) {
  httplib::Server vt;
  vt.Get("/debug/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Binding comes first because the child's command line needs the chosen port number.
  const int port = vt.bind_to_any_port("127.0.0.1");
  std::thread t([&] { vt.listen_after_bind(); });
  std::unique_ptr<ChildProcess> p =
      Start(Args({"--fetch-config=false", "--binding-http=127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(p->WaitForOutput("connected http://127.0.0.1:" + std::to_string(port))) << p->Err();
  EXPECT_NE(p->Err().find("connected to VT on http://127.0.0.1:" + std::to_string(port) + " [ok]"), std::string::npos)
      << p->Err();
  const std::vector<SeenRequest> asserts = Seen("POST", "/asserts/asserts");
  ASSERT_EQ(asserts.size(), 1u);
  EXPECT_NE(asserts[0].body.find("Connected to the database successfully."), std::string::npos);
  // Connected on the first call: one more check-in at once, with the connection task ended well.
  EXPECT_TRUE(tq::testing::Eventually([&] { return Seen("POST", "/checkin").size() >= 2; }));
  const std::vector<SeenRequest> checkins = Seen("POST", "/checkin");
  // One check-in comes from the start-up and one from the connection. The exact count also makes
  // the index 1 below valid.
  ASSERT_EQ(checkins.size(), 2u);
  // Stays false when the task is missing from the list, so an absent entry fails like a wrong
  // status.
  bool found = false;
  const nlohmann::json status = nlohmann::json::parse(checkins[1].body);
  for (const auto& t : status["tasks"]) {
    if (t["name"] == "connectToDB") found = t["status"] == "ExitedOK";
  }
  EXPECT_TRUE(found) << checkins[1].body;
  p->Kill(SIGKILL);  // its idle connection would hold the server's stop back
  p->Wait();
  // Stopping the server lets listen_after_bind return; without it the join would wait for ever.
  vt.stop();
  t.join();
}

}  // namespace
}  // namespace tq::metricagent
