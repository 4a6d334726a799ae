#include "agents/tq-vitess-metrics/driver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "agents/metricagent/connect.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::vitess {
namespace {

// A Vitess status endpoint on loopback whose /debug/health answer the test sets.
class HealthServer {
 public:
  HealthServer() {
    server_.Get("/debug/health", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++hits_;
      res.status = status_;
      res.set_content(body_, "text/plain");
    });
    server_.set_keep_alive_max_count(1);  // no idle connection to wait for at stop
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(tq::testing::Eventually([this] { return server_.is_running(); }));
  }
  ~HealthServer() {
    server_.stop();
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Set(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int hits() {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "ok";
  int hits_ = 0;
};

metricagent::ConnectEnv Env(std::vector<Duration>* waits, int waits_allowed) {
  metricagent::ConnectEnv env;
  env.fetch_config = true;  // no backend: the loop retries on its back-off
  env.uptime = [] { return 0u; };
  env.wait = [waits, waits_allowed](Duration d, Signal&) {
    waits->push_back(d);
    return static_cast<int>(waits->size()) <= waits_allowed;
  };
  env.fatal = [](int code, const std::string& m) { throw std::runtime_error(std::to_string(code) + " " + m); };
  struct Quiet final : metricagent::ConnectReporter {
    void Retrying() override {}
    void Connected() override {}
    void Exit(bool, bool) override {}
  };
  env.reporter = [] { return std::make_unique<Quiet>(); };
  return env;
}

TEST(DriverTest, ConnectsThroughTheHealthCheckAndKeepsTheCredentials) {
  log::testing::LogCapture logs(log::INFO);
  HealthServer server;
  server.Set(200, "not ok");  // an unhealthy server is still monitored
  driver d(server.address());
  EXPECT_EQ(d.HostType(), "vitess");
  const metricagent::Credentials creds = {{"user", "u"}, {"root", "true"}};
  Result<metricagent::Credentials> setup = d.SetupUser(creds, "ignored:1");
  ASSERT_TRUE(setup.ok());
  EXPECT_EQ(*setup, creds);

  std::vector<Duration> waits;
  auto quit = MakeSignal();
  metricagent::Connection<vitessDB> got = metricagent::ConnectToDB(d, creds, *quit, Env(&waits, 0));
  ASSERT_TRUE(got.conn);
  EXPECT_EQ(got.creds, creds);
  EXPECT_EQ(got.conn->String(), "http://" + server.address());
  EXPECT_NE(logs.Find("connected to VT on http://" + server.address() + " [not ok]"), "");
  got.conn->Close();
}

TEST(DriverTest, RetriesWhileTheEndpointIsNotHealthyThenConnects) {
  log::testing::LogCapture logs(log::INFO);
  HealthServer server;
  server.Set(503, "down");
  driver d(server.address());
  std::vector<Duration> waits;
  metricagent::ConnectEnv env = Env(&waits, 100);
  env.wait = [&](Duration dur, Signal&) {
    waits.push_back(dur);
    if (waits.size() == 2) server.Set(200, "ok");
    return true;
  };
  auto quit = MakeSignal();
  metricagent::Connection<vitessDB> got = metricagent::ConnectToDB(d, {}, *quit, env);
  ASSERT_TRUE(got.conn);
  EXPECT_EQ(server.hits(), 3);
  EXPECT_EQ(waits, (std::vector<Duration>{std::chrono::seconds(5), std::chrono::seconds(10)}));
  got.conn->Close();
}

TEST(DriverTest, BadAddressWithoutFetchConfigEndsWithStatusTwo) {
  log::testing::LogCapture logs(log::INFO);
  driver d("http://127.0.0.1:3306/debug");
  std::vector<Duration> waits;
  metricagent::ConnectEnv env = Env(&waits, 0);
  env.fetch_config = false;
  auto quit = MakeSignal();
  try {
    metricagent::ConnectToDB(d, {{"user", "u"}, {"pass", "p"}}, *quit, env);
    FAIL() << "no exit";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "2 cannot connect to db @ {u:****@:/} + {} : invalid VT URL: \"http://127.0.0.1:3306/debug\"");
  }
}

TEST(DriverTest, AddressPasswordNeverInTheError) {
  log::testing::LogCapture logs(log::DEBUG);
  driver d("https://mon:s3cret@127.0.0.1:0");
  metricagent::Attempt<vitessDB> a = d.TryConnecting({}, "");
  ASSERT_FALSE(a.conn);
  EXPECT_EQ(a.err.message(), "invalid VT URL [port]: \"https://mon:....@127.0.0.1:0\"");
  EXPECT_EQ(logs.text().find("s3cr"), std::string::npos);
  EXPECT_EQ(maskAddressPassword("x pw y", "http://u:pw@h:1"), "x .... y");
  EXPECT_EQ(maskAddressPassword("x pw y", "http://u@h:1"), "x pw y");
  EXPECT_EQ(maskAddressPassword("x pw y", "h:1/pw@x"), "x pw y");
  EXPECT_EQ(maskAddressPassword("e \"http://u:a\\\"b@h:1\"", "http://u:a\"b@h:1"), "e \"http://u:....@h:1\"");
}

TEST(DriverTest, QuitEndsTheWaitBetweenAttempts) {
  log::testing::LogCapture logs(log::INFO);
  HealthServer server;
  server.Set(500, "");
  driver d(server.address());
  std::vector<Duration> waits;
  metricagent::ConnectEnv env = Env(&waits, 0);
  env.wait = metricagent::WaitOrQuit;
  auto quit = MakeSignal();
  std::thread closer([&] {
    EXPECT_TRUE(tq::testing::Eventually([&] { return server.hits() > 0; }));
    quit->Close();
  });
  metricagent::Connection<vitessDB> got = metricagent::ConnectToDB(d, {}, *quit, env);
  closer.join();
  EXPECT_FALSE(got.conn);
  EXPECT_EQ(server.hits(), 1);
}

}  // namespace
}  // namespace tq::vitess
