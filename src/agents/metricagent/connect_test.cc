/*
 * Runs the connection loop against a scripted driver and a loopback backend, and checks what it
 * tried, waited for, logged and asserted. The fixture replaces the environment's hooks: waits are
 * recorded and advance a fake clock without sleeping, a fatal exit becomes an exception, and the
 * reporter writes events to a list. A test queues the backend's answers and may write a
 * credentials file before it calls Run. A refused wait stands in for the quit signal. The last two
 * tests use the agent's real reporter and the real wait.
 */
#include "agents/metricagent/connect.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/common/testing/startup_testing.h"
#include "agents/features/features.h"
#include "agents/metricagent/features.h"
#include "agents/metricagent/framework_link.h"
#include "api-client/client.h"
#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "config/config_testing.h"
#include "log/testing/log_capture.h"

namespace tq::metricagent {
namespace {

using api_client::testing::Backend;
using api_client::testing::SeenRequest;
using std::chrono::seconds;

// Tests put this in as a password, and TearDown then searches the log and the request bodies for
// it.
constexpr char kSecret[] = "pw-hunter2";

struct FakeConn {
  Credentials creds;
};

// A driver whose attempts succeed once `connect_after` attempts have failed.
class FakeConnector final : public Connector<FakeConn> {
 public:
  std::string HostType() const override { return "vitess"; }
  // Takes "root" out and sets a new user and password, so a test can tell from the user name
  // whether an attempt was made with the result of the set-up.
  Result<Credentials> SetupUser(const Credentials& c, std::string_view binding) override {
    setups.push_back(c);
    if (setup_error) return Error::New("cannot create user mon");
    Credentials out = c;
    out.erase("root");
    out["user"] = "tq-monitor";
    out["pass"] = "generated-pw";
    (void)binding;
    return out;
  }
  // The attempt is recorded before it is judged: with connect_after = 1 the first call sees a size
  // of 1 and fails, the second sees 2 and succeeds. "connected" is added only to the returned
  // credentials, which shows that callers get those and not the ones passed in.
  Attempt<FakeConn> TryConnecting(const Credentials& c, std::string_view binding) override {
    tries.push_back(c);
    bindings.emplace_back(binding);
    if (static_cast<int>(tries.size()) <= connect_after) return {nullptr, Error::New("connection refused"), {}};
    Credentials used = c;
    used["connected"] = "yes";
    return {std::make_shared<FakeConn>(FakeConn{c}), Error(), used};
  }

  int connect_after = 0;
  bool setup_error = false;
  std::vector<Credentials> setups;
  std::vector<Credentials> tries;
  std::vector<std::string> bindings;
};

// Kept apart from the reporter, which the loop destroys before the test looks at the events.
struct Reported {
  std::vector<std::string> events;
};
class RecordingReporter final : public ConnectReporter {
 public:
  explicit RecordingReporter(Reported* r) : r_(r) { r_->events.push_back("start"); }
  void Retrying() override { r_->events.push_back("retrying"); }
  void Connected() override { r_->events.push_back("connected"); }
  void Exit(bool connected, bool first_call) override {
    r_->events.push_back(std::string("exit connected=") + (connected ? "1" : "0") +
                         " first=" + (first_call ? "1" : "0"));
  }

 private:
  Reported* r_;
};

// Thrown in place of ending the process. It unwinds through the loop, so the exit event is still
// recorded.
struct FatalExit {
  int code;
  std::string message;
};

// One call of the loop with a backend on loopback, a recorded wait, uptime
// and reporter, and a fatal hook that throws.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_client::SetBaseURL(backend_.url());
    env_.api = api_.get();
    env_.host_id = 42;
    env_.fetch_config = true;
    env_.clock = &clock_;
    env_.uptime = [this] { return uptime_; };
    // A refused wait is recorded as well, so with waits_allowed_ = 5 a test that quits sees six
    // entries. The count runs over all calls of Run in one test.
    env_.wait = [this](Duration d, Signal&) {
      waits_.push_back(d);
      clock_.Advance(d);
      return static_cast<int>(waits_.size()) <= waits_allowed_;
    };
    env_.fatal = [](int code, const std::string& m) { throw FatalExit{code, m}; };
    env_.reporter = [this] { return std::make_unique<RecordingReporter>(&reported_); };
    env_.calls = &calls_;
  }

