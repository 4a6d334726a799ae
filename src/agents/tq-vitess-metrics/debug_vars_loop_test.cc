// The poll loop against an HTTP server serving /debug/vars documents shaped
// like a real vtgate's, read through the process's HTTP transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "agents/tq-vitess-metrics/debug_vars.h"
#include "base/gofmt.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"
#include "port/fs.h"
#include "xnet/http.h"

namespace tq::vitess {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// TQ_TESTDATA must name the test data directory. An unreadable file comes back as an empty string,
// so the failure shows up later, where the text is served or parsed.
std::string Fixture(const std::string& name) {
  return port::ReadFile(std::string(std::getenv("TQ_TESTDATA")) + "/" + name).value_or("");
}

// Test time runs in whole seconds from a fixed instant, so a sample's timestamp can be compared
// exactly with the tick that caused it.
Time T(int64_t s) { return FromUnix(1700000000 + s); }

// Serves a scripted answer per request to /debug/vars.
class FakeVitess {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  FakeVitess() {
    // Runs on a server thread. Each request uses up one scripted answer; a request for which none
    // was queued gets 503 and so shows as an error.
    server_.Get("/debug/vars", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (script_.empty()) {
        res.status = 503;
        return;
      }
      res.status = script_.front().status;
      res.set_content(script_.front().body, "application/json");
      script_.pop_front();
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The destructor can only stop a server that is already listening, so construction waits for
    // the thread to get there.
    EXPECT_TRUE(tq::testing::Eventually([this] { return server_.is_running(); }));
  }
  ~FakeVitess() {
    // Stopping first makes listen_after_bind return; joining before that would wait forever.
    server_.stop();
    thread_.join();
  }
  void Then(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.push_back({status, std::move(body)});
  }
  // What the Vitess client does for StringRequest("/debug/vars").
  Result<std::string> Fetch() {
    // Transport errors pass through unchanged, while any status but 200 becomes "HTTP <status>",
    // the text the loop then logs.
    xnet::HttpRequest req;
    req.url = Sprintf("http://127.0.0.1:%d/debug/vars", port_);
    req.timeout = 5s;
    Result<xnet::HttpResponse> res = transport_->RoundTrip(req);
    if (!res.ok()) return res.error();
    if (res->status != 200) return Error::New(Sprintf("HTTP %d", res->status));
    return std::move(res->body);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::deque<Answer> script_;
  std::unique_ptr<xnet::Transport> transport_ = xnet::NewCurlTransport();
};

// Check-in and significant-change reports, in order.
struct Reports {
  Chan<std::string> events{64};
  DebugVarsHooks Hooks(std::function<Result<std::string>()> fetch) {
    DebugVarsHooks h;
    h.fetch = std::move(fetch);
    h.ok = [this] { events.Send("ok"); };
    h.error = [this](const std::string& m) { events.Send("error:" + m); };
    h.significantChange = [this](const std::string& r) { events.Send("change:" + r); };
    return h;
  }
  // Gives "(none)" after 10 s without a report, so a missing check-in fails the comparison instead
  // of hanging the test.
  std::string Next() {
    std::string e;
    return events.RecvUntil(&e, After(10s)) == ChanStatus::kOk ? e : "(none)";
  }
};

bool HasCounts(const telemetry::Sample& s) {
  for (const auto& [k, p] : s.Points) {
    if (p.Type == telemetry::kCount) return true;
  }
  return false;
}

TEST(DebugVarsLoopTest, PollsReportsBacksOffAndStopsOnRestart) {
  log::testing::LogCapture logs(log::INFO);
  FakeVitess vitess;
  Reports reports;
  polytick::TickChan ticks(1);
  telemetry::Queue samples(telemetry::kQueueCapacity);
  const DebugVarsHooks hooks = reports.Hooks([&] { return vitess.Fetch(); });
  std::thread poller([&] { getDebugVarsVtgate(hooks, 99, &ticks, &samples); });

  // Keeps test and poller in lockstep: the answer is queued before the tick that triggers its
  // request, and the poll's report is awaited before the next step.
  auto poll = [&](int64_t s, int status, std::string body) {
    vitess.Then(status, std::move(body));
    EXPECT_TRUE(ticks.Send(T(s)));
    return reports.Next();
  };
  telemetry::Sample got;

  // A failed first poll leaves the first-poll flag: the next success only
  // fills the rate memory.
  EXPECT_EQ(poll(0, 500, ""), "error:");
  EXPECT_EQ(poll(1, 200, Fixture("vtgate_vars_1.json")), "ok");
  // TryRecv does not wait: it relies on the loop queueing the sample before it checks in "ok".
  ASSERT_EQ(samples.TryRecv(&got), ChanStatus::kOk);
  EXPECT_EQ(got.Host, 99u);
  EXPECT_EQ(got.Timestamp, ts::FromTime(T(1)));  // the tick's second
  EXPECT_EQ(got.GetNumMetrics(), 59u);
  EXPECT_FALSE(HasCounts(got));

  EXPECT_EQ(poll(2, 200, "{\"BufferSize\": "), "error:");  // not JSON: logged at once after a success
  EXPECT_EQ(poll(3, 200, "[1, 2]"), "error:");             // not an object: within the back-off, quiet
  EXPECT_EQ(poll(5, 200, "{\"MaxFds\": 0}"), "error:");    // nothing derivable: no sample
  EXPECT_EQ(samples.Len(), 0u);

  EXPECT_EQ(poll(6, 200, Fixture("vtgate_vars_2.json")), "ok");
  ASSERT_EQ(samples.TryRecv(&got), ChanStatus::kOk);
  // Counts are the newest rate times 60, so 15 stands for a rate of 0.25. They may appear now
  // because the success at second 1 ended the first-poll phase.
  EXPECT_EQ(got.Points.at("host.status.errors_by_code.invalid_argument").Value, 15);
  EXPECT_EQ(got.Points.at("host.status.errors_by_code.invalid_argument").Type, telemetry::kCount);

  nlohmann::json odd = nlohmann::json::parse(Fixture("vtgate_vars_2.json"));
  // A string where the gauge table expects a number: only this variable is left out, and the poll
  // still checks in "ok".
  odd["MaxFds"] = "lots";
  EXPECT_EQ(poll(7, 200, odd.dump()), "ok");  // what can be derived still goes out
  ASSERT_EQ(samples.TryRecv(&got), ChanStatus::kOk);
  EXPECT_FALSE(got.Has("host.status.max_fds"));

  // 10 is below the remembered 10572, so the poll reports the change instead of "ok" and its
  // sample is not queued.
  EXPECT_EQ(poll(8, 200, Fixture("vtgate_vars_restarted.json")),
            "change:host.status.mysql_server_timings.total_count.tput decreased from 10572 to 10");
  poller.join();  // ended by itself, the tick queue still open
  EXPECT_EQ(samples.Len(), 0u);

  // Seconds 0, 2 and 7 each log one line. The array at second 3 falls within the back-off, and the
  // empty result at second 5 checks in as an error without a WARN.
  EXPECT_THAT(logs.Grep("[WARN]"),
              ElementsAre(HasSubstr("getDebugVars: HTTP 500"),
                          HasSubstr("getDebugVars: invalid character in JSON answer of /debug/vars"),
                          HasSubstr("getDebugVars: unexpected shape of debug variables: MaxFds")));
}

TEST(DebugVarsLoopTest, RunsOnItsTickerSubscription) {
  auto ticker = polytick::NewManual();
  Reports reports;
  telemetry::Queue samples(telemetry::kQueueCapacity);
  const std::string doc = Fixture("vttablet_vars_1.json");
  const DebugVarsHooks hooks = reports.Hooks([&]() -> Result<std::string> { return doc; });
  std::thread poller([&] { RunDebugVarsPoller(*ticker, true, hooks, 7, &samples); });

  // Ticks reach the subscriber once it has started reading.
  telemetry::Sample got;
  // Sends a new tick after each 10 ms without a sample, since ticks sent before the subscription
  // are lost. After 499 rounds `got` would still be empty and the metric count below would fail.
  for (int i = 1; i < 500 && samples.RecvUntil(&got, After(10ms)) != ChanStatus::kOk; ++i) ticker->Tick(T(i));
  EXPECT_EQ(got.GetNumMetrics(), 90u);  // the vttablet golden set
  EXPECT_TRUE(ticker->IsSubscribed("getDebugVars"));

  ticker->Stop();
  poller.join();
  Unit u;
  // kClosed, rather than a timeout, shows that the ticker finished once its subscriber was gone.
  EXPECT_EQ(ticker->FinishCh()->RecvUntil(&u, After(5s)), ChanStatus::kClosed);
  EXPECT_FALSE(ticker->IsSubscribed("getDebugVars"));
}

}  // namespace
}  // namespace tq::vitess
