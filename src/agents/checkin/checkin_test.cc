/*
 * Tests task status records, the watcher that times out silent tasks, the minute-by-minute
 * check-in loop and the agent's start and stop events. Time comes from a fake clock, and the
 * watcher's sleep is replaced by a pair of channels, so a test decides when the watcher wakes and
 * how far the clock has moved by then. Status tests drive a registry through its handles and read
 * the records back. Sending tests add a local backend and judge the requests it received. Where a
 * thread runs beside the test, results are read once it has stopped at its next sleep or been
 * joined.
 */
#include "agents/checkin/checkin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api-client/testing/backend.h"
#include "base/hash.h"
#include "core/ts/ts.h"
#include "log/testing/log_capture.h"
#include "port/panic.h"

namespace tq::checkin {
namespace {

using api_client::testing::Backend;
using log::testing::LogCapture;
using std::chrono::seconds;

constexpr int64_t kStart = 1700000000;  // 2023-11-14 22:13:20 UTC

// A sleep that the test ends: each call announces its duration and waits
// until the test has moved the clock and wakes it.
class ManualSleep {
 public:
  explicit ManualSleep(FakeClock* clock) : clock_(clock) {}
  std::function<void(Duration)> Fn() {
    // The function holds its own shares of both channels, so a watcher can go on using it even
    // after this object is gone.
    return [requests = requests_, wake = wake_](Duration d) {
      (void)requests->Send(d);
      wake->Recv();
    };
  }
  // Waits for the next sleep, lets its whole duration pass and ends it.
  Duration Pass() {
    std::optional<Duration> d = requests_->Recv();
    EXPECT_TRUE(d.has_value());
    // The clock moves before the wake is sent, so the sleeper already reads the new time when its
    // sleep returns.
    clock_->Advance(*d);
    wake_->Send(Unit{});
    return *d;
  }
  // The next sleep's duration, without ending it.
  Duration Peek() {
    // Taking the request without answering it leaves the sleeper blocked in its Recv, so the test
    // can look at results while the watcher stands still.
    std::optional<Duration> d = requests_->Recv();
    EXPECT_TRUE(d.has_value());
    pending_ = *d;
    return *d;
  }
  // Ends the sleep taken by Peek after `part` of it.
  void Wake(Duration part) {
    clock_->Advance(part);
    wake_->Send(Unit{});
  }
  // Every later sleep returns at once.
  void Release() {
    // Closing both channels covers a sleeper at either point: one already waiting for its wake and
    // one still about to announce a duration.
    wake_->Close();
    requests_->Close();
  }