  // Answers GET credentials from the queue (then 404), and everything else with 200 {}.
  void AnswerCredentials(std::deque<std::pair<int, std::string>> answers, std::string type = "stored") {
    // The handler is called long after this function has returned, so the queue and its mutex are
    // held by shared pointers. The lock is needed because requests are answered outside the test's
    // own thread of control.
    auto q = std::make_shared<std::deque<std::pair<int, std::string>>>(std::move(answers));
    auto mu = std::make_shared<std::mutex>();
    backend_.Answer([q, mu, type](const SeenRequest& r, httplib::Response& res) {
      if (r.method == "GET" && r.target.find("/credentials") != std::string::npos) {
        std::lock_guard<std::mutex> lock(*mu);
        if (q->empty()) {
          res.status = 404;
          res.set_content(R"({"error":"not found"})", "application/json");
          return;
        }
        res.status = q->front().first;
        res.set_header("X-Tq-Meta-Credential-Type", type);
        res.set_content(q->front().second, "application/json");
        q->pop_front();
        return;
      }
      // Covers the assertions and also the PUT of credentials, so storing a monitoring user
      // succeeds unless a test says otherwise.
      res.status = 200;
      res.set_content("{}", "application/json");
    });
  }

  std::vector<SeenRequest> Seen(const std::string& method, const std::string& part) const {
    return agents_testing::Requests(backend_, method, part);
  }
  // The loop sends one assertion per request, wrapped in a list, so the first element of each body
  // is all there is.
  std::vector<nlohmann::json> Asserts() const {
    std::vector<nlohmann::json> out;
    for (const SeenRequest& r : Seen("POST", "/asserts/asserts")) out.push_back(nlohmann::json::parse(r.body).at(0));
    return out;
  }

  // The signal made here is never closed. A call ends early only through the wait hook or the
  // fatal hook.
  Connection<FakeConn> Run(FakeConnector& c, const Credentials& base = {}) {
    auto quit = MakeSignal();
    return ConnectToDB(c, base, *quit, env_);
  }

  void TearDown() override {
    // Whatever happened, no secret reached the log or the backend in the clear.
    EXPECT_EQ(logs_.text().find(kSecret), std::string::npos) << logs_.text();
    for (const SeenRequest& r : backend_.seen()) {
      // Requests to the credentials resource are exempt, since carrying passwords is their
      // purpose.
      if (r.target.find("/credentials") == std::string::npos) {
        EXPECT_EQ(r.body.find(kSecret), std::string::npos) << r.target << " " << r.body;
      }
    }
  }

  log::testing::LogCapture logs_{log::DEBUG};
  Backend backend_;
  std::unique_ptr<api_client::Client> api_ = api_client::NewClient("tok");
  FakeClock clock_{FromUnix(1700000000)};
  ConnectEnv env_;
  // Below the 301 s from which every failure is asserted, so a test has to raise it to see those
  // assertions.
  uint32_t uptime_ = 10;
  int waits_allowed_ = 1000;
  std::vector<Duration> waits_;
  Reported reported_;
  std::atomic<int> calls_{0};
  config::testing::ScratchDir dir_;
};

TEST_F(ConnectTest, FileCredentialsWithoutFetchConfigEndTheProcessOnFailure) {
  dir_.Write("creds.json", std::string(R"({"user": "mon", "pass": ")") + kSecret +
                               R"(", "host": "db1", "port": "3306", "db": "app"})");
  env_.credentials_file = dir_.Path("creds.json");
  env_.fetch_config = false;
  FakeConnector c;
  // One failure is enough: with fetch_config off the loop calls the fatal hook after the first
  // failed attempt and never gets to a second.
  c.connect_after = 1;
  try {
    Run(c);
    FAIL() << "no exit";
  } catch (const FatalExit& e) {
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.message, "cannot connect to db @ {mon:****@db1:3306/app} + {} : connection refused");
  }
  ASSERT_EQ(c.tries.size(), 1u);
  EXPECT_EQ(c.tries[0].at("pass"), kSecret);
  EXPECT_EQ(c.tries[0].at("source"), "file");
  EXPECT_TRUE(waits_.empty());
  EXPECT_TRUE(Seen("GET", "/credentials").empty());
  EXPECT_NE(logs_.Find("credentials sources: [file] 1 credentials, [file] using catch-all (db,host,pass,port,user)"),
            "");
  EXPECT_NE(logs_.Find(R"(base credentials: map[string]string{"db":"app", "host":"db1", "pass":"****")"), "");
  // No "retrying" here, as no fetch was made. The exit event comes from the unwinding that the
  // thrown FatalExit sets off.
  EXPECT_EQ(reported_.events, (std::vector<std::string>{"start", "exit connected=0 first=1"}));
}

