// The agent binary end to end, stopping with hung peers and keeping secrets.
#include "tests/e2e/agent_fixture.h"

namespace tq::e2e {
namespace {

// A backend and a server that take requests and never answer hold up
// neither the stop nor the last telemetry: every call is cancelled, the
// telemetry queue drains, and the shutdown event gives up within the bound.
TEST_F(AgentTest, HungPeersDoNotHoldUpTheStop) {
  StartSimulator("vtgate");
  std::unique_ptr<ChildProcess> p = Start(Args({"--aggr-bin-proto=false"}));
  ASSERT_NE(WaitForMetric("host.status.mysql_server_conn_count", false), "") << p->Err();
  backend_.Hang(true);
  sim_->SetHanging(true);
  ASSERT_TRUE(tq::testing::Eventually([&] { return sim_->Held() > 0; })) << "a poll is under way";
  Terminate(*p, "tq-vitess-metrics version 1.9.155 exiting on terminated [event:timeout] [extra:clean]");
  EXPECT_NE(p->Err().find("SendToAggregator(" + listener_->Address() + ") (exiting): cntMetrics="), std::string::npos)
      << p->Err();
  EXPECT_NE(p->Err().find("could not send shutdown event: "), std::string::npos) << p->Err();
}

// The endpoint's password and the server's secret flags reach neither the
// log nor the backend, whatever fails.
TEST_F(AgentTest, SecretsStayOutOfTheLogAndTheBackend) {
  StartSimulator("vttablet");
  std::vector<std::string> args = Args({});
  args.back() = "--binding-http=http://mon:p!ss@127.0.0.1:" + std::to_string(sim_->port());
  std::unique_ptr<ChildProcess> p = Start(args);
  ASSERT_TRUE(WaitForLog(*p, "role=(")) << p->Err();
  ASSERT_TRUE(tq::testing::Eventually([&] { return !Seen("PUT", "/variables").empty(); }));
  sim_->Stop();  // every poll fails from here on, and says why
  ASSERT_TRUE(WaitForLog(*p, "getDebugVars: ")) << p->Err();
  Terminate(*p);
  const std::string log = p->Err();
  EXPECT_NE(log.find("binding-http=http://mon:....@127.0.0.1:"), std::string::npos) << log;
  std::string uploads;
  for (const SeenRequest& r : backend_.seen()) uploads += r.target + " " + r.body + "\n";
  // The host variable "cmdline" is a JSON text inside the JSON body.
  EXPECT_NE(uploads.find(R"(db_app_password=\\u003csensitive\\u003e)"), std::string::npos) << uploads;
  for (const char* secret : {"p!ss", "p%21ss", "vtsim-app-secret"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
    EXPECT_EQ(uploads.find(secret), std::string::npos) << secret << "\n" << uploads;
  }
}

}  // namespace
}  // namespace tq::e2e