 private:
  FakeClock* clock_;
  Duration pending_{};
  std::shared_ptr<Chan<Duration>> requests_ = MakeChan<Duration>(0);
  std::shared_ptr<Chan<Unit>> wake_ = MakeChan<Unit>(0);
};

class CheckinTest : public ::testing::Test {
 protected:
  // reg_ is built from clock_ and sleep_, so both must stay declared before it: members are
  // initialised in the order of their declaration.
  CheckinTest() : reg_(Options{&clock_, sleep_.Fn()}) {}
  FakeClock clock_{FromUnix(kStart)};
  ManualSleep sleep_{&clock_};
  Registry reg_;
};

TEST_F(CheckinTest, ExitMapping) {
  struct Case {
    std::vector<std::string_view> before;  // statuses recorded before the exit
    std::string_view stored;
  };
  const Case cases[] = {
      {{}, kExitedOK},          {{kStarted}, kExitedOK},      {{kOK}, kExitedOK},           {{kExitedOK}, kExitedOK},
      {{kWarn}, kExitedWarn},   {{kExitedWarn}, kExitedWarn}, {{kError}, kExited},          {{kOK, kError}, kExited},
      {{kUnfinished}, kExited}, {{kTimeout}, kExited},        {{kError, kExited}, kExited}, {{kError, kOK}, kExitedOK},
  };
  int i = 0;
  for (const Case& c : cases) {
    // A fresh name per case keeps the statuses of one case from deciding the exit of the next.
    const std::string name = "task" + std::to_string(i++);
    for (std::string_view s : c.before) reg_.Update(name, s, "");
    // Only the latest status decides: Error then OK exits as kExitedOK, while OK then Error exits
    // as kExited.
    EXPECT_EQ(reg_.Update(name, kExited, ""), c.stored) << name;
    EXPECT_EQ(reg_.Task(name)->Status, c.stored);
  }
  // Other statuses are stored as given, with their text and the second.
  clock_.Advance(seconds(5));
  EXPECT_EQ(reg_.Update("t", "Unfinished", "no credentials"), "Unfinished");
  const api_client::AgentTaskStatus t = *reg_.Task("t");
  EXPECT_EQ(t.Event, "no credentials");
  EXPECT_EQ(t.Ts, kStart + 5);
}

TEST_F(CheckinTest, HandleRecordsThroughTheRegistryAndTellsItsCallback) {
  State s = reg_.StartWithTimeout("getDebugVars", Duration::zero());
  EXPECT_EQ(s.Name(), "getDebugVars");
  EXPECT_EQ(s.Get(), "Started");
  std::vector<std::string> seen;
  // The callback is added after the start, so "Started" does not appear in `seen`.
  s.Subscribe([&](const std::string& status) { seen.push_back(status); });
  s.Ok();
  s.Error("boom");
  EXPECT_EQ(reg_.Task("getDebugVars")->Event, "boom");
  s.Warn("slow");
  // A false condition records nothing and is handed back, so `seen` goes from "Warn" straight to
  // "Unfinished"; the true one below adds the second "OK".
  EXPECT_FALSE(s.CondOk(false));
  s.Unfinished("no credentials");
  EXPECT_TRUE(s.CondOk(true));
  s.Exit();
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Warn", "Unfinished", "OK", "ExitedOK"}));
  EXPECT_EQ(s.Get(), "ExitedOK");
}

TEST_F(CheckinTest, StatusAfterExitIsAnUnexpectedFailureAndStoresNothing) {
  State s = reg_.StartWithTimeout("t", Duration::zero());
  s.Error("x");
  s.Exit();
  EXPECT_EQ(s.Get(), "Exited");
  try {
    s.Ok();
    ADD_FAILURE() << "no failure";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "checkin OK for exited t");
  }
  // A second exit is refused just like any other status after the first one.
  EXPECT_THROW(s.Exit(), Panic);
  EXPECT_EQ(reg_.Task("t")->Status, "Exited");
  // The exit had already replaced the text "x" with an empty one, and the refused calls left that
  // record alone.
  EXPECT_EQ(reg_.Task("t")->Event, "");
}

TEST_F(CheckinTest, ExitWhileAFailureUnwindsRecordsTheErrorAndLetsItGoOn) {
  State s = reg_.StartWithTimeout("t", Duration::zero());
  std::vector<std::string> seen;
  s.Subscribe([&](const std::string& status) { seen.push_back(status); });
  s.Ok();
  try {
    // The guard is destroyed during unwinding, before the catch block runs. It records "Error"
    // first, which makes the exit "Exited"; after the plain "OK" it would have been "ExitedOK".
    ExitGuard exit(s);
    throw Panic("task failed");
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "task failed");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OK", "Error", "Exited"}));
  {
    State quiet = reg_.StartWithTimeout("u", Duration::zero());
    // Here the scope is left normally, so no error is recorded and the exit follows from
    // "Started".
    ExitGuard exit(quiet);
  }
  EXPECT_EQ(reg_.Task("u")->Status, "ExitedOK");
}

TEST_F(CheckinTest, WatcherRecordsTimeoutOnceWarnsOnceAMinuteAndRearms) {
  LogCapture log(log::WARN);
  State s = reg_.StartWithTimeout("sampleMetricsVT", seconds(10));
  std::vector<std::string> seen;
  s.Subscribe([&](const std::string& status) { seen.push_back(status); });

  // 130 s of silence: "Timeout" once, a warning at 10 s, 70 s and 130 s.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(sleep_.Pass(), seconds(10));
  EXPECT_EQ(sleep_.Peek(), seconds(10));  // the watcher has finished its look at 130 s
  EXPECT_EQ(s.Get(), "Timeout");
  EXPECT_EQ(seen, std::vector<std::string>{"Timeout"});
  EXPECT_EQ(log.Grep("checkin timeout for sampleMetricsVT").size(), 3u);

  // The task reports 4 s into the next sleep: the watcher wakes at the new
  // deadline exactly, and a further silence times out again.
  clock_.Advance(seconds(4));
  s.Ok();
  // Traced from the start of the task: OK comes at 134 s, so the deadline is 144 s. This wake
  // comes at 140 s, the watcher asks for the missing 4 s, and the Pass below brings it to 144 s
  // and the second timeout.
  sleep_.Wake(seconds(6));
  EXPECT_EQ(sleep_.Pass(), seconds(4));
  EXPECT_EQ(sleep_.Peek(), seconds(10));
  EXPECT_EQ(s.Get(), "Timeout");
  EXPECT_EQ(seen, (std::vector<std::string>{"Timeout", "OK", "Timeout"}));

  // The exit is recorded before the release, because released sleeps return without moving the
  // clock and the watcher should then find a finished task.
  s.Exit();
  sleep_.Release();
}

TEST_F(CheckinTest, SilenceOf190SecondsWithTimeout180) {
  LogCapture log(log::WARN);
  State s = reg_.StartWithTimeout("sampleMetricsVT", seconds(180));
  EXPECT_EQ(sleep_.Peek(), seconds(180));
  sleep_.Wake(seconds(180));
  EXPECT_EQ(sleep_.Peek(), seconds(180));
  // At 190 s the watcher is still in its second sleep, so the single warning dates from 180 s.
  clock_.Advance(seconds(10));
  EXPECT_EQ(s.Get(), "Timeout");
  EXPECT_EQ(log.Grep("checkin timeout for").size(), 1u);
  // The new status replaces "Timeout" at once, without the watcher having to wake.
  s.Ok();
  EXPECT_EQ(s.Get(), "OK");
  s.Exit();
  sleep_.Release();
}

TEST_F(CheckinTest, SetupFillsTheAgentStatus) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"# Built Fri, 09 Oct 2026 02:01:59 +0000 with gcc 12.2.0 linux/amd64 at 0123abcd", "0123abcd"},
      {"nospace", ""},
      {" leading", ""},
      {"", ""},
  };
  for (const auto& [build, sha] : cases) {
    // The same registry is set up again each time, so the empty results also show that the sha of
    // an earlier build text does not linger. A blank at the very start, as in " leading", yields
    // no sha.
    reg_.Setup("tq-vitess-metrics", "1.9.155", build, nullptr);
    EXPECT_EQ(reg_.Status().Sha, sha) << build;
  }
  const api_client::AgentStatus st = reg_.Status();
  EXPECT_EQ(st.Version, "1.9.155");
  EXPECT_EQ(st.Started, kStart);
  EXPECT_EQ(st.Ts, kStart);
  EXPECT_GT(st.Pid, 0);
}