TEST_F(ConnectTest, BindingPicksTheSpecificFileEntry) {
  dir_.Write("creds.json", R"({"db1:3306": {"user": "specific"}, "*:*": {"user": "catchall"}})");
  env_.credentials_file = dir_.Path("creds.json");
  env_.fetch_config = false;
  // In turn: no binding, an exact entry, an unreadable item before a good one, and a readable
  // binding without an entry of its own, which falls back to the catch-all.
  for (const auto& [binding, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "catchall"}, {"db1:3306", "specific"}, {"bad,db1:3306", "specific"}, {"db2:1", "catchall"}}) {
    env_.binding = binding;
    // Makes each run the first call again. Otherwise only the first row would log its sources, and
    // the two log checks after the loop would find nothing.
    calls_ = 0;
    FakeConnector c;
    Connection<FakeConn> got = Run(c);
    ASSERT_TRUE(got.conn) << binding;
    EXPECT_EQ(got.conn->creds.at("user"), want) << binding;
    EXPECT_EQ(c.bindings, (std::vector<std::string>{binding}));
    EXPECT_EQ(got.creds.at("connected"), "yes");
  }
  EXPECT_NE(logs_.Find("invalid binding \"bad\""), "");
  EXPECT_NE(logs_.Find("[file] binding db1:3306 matches (user)"), "");
}

TEST_F(ConnectTest, NotFoundWithoutFileCredentialsBacksOffAndQuits) {
  AnswerCredentials({});
  waits_allowed_ = 5;  // the sixth wait sees the quit signal closed
  FakeConnector c;
  c.connect_after = 100;
  const Credentials base = {{"user", "base"}};
  Connection<FakeConn> got = Run(c, base);
  EXPECT_FALSE(got.conn);
  // The first fetch needs no wait. Five allowed waits lead to fetches two to six, and the sixth
  // wait is refused, which gives six fetches and six attempts.
  EXPECT_EQ(waits_,
            (std::vector<Duration>{seconds(5), seconds(10), seconds(30), seconds(61), seconds(61), seconds(61)}));
  EXPECT_EQ(Seen("GET", "/v2/hosts/42/credentials?type=vitess").size(), 6u);
  ASSERT_EQ(c.tries.size(), 6u);
  for (const Credentials& t : c.tries) EXPECT_EQ(t, base);
  // Not up for 301 s and nothing gathered: no assertion.
  EXPECT_TRUE(Asserts().empty());
  // The repeated 404 is logged once.
  EXPECT_EQ(logs_.Grep("ConnectToDB: HTTP 404 can't get credentials").size(), 1u);
  EXPECT_EQ(reported_.events.front(), "start");
  // Retrying is reported at the start of a round, before its wait. The seventh round therefore
  // counts too, although it quits without a fetch.
  EXPECT_EQ(std::count(reported_.events.begin(), reported_.events.end(), "retrying"), 6);
  EXPECT_EQ(reported_.events.back(), "exit connected=0 first=1");
}

