// The agent binary end to end: server metrics of both kinds, a server
// restart, the start-up checks and a stop while connecting.
#include "tests/e2e/agent_fixture.h"

namespace tq::e2e {
namespace {

// Both server kinds, each in both aggregator formats: the start-up line, the
// backend calls of a start, the server's metrics, and a clean stop.
TEST_F(AgentTest, ServerMetricsFlowFromEitherKindInEitherFormat) {
  struct Case {
    const char* kind;
    bool binary;
    const char* role;
    const char* metric;  // a gauge the simulator holds steady
    const char* value;
  };
  const Case cases[] = {
      {"vtgate", false, "vtgate,", "host.status.mysql_server_conn_count", "6"},
      {"vtgate", true, "vtgate,", "host.status.mysql_server_conn_count", "6.0"},
      {"vttablet", false, "vttablet,replica", "host.status.conn_pool_capacity", "20"},
      {"vttablet", true, "vttablet,replica", "host.status.conn_pool_capacity", "20.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.binary ? " binary" : " text"));
    StartSimulator(c.kind);
    listener_ = Listener::Open();  // nothing left over from the case before
    const size_t seen_before = backend_.seen().size();
    std::unique_ptr<ChildProcess> p = Start(Args({c.binary ? "--aggr-bin-proto=true" : "--aggr-bin-proto=false"}));
    ASSERT_TRUE(WaitForLog(*p, std::string("role=(") + c.role + ")")) << p->Err();
    const bool vttablet = std::string(c.kind) == "vttablet";
    EXPECT_NE(p->Err().find(std::string("offhost=false (false) vttablet=") + (vttablet ? "true" : "false")),
              std::string::npos)
        << p->Err();
    EXPECT_EQ(WaitForMetric(c.metric, c.binary), c.value) << p->Err();

    // What a start tells the backend.
    const std::vector<SeenRequest> all = backend_.seen();
    const std::vector<SeenRequest> since(all.begin() + static_cast<long>(seen_before), all.end());
    auto count = [&](const std::string& method, const std::string& part) {
      size_t n = 0;
      for (const SeenRequest& r : since) n += r.method == method && r.target.find(part) != std::string::npos;
      return n;
    };
    EXPECT_GE(count("POST", "/v2/hosts/42/agents/tq-vitess-metrics/checkin"), 1u);
    EXPECT_EQ(count("PUT", "/v2/hosts/42/cluster"), 1u);
    EXPECT_EQ(count("PUT", "/v2/hosts/42/agents/tq-vitess-metrics/config/current"), 1u);
    bool role_sent = false, startup_event = false;
    for (const SeenRequest& r : since) {
      role_sent =
          role_sent || (r.method == "PUT" && r.body.find(std::string("\"role\":\"") + c.kind) != std::string::npos);
      startup_event = startup_event || (r.target.find("/v2/events") != std::string::npos &&
                                        r.body.find("tq-vitess-metrics") != std::string::npos);
    }
    EXPECT_TRUE(role_sent);
    EXPECT_TRUE(startup_event);

    Terminate(*p);
    sim_->Stop();
    sim_.reset();
  }
}

TEST_F(AgentTest, SimulatedServerRestartRestartsTheAgent) {
  StartSimulator("vtgate");
  sim_->Age(std::chrono::minutes(10));
  std::unique_ptr<ChildProcess> p = Start(Args({"--aggr-bin-proto=false"}));
  // Once the agent has seen the running totals of a server up for ten
  // minutes, start the server anew: they drop to a few seconds' worth.
  ASSERT_NE(WaitForMetric("host.status.mysql_server_timings.total_count.tput", false), "") << p->Err();
  sim_->Restart();
  ASSERT_TRUE(WaitForLog(*p, "restarting agent due to significant change:")) << p->Err();
  const std::optional<int> status = p->Wait(10s);
  ASSERT_TRUE(status) << p->Err();
  EXPECT_EQ(*status, 0) << p->Err();
}

// A stop while the endpoint is still unreachable ends the connection loop at
// once, and the stages of the tasks never started count as done.
TEST_F(AgentTest, TerminateWhileConnectingIsClean) {
  std::unique_ptr<ChildProcess> p = Start(Args({"--binding-http=127.0.0.1:1"}));
  ASSERT_TRUE(WaitForLog(
      *p, "[WARN] pid[" + std::to_string(p->pid()) + "] ConnectToDB: cannot connect to db @ {:***@:/} + {} : "))
      << p->Err();
  Terminate(*p);
  EXPECT_EQ(p->Err().find("role=("), std::string::npos) << p->Err();
}

TEST_F(AgentTest, StartupChecksEndWithTheirStatus) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
    int config_status = 200;
  };
  const std::vector<Case> cases = {
      {{}, 1, "binding-http flag required."},
      {{"--binding-http=127.0.0.1:1", "--host-id=0"}, 1, "host-id flag required."},
      {{"--binding-http=127.0.0.1:1", "--api-token="}, 3, "api-token flag required."},
      {{"--binding-http=127.0.0.1:1", "--proxy-uri=ftp://proxy:21"}, 4, "bad proxy: unknown scheme ftp"},
      {{"--binding-http=127.0.0.1:1"}, 7, "failed to get config from the API: ", 503},
      {{"--binding-http=127.0.0.1:1", "--enable-offhost=yes"}, 1, "enable-offhost"},
      {{"--binding-http=127.0.0.1:1", "--server-utc-offset=5:30"}, 1,
       "server-utc-offset: invalid UTC offset \"5:30\": want +HH:MM or -HH:MM"},
      {{"--binding-http=127.0.0.1:1", "--lock-dir=" + dir_.Path("same"), "--run-dir=" + dir_.Path("same/")}, 1,
       "lock-dir and run-dir are the same directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    config_status_ = c.config_status;
    std::unique_ptr<ChildProcess> p = Start(Args(c.args));
    const std::optional<int> status = p->Wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, c.code) << p->Err();
    EXPECT_NE(p->Err().find(c.text), std::string::npos) << p->Err();
  }

  // A second agent for the same host is refused while the first runs.
  config_status_ = 200;
  StartSimulator("vtgate");
  std::unique_ptr<ChildProcess> first = Start(Args({}));
  ASSERT_TRUE(WaitForLog(*first, "role=(")) << first->Err();
  std::unique_ptr<ChildProcess> second = Start(Args({}));
  EXPECT_EQ(second->Wait(), 5) << second->Err();
  EXPECT_NE(second->Err().find("another instance appears to be running"), std::string::npos) << second->Err();

  // Under a supervisor (which skips the lock) an instance started while the
  // old one still holds the sample link waits for it rather than failing.
  std::unique_ptr<ChildProcess> next = Start(Args({}), {"__TQ_SUPERVISOR=1"});
  ASSERT_TRUE(WaitForLog(*next, "role=(")) << next->Err();
  Terminate(*first);
  Terminate(*next);
  EXPECT_EQ(next->Err().find("address already in use"), std::string::npos) << next->Err();
}

}  // namespace
}  // namespace tq::e2e