class SendTest : public CheckinTest {
 protected:
  void SetUp() override {
    // The base URL is shared by the whole process and one test below points it at a dead address,
    // so it is set anew before each test. The fixture keeps ownership of the client; the registry
    // gets a bare pointer.
    api_client::SetBaseURL(backend_.url());
    client_ = api_client::NewClient("tok");
    reg_.Setup("tq-vitess-metrics", "1.9.155", "build at abc", client_.get());
  }
  std::vector<nlohmann::json> Checkins() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : backend_.seen()) {
      // Bodies are kept in the order of arrival; one that is not valid JSON makes parse throw and
      // fails the test.
      if (r.target.ends_with("/checkin")) out.push_back(nlohmann::json::parse(r.body));
    }
    return out;
  }
  Backend backend_;
  std::unique_ptr<api_client::Client> client_;
};

TEST_F(SendTest, PostsTheWholeRegistry) {
  LogCapture log(log::INFO);
  reg_.Update("a", kOK, "");
  clock_.Advance(seconds(3));
  reg_.Update("b", kError, "down");
  reg_.Send(42);
  ASSERT_EQ(backend_.seen().size(), 1u);
  EXPECT_EQ(backend_.last().target, "/v2/hosts/42/agents/tq-vitess-metrics/checkin");
  const nlohmann::json body = Checkins().at(0);
  EXPECT_EQ(body["version"], "1.9.155");
  EXPECT_EQ(body["sha"], "abc");
  EXPECT_EQ(body["started"], kStart);
  EXPECT_EQ(body["ts"], kStart + 3);
  std::map<std::string, nlohmann::json> tasks;
  // Keyed by name, so the test does not depend on the order of tasks in the body.
  for (const auto& t : body["tasks"]) tasks[t["name"]] = t;
  EXPECT_EQ(tasks.size(), 2u);
  // The whole object is compared, so an additional field in a task would fail here too.
  EXPECT_EQ(tasks["b"], (nlohmann::json{{"name", "b"}, {"status", "Error"}, {"event", "down"}, {"ts", kStart + 3}}));
  EXPECT_EQ(tasks["a"]["ts"], kStart);
  EXPECT_NE(log.Find("checkin OK"), "");
}

TEST_F(SendTest, FailuresAreLoggedAndNotRetried) {
  LogCapture log(log::INFO);
  backend_.Answer([](const auto&, httplib::Response& res) { res.status = 500; });
  reg_.Send(42);
  EXPECT_NE(log.Find("[INFO] pid["), "");
  EXPECT_NE(log.Find("checkin failed with http status 500 500 Internal Server Error"), "") << log.text();

  api_client::SetBaseURL("http://127.0.0.1:1");  // nothing listens there
  std::unique_ptr<api_client::Client> dead = api_client::NewClient("tok");
  reg_.Setup("a", "1", "", dead.get());
  reg_.Send(42);
  EXPECT_NE(log.Find("[WARN] pid["), "");
  EXPECT_NE(log.Find("checkin failed: "), "") << log.text();
  // One request in all: the 500 was not followed by another try, and the second Send went to the
  // dead address.
  EXPECT_EQ(backend_.seen().size(), 1u);
}