TEST_F(ConnectTest, AfterFiveMinutesOfUptimeEveryFailureIsAsserted) {
  AnswerCredentials({});
  uptime_ = 301;
  waits_allowed_ = 1;
  FakeConnector c;
  c.connect_after = 100;
  Run(c);
  std::vector<nlohmann::json> a = Asserts();
  // One allowed wait means two rounds, and each failed attempt asserts. The first comes before any
  // wait, so its checkTs is still the clock's starting value.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["condition"], "agent.db.connection");
  EXPECT_EQ(a[0]["message"], "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(a[0]["severity"], "crit");
  EXPECT_EQ(a[0]["passed"], false);
  EXPECT_EQ(a[0]["checkTs"], 1700000000);
}

TEST_F(ConnectTest, EnvironmentCredentialsAreNotSetUpAndAssertedOnlyLater) {
  const std::string creds = std::string(R"({"user":"root","pass":")") + kSecret + R"(","root":"true","db":"d"})";
  AnswerCredentials({{200, creds}, {200, creds}, {200, creds}}, "environment");
  waits_allowed_ = 2;
  FakeConnector c;
  c.connect_after = 100;
  Run(c);
  // The credentials say root, but their source is the environment, so they go to the driver
  // unchanged. At 10 s of uptime their failures are not asserted either.
  EXPECT_TRUE(c.setups.empty());
  ASSERT_EQ(c.tries.size(), 3u);
  EXPECT_EQ(c.tries[0].at("source"), "environment");
  EXPECT_EQ(c.tries[0].at("source_db"), "d");
  EXPECT_TRUE(Asserts().empty());
  EXPECT_NE(logs_.Find("credentials sources: [api] environment (db,pass,root,user)"), "");

  uptime_ = 400;
  AnswerCredentials({{200, creds}}, "environment");
  // The earlier call already left three waits on record, so the next is refused whatever its
  // length. That leaves one attempt and one assertion.
  waits_allowed_ = 0;
  FakeConnector c2;
  c2.connect_after = 100;
  Run(c2);
  std::vector<nlohmann::json> a = Asserts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["message"],
            "Could not connect to database using provided environment credentials: connection refused");
}

TEST_F(ConnectTest, RootCredentialsSetUpAMonitoringUserAndStoreIt) {
  AnswerCredentials(
      {{200, std::string(R"({"user":"root","pass":")") + kSecret + R"(","root":"true","host":"db1","port":"3306"})"}},
      "stored");
  // There is no binding and no catch-all entry, so the file gives nothing at first. Only the host
  // and port from the backend, db1 and 3306, lead to this entry.
  dir_.Write("creds.json", R"({"db1:3306": {"db": "fromfile"}})");
  env_.credentials_file = dir_.Path("creds.json");
  FakeConnector c;
  Connection<FakeConn> got = Run(c);
  ASSERT_TRUE(got.conn);
  ASSERT_EQ(c.setups.size(), 1u);
  EXPECT_EQ(c.setups[0].at("db"), "fromfile");  // the API's host:port found the file entry
  EXPECT_EQ(c.setups[0].at("source"), "file");  // and the file's values won
  ASSERT_EQ(c.tries.size(), 1u);
  EXPECT_EQ(c.tries[0].at("user"), "tq-monitor");
  // The stored credentials are the ones the set-up returned, not the root ones that were fetched.
  const std::vector<SeenRequest> put = Seen("PUT", "/v2/hosts/42/credentials?type=vitess");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(put[0].body)["user"], "tq-monitor");
  std::vector<nlohmann::json> a = Asserts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["message"], "Connected to the database successfully.");
  EXPECT_EQ(a[0]["passed"], true);
  EXPECT_EQ(a[0]["severity"], "warn");
  EXPECT_NE(logs_.Find("credentials sources: [file] 1 credentials, [api] stored (host,pass,port,root,user), "
                       "[file] API db1:3306 matches (db)"),
            "");
  EXPECT_EQ(reported_.events, (std::vector<std::string>{"start", "connected", "exit connected=1 first=1"}));
  EXPECT_EQ(got.creds.at("connected"), "yes");
}

TEST_F(ConnectTest, FailedSetUpIsAssertedAndRetried) {
  // The first answer leads to the failing set-up and the second has no "root", so set-up runs
  // once. The retry is paced by the 5 s before the second fetch.
  AnswerCredentials({{200, R"({"user":"root","pass":"x","root":"true"})"}, {200, R"({"user":"mon","pass":"y"})"}});
  FakeConnector c;
  c.setup_error = true;
  Connection<FakeConn> got = Run(c);
  ASSERT_TRUE(got.conn);
  EXPECT_EQ(c.setups.size(), 1u);
  EXPECT_EQ(waits_, (std::vector<Duration>{seconds(5)}));
  std::vector<nlohmann::json> a = Asserts();
  // The failed set-up first, then the success of the second round.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["message"], "Could not setup monitoring-user using provided root credentials: cannot create user mon");
  EXPECT_EQ(a[0]["severity"], "warn");
  EXPECT_EQ(a[0]["passed"], false);
}

TEST_F(ConnectTest, ServerErrorsAreFetchedAgainWithinTheAttempt) {
  AnswerCredentials({{500, R"({"error":"boom"})"}, {500, R"({"error":"boom"})"}, {200, R"({"user":"mon"})"}});
  FakeConnector c;
  Connection<FakeConn> got = Run(c);
  ASSERT_TRUE(got.conn);
  // Both 500s are handled inside one round: fetch, 5 s, fetch, 10 s, fetch. The driver is called
  // only once, with the user from the last answer, and the repeated error is logged a single time.
  EXPECT_EQ(waits_, (std::vector<Duration>{seconds(5), seconds(10)}));
  ASSERT_EQ(c.tries.size(), 1u);
  EXPECT_EQ(c.tries[0].at("user"), "mon");
  EXPECT_EQ(logs_.Grep("ConnectToDB: HTTP 500 can't get credentials").size(), 1u);
}

