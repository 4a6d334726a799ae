// The agent binary end to end: a child process against the Vitess simulator,
// an in-test backend and a UDP listener standing in for the aggregator.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agents/metricagent/testing/child_process.h"
#include "api-client/testing/backend.h"
#include "config/config_testing.h"
#include "core/aggregator/testing/decode.h"
#include "tools/vtsim/vtsim.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using aggregator::testing::Listener;
using api_client::testing::Backend;
using api_client::testing::SeenRequest;
using tq::testing::ChildProcess;

constexpr char kToken[] = "e2e-token-77f3";
constexpr char kExitLine[] = "tq-vitess-metrics version 1.9.155 exiting on terminated [event:sent] [extra:clean]";

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.Answer([this](const SeenRequest& r, httplib::Response& res) {
      res.status = 200;
      if (r.method == "GET" && r.target.find("/config") != std::string::npos) {
        res.status = config_status_.load();
        res.set_content("{}", "application/json");
      } else if (r.method == "GET" && r.target.find("/credentials") != std::string::npos) {
        res.status = 404;
      } else if (r.method == "PUT" && r.target.ends_with("/cluster")) {
        res.set_content(R"({"cluster": 9})", "application/json");
      } else if (r.method == "GET") {
        res.set_content("{}", "application/json");
      }
    });
    listener_ = Listener::Open();
  }

  void StartSimulator(const std::string& kind) {
    vtsim::Options o;
    o.kind = kind;
    sim_ = std::make_unique<vtsim::Simulator>(o);
    ASSERT_TRUE(sim_->Start().ok());
  }

  // The minimum options of a real run, then `extra`.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--host-id=42",
                                     "--api-token=" + std::string(kToken),
                                     "--api-uri=" + backend_.url(),
                                     "--aggr-uri=" + listener_->Address(),
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_.Path(""),
                                     "--run-dir=" + dir_.Path(""),
                                     "--config-file="};
    if (sim_) args.push_back("--binding-http=127.0.0.1:" + std::to_string(sim_->port()));
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args) {
    auto c = std::make_unique<ChildProcess>(TQ_AGENT_BINARY, args, std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                            dir_.Dir(), "agent" + std::to_string(++runs_));
    EXPECT_TRUE(c->started());
    return c;
  }

  // Waits until the agent's log holds `text`.
  static bool WaitForLog(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (p.Err().find(text) == std::string::npos) {
      if (p.Wait(0ms) || std::chrono::steady_clock::now() > deadline) return p.Err().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Reads datagrams until one carries `name` for host 42; its value as text.
  std::string WaitForMetric(const std::string& name, bool binary) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> d = listener_->Next(std::chrono::seconds(1));
      if (!d || d->empty()) continue;  // the sender's probe is an empty datagram
      if (binary) {
        Result<aggregator::testing::Datagram> got = aggregator::testing::DecodeBinary(*d);
        EXPECT_TRUE(got.ok()) << got.error().message();
        if (!got.ok()) return "";
        if (got->host != 42) continue;
        for (const auto& r : got->records) {
          if (r.name == name) return nlohmann::json(r.value).dump();
        }
      } else {
        Result<std::vector<aggregator::testing::Line>> got = aggregator::testing::DecodeText(*d);
        EXPECT_TRUE(got.ok()) << got.error().message();
        if (!got.ok()) return "";
        for (const auto& l : *got) {
          if (l.host == 42 && l.name == name) return l.value;
        }
      }
    }
    return "";
  }

  std::vector<SeenRequest> Seen(const std::string& method, const std::string& part) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : backend_.seen()) {
      if (r.method == method && r.target.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // SIGTERM ends the agent within 5.5 s with status 0 and the clean exit line.
  static void Terminate(ChildProcess& p) {
    p.Kill(SIGTERM);
    const auto asked = std::chrono::steady_clock::now();
    std::optional<int> status = p.Wait(5500ms);
    ASSERT_TRUE(status) << "still running 5.5 s after SIGTERM\n" << p.Err();
    EXPECT_EQ(*status, 0) << p.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5500ms);
    EXPECT_NE(p.Err().find(kExitLine), std::string::npos) << p.Err();
    EXPECT_EQ(p.Err().find(kToken), std::string::npos) << "the API token appears in the log";
    // In sanitizer builds the agent is instrumented too; its reports go to the log.
    EXPECT_EQ(p.Err().find("Sanitizer"), std::string::npos) << p.Err();
    EXPECT_EQ(p.Err().find("runtime error:"), std::string::npos) << p.Err();
  }

  config::testing::ScratchDir dir_;
  Backend backend_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<vtsim::Simulator> sim_;
  std::atomic<int> config_status_{200};
  int runs_ = 0;
};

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
  std::unique_ptr<ChildProcess> p = Start(Args({"--aggr-bin-proto=false"}));
  ASSERT_NE(WaitForMetric("host.status.mysql_server_conn_count", false), "") << p->Err();
  // Let a few polls see the running totals grow, then start the server anew.
  std::this_thread::sleep_for(2500ms);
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
  Terminate(*first);
}

}  // namespace
}  // namespace tq::e2e