TEST(NextCheckinTest, OneSecondOfEachFollowingMinute) {
  const uint32_t salt = CheckinSalt("token", 42);
  // The cast keeps the low 32 bits of the 64-bit value.
  EXPECT_EQ(salt, static_cast<uint32_t>(Md5First64("token:42")));
  std::set<uint32_t> seconds_of_minute;
  // Covers a whole day. As 7 and 60 share no factor, the steps reach all seconds of a minute. The
  // first round has now at second 20 of its minute, 1700000000, so next must lie from 1700000040
  // up to but not including 1700000100.
  for (uint32_t now = kStart; now < kStart + 24 * 3600; now += 7) {
    const uint32_t next = NextCheckin(now, salt);
    const uint32_t minute = (now / 60 + 1) * 60;
    ASSERT_GE(next, minute) << now;
    ASSERT_LT(next, minute + 60) << now;
    EXPECT_EQ(next, ts::Ts(minute).RandomlyWithinNext(60, salt).Unix());
    seconds_of_minute.insert(next % 60);
  }
  EXPECT_GT(seconds_of_minute.size(), 50u) << "the second varies from minute to minute";
  // A check-in at the first second of a minute is followed by one in the next.
  EXPECT_GE(NextCheckin(kStart / 60 * 60, salt), kStart / 60 * 60 + 60);
}

TEST_F(SendTest, LoopChecksInOnTheFirstTickAndThenOnceEachMinute) {
  LogCapture log(log::INFO);
  auto ticks = std::make_shared<polytick::TickChan>(0);
  std::thread loop([&] { reg_.SendLoop("token", 42, ticks.get()); });
  const uint32_t salt = CheckinSalt("token", 42);
  const int64_t t0 = kStart + 17;
  for (int64_t t = t0; t < t0 + 10 * 60; ++t) {
    // The clock is set before the tick goes out, so a check-in made on this tick is stamped with
    // t.
    clock_.Set(FromUnix(t));
    ticks->Send(FromUnix(t));
    // Taken once the loop is done with the tick before; a tick from long ago
    // is then ignored, as the next check-in lies ahead.
    ticks->Send(FromUnix(1));
  }
  // Closing the channel ends the loop, and the join makes sure no request is still under way when
  // the results are read.
  ticks->Close();
  loop.join();

  std::vector<uint32_t> at;
  for (const nlohmann::json& c : Checkins()) at.push_back(c["ts"]);
  // The ticks run from second 37 of the first minute to second 36 of the tenth one after it: one
  // check-in at once, nine in the full minutes, and one in the last, partial minute. That last one
  // needs a second of 36 or less, so another token, host or start time could give 10.
  ASSERT_EQ(at.size(), 11u);
  EXPECT_EQ(at[0], t0);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_EQ(at[i] / 60, at[i - 1] / 60 + 1) << i;
    EXPECT_EQ(at[i], NextCheckin(at[i - 1], salt));
  }
}

TEST_F(SendTest, StartupAndShutdownEvents) {
  LogCapture log(log::INFO);
  SendStartupEvent(client_.get(), 42, "tq-vitess-metrics", "1.9.155", clock_);
  SendShutdownEvent(client_.get(), 42, "tq-vitess-metrics 1.9.155 stopped: signal received (terminated)", clock_);
  const auto seen = backend_.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_EQ(r.target, "/v2/events");
  const nlohmann::json start = nlohmann::json::parse(seen[0].body);
  const nlohmann::json stop = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(start["type"], "Agent Startup");
  EXPECT_EQ(start["message"], "tq-vitess-metrics starting version 1.9.155");
  EXPECT_EQ(start["level"], "info");
  EXPECT_EQ(start["host"], 42);
  EXPECT_EQ(start["start"], kStart);
  EXPECT_EQ(stop["type"], "Agent Shutdown");
  EXPECT_EQ(stop["message"], "tq-vitess-metrics 1.9.155 stopped: signal received (terminated)");
  for (const nlohmann::json& e : {start, stop}) {
    // The id is 32 lower-case hex digits without hyphens.
    const std::string id = e["uuid"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(start["uuid"], stop["uuid"]);
  EXPECT_NE(log.Find("sent agent startup event to API"), "");
  EXPECT_NE(log.Find("sending shutdown event"), "");

  // From here the backend refuses both events; the calls must still return normally and leave only
  // a log line.
  backend_.Answer([](const auto&, httplib::Response& res) { res.status = 503; });
  SendStartupEvent(client_.get(), 42, "a", "1", clock_);
  SendShutdownEvent(client_.get(), 42, "m", clock_);
  EXPECT_NE(log.Find("could not send agent startup event to API"), "");
  EXPECT_NE(log.Find("could not send shutdown event: HTTP Status Code: 503"), "") << log.text();
}

}  // namespace
}  // namespace tq::checkin