TEST_F(ConnectTest, NotFoundWithFileCredentialsIsNoError) {
  AnswerCredentials({});
  dir_.Write("creds.json", R"({"user": "filed"})");
  env_.credentials_file = dir_.Path("creds.json");
  FakeConnector c;
  c.connect_after = 1;
  Connection<FakeConn> got = Run(c);
  ASSERT_TRUE(got.conn);
  // With file credentials at hand a 404 only means that the backend has none, so it becomes a
  // source entry and not an error.
  EXPECT_EQ(logs_.Grep("can't get credentials").size(), 0u);
  // Logged once, as the list did not change between the two attempts.
  EXPECT_EQ(
      logs_.Grep("credentials sources: [file] 1 credentials, [file] using catch-all (user), [api] no creds").size(),
      1u);
  // The failure with file credentials is asserted even early on.
  std::vector<nlohmann::json> a = Asserts();
  // The failure of the first attempt and the success of the second. Uptime is only 10 s, but the
  // credentials came from the file, which is enough to assert.
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0]["message"], "Could not connect to database using provided file credentials: connection refused");
}

TEST_F(ConnectTest, OnlyTheFirstCallLogsItsSources) {
  // An unreadable file does not stop the call: the error becomes a source entry, and the empty
  // base credentials are tried.
  dir_.Write("creds.json", "not json");
  env_.credentials_file = dir_.Path("creds.json");
  env_.fetch_config = false;
  FakeConnector c;
  Run(c);
  // Both calls share calls_, so this one is number 2 and does not log its sources.
  FakeConnector c2;
  Run(c2);
  EXPECT_EQ(logs_.Grep("credentials sources: [file] invalid json (does not start with '{')").size(), 1u);
  EXPECT_EQ(reported_.events.back(), "exit connected=1 first=0");
}

// The reporter of the running agent: the check-in "connectToDB" and the
// feature "DB Connection".
TEST_F(ConnectTest, FrameworkReporterDrivesCheckinAndFeature) {
  FeatureSettings settings;
  settings.agentName = "tq-vitess-metrics";
  settings.hostId = 42;
  const features::Feature db = InitFeatures(nullptr, settings).dbConnection;
  ASSERT_TRUE(db);
  std::vector<std::string> statuses;
  std::vector<features::Snapshot> states;
  env_.reporter = [&] {
    // Forwards each call to the real reporter and looks only afterwards, so each snapshot shows
    // the effect of that call.
    struct Watching final : ConnectReporter {
      std::unique_ptr<ConnectReporter> real;
      std::function<void()> look;
      void Retrying() override {
        real->Retrying();
        look();
      }
      void Connected() override {
        real->Connected();
        look();
      }
      void Exit(bool c, bool f) override {
        real->Exit(c, f);
        look();
      }
    };
    auto w = std::make_unique<Watching>();
    w->real = fw::NewConnectReporter(42);
    w->look = [&] {
      statuses.push_back(checkin::Default().Task("connectToDB")->Status);
      states.push_back(db.Current());
    };
    return w;
  };
  // Without a client nothing is fetched, but rounds are still counted and paced. With this off,
  // the first failure would be fatal and Retrying would never be seen.
  env_.fetch_config = true;
  env_.api = nullptr;
  FakeConnector c;
  c.connect_after = 1;
  ASSERT_TRUE(Run(c).conn);
  // One failed attempt gives three reports: the retry, the connection and the exit.
  EXPECT_EQ(statuses, (std::vector<std::string>{"Unfinished", "OK", "ExitedOK"}));
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].state, features::SetupRequired);
  EXPECT_EQ(states[0].severity, features::SeverityError);
  EXPECT_EQ(states[0].extra, "Can't connect to DB; check credentials");
  EXPECT_EQ(states[1].state, features::Ok);
  EXPECT_EQ(states[1].extra, "");
}

TEST(WaitOrQuitTest, ClosingQuitEndsTheWaitAtOnce) {
  auto quit = MakeSignal();
  EXPECT_TRUE(WaitOrQuit(std::chrono::milliseconds(1), *quit));
  // Closed while the wait is parked on it, so the close is what ends it.
  std::thread closer([quit] {
    EXPECT_TRUE(tq::testing::AwaitParked(*quit));
    quit->Close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitOrQuit(seconds(61), *quit));
  // Far below the 61 s asked for, so the return can only come from the close, with room to spare
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
  closer.join();
}

}  // namespace
}  // namespace tq::metricagent
