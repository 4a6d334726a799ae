// The fixture of the end-to-end tests: the agent binary as a child process
// against the Vitess simulator, an in-test backend and a UDP listener standing
// in for the aggregator.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/metricagent/testing/child_process.h"
#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "config/config_testing.h"
#include "core/aggregator/testing/decode.h"
#include "tools/vtsim/vtsim.h"

namespace tq::e2e {

using namespace std::chrono_literals;
using aggregator::testing::Listener;
using api_client::testing::Backend;
using api_client::testing::SeenRequest;
using tq::testing::ChildProcess;

inline constexpr char kToken[] = "e2e-token-77f3";
inline constexpr char kExitLine[] =
    "tq-vitess-metrics version 1.9.155 exiting on terminated [event:sent] [extra:clean]";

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

  // `bin_dir`: where the simulated server's executable (and so the tools
  // the agent runs beside it) lies; empty: the simulator's default.
  void StartSimulator(const std::string& kind, int querylog_per_second = 20, const std::string& bin_dir = "",
                      int release = 10) {
    vtsim::Options o;
    o.kind = kind;
    o.querylog_per_second = querylog_per_second;
    o.release = release;
    if (!bin_dir.empty()) o.bin_dir = bin_dir;
    StartSimulator(o);
  }
  void StartSimulator(const vtsim::Options& o) {
    sim_ = std::make_unique<vtsim::Simulator>(o);
    ASSERT_TRUE(sim_->Start().ok());
  }

  // The sum of the values of `name` for host 42 over the binary datagrams
  // that arrive until it reaches `until` or 30 s pass.
  double SumMetric(const std::string& name, double until) {
    double sum = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (sum < until && std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> d = listener_->Next(std::chrono::seconds(1));
      if (!d || d->empty()) continue;
      Result<aggregator::testing::Datagram> got = aggregator::testing::DecodeBinary(*d);
      if (!got.ok() || got->host != 42) continue;
      for (const auto& r : got->records) {
        if (r.name == name) sum += r.value;
      }
    }
    return sum;
  }

  // The minimum options of a real run, then `extra`.
  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"--host-id=42",
                                     "--api-token=" + std::string(kToken),
                                     "--api-uri=" + backend_.url(),
                                     "--aggr-uri=" + listener_->Address(),
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_.Path(""),
                                     "--run-dir=" + dir_.Path("run"),
                                     "--config-file="};
    if (sim_) args.push_back("--binding-http=127.0.0.1:" + std::to_string(sim_->port()));
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    // A thread-sanitizer build would pause a second at exit.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TSAN_OPTIONS=atexit_sleep_ms=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto c = std::make_unique<ChildProcess>(TQ_AGENT_BINARY, args, env, dir_.Dir(), "agent" + std::to_string(++runs_));
    EXPECT_TRUE(c->started());
    return c;
  }

  // Waits until the agent's log holds `text`.
  static bool WaitForLog(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit = 20s) {
    // Gives up early when the agent has ended without writing it.
    (void)tq::testing::Eventually([&] { return p.Err().find(text) != std::string::npos || p.Wait(0ms); }, limit);
    return p.Err().find(text) != std::string::npos;
  }

  // Reads datagrams until one carries `name` for host 42 with a value of at
  // least `at_least`; that value as text.
  std::string WaitForMetric(const std::string& name, bool binary, double at_least = -1e300) {
    return WaitForMetric([&](const std::string& n) { return n == name; }, binary, at_least).second;
  }
  // As above for the first name `wanted` accepts: that name and its value.
  std::pair<std::string, std::string> WaitForMetric(const std::function<bool(const std::string&)>& wanted, bool binary,
                                                    double at_least = -1e300) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> d = listener_->Next(std::chrono::seconds(1));
      if (!d || d->empty()) continue;  // the sender's probe is an empty datagram
      if (binary) {
        Result<aggregator::testing::Datagram> got = aggregator::testing::DecodeBinary(*d);
        EXPECT_TRUE(got.ok()) << got.error().message();
        if (!got.ok()) return {};
        if (got->host != 42) continue;
        for (const auto& r : got->records) {
          if (wanted(r.name) && r.value >= at_least) return {r.name, nlohmann::json(r.value).dump()};
        }
      } else {
        Result<std::vector<aggregator::testing::Line>> got = aggregator::testing::DecodeText(*d);
        EXPECT_TRUE(got.ok()) << got.error().message();
        if (!got.ok()) return {};
        for (const auto& l : *got) {
          if (l.host == 42 && wanted(l.name) && std::stod(l.value) >= at_least) return {l.name, l.value};
        }
      }
    }
    return {};
  }

  std::vector<SeenRequest> Seen(const std::string& method, const std::string& part) const {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : backend_.seen()) {
      if (r.method == method && r.target.find(part) != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // The stacks of a child that hangs, when gdb is installed, for the failure
  // report.
  static std::string Stacks(const ChildProcess& p) {
    if (::access("/usr/bin/gdb", X_OK) != 0) return "";
    const std::string out = ::testing::TempDir() + "/stacks_" + std::to_string(p.pid()) + ".txt";
    const std::string cmd =
        "/usr/bin/gdb -p " + std::to_string(p.pid()) + " -batch -ex 'thread apply all bt 20' > " + out + " 2>&1";
    if (std::system(cmd.c_str()) != 0) return "";
    std::ifstream f(out);
    return "\nthreads of the agent:\n" + std::string(std::istreambuf_iterator<char>(f), {});
  }

  // SIGTERM ends the agent within 5.5 s with status 0 and the clean exit line.
  static void Terminate(ChildProcess& p, const std::string& exit_line = kExitLine) {
    p.Kill(SIGTERM);
    const auto asked = std::chrono::steady_clock::now();
    std::optional<int> status = p.Wait(5500ms);
    ASSERT_TRUE(status) << "still running 5.5 s after SIGTERM\n" << p.Err() << Stacks(p);
    EXPECT_EQ(*status, 0) << p.Err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5500ms);
    EXPECT_NE(p.Err().find(exit_line), std::string::npos) << p.Err();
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

}  // namespace tq::e2e
