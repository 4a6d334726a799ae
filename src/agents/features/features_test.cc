/*
 * Tests how a feature turns reported states into published ones, and when a publication goes out.
 * The first group drives one registered feature directly and reads it back with Current():
 * severities, texts, the replacement for Ok, refused values and a mirrored check-in. The second
 * runs SendLoop on its own thread and feeds it one tick per second of a fake clock, with a
 * recording API or a loopback backend at the far end. The clock has to be set before a tick is
 * sent, and the tick channel closed before the thread is joined.
 */
#include "agents/features/features.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api-client/testing/backend.h"
#include "log/testing/log_capture.h"
#include "port/panic.h"

namespace tq::features {
namespace {

using log::testing::LogCapture;

constexpr int64_t kStart = 1700000000;

// Values outside the enums give "?" and do not fail. SeverityDefault does too: it asks for the
// state's usual severity and is none itself.
TEST(NamesTest, StatesAndSeverities) {
  EXPECT_EQ(StateName(Uninitialized), "Uninitialized");
  EXPECT_EQ(StateName(TemporaryFailure), "TemporaryFailure");
  EXPECT_EQ(StateName(Failed), "Failed");
  EXPECT_EQ(StateName(ServiceState(0)), "?");
  EXPECT_EQ(StateName(ServiceState(10)), "?");
  EXPECT_EQ(SeverityName(SeverityDefault), "?");
  EXPECT_EQ(SeverityName(SeverityWarn), "warn");
  EXPECT_EQ(SeverityName(ServiceStateSeverity(4)), "?");
}

class FeatureTest : public ::testing::Test {
 protected:
  FakeClock clock_{FromUnix(kStart)};
  Registry reg_{&clock_};
  Feature f_ = reg_.Register("DB Connection", "DB Connection");
};

TEST_F(FeatureTest, ReportsDefaultSeveritiesOkReplacementAndTexts) {
  // A feature never reported is published as registered.
  api_client::AgentFeature fresh = reg_.List().at(0);
  EXPECT_EQ(fresh.State, "Uninitialized");
  EXPECT_EQ(fresh.Severity, "?");

  // A row is an action and what Current() must show after it. The rows share f_ and build on each
  // other, so their order matters.
  struct Step {
    std::function<void(Feature&)> act;
    ServiceState state;
    ServiceStateSeverity severity;
    std::string extra;
  };
  const Step steps[] = {
      {[](Feature& f) { f.SetState(Initializing); }, Initializing, SeverityInfo, ""},
      {[](Feature& f) { f.SetStateExtra(TemporaryFailure, SeverityDefault, "first"); }, TemporaryFailure, SeverityWarn,
       "first"},
      // Only the text differs: nothing changes.
      {[](Feature& f) { f.SetStateExtra(TemporaryFailure, SeverityDefault, "second"); }, TemporaryFailure, SeverityWarn,
       "first"},
      // Same state, other severity: a change, with its text.
      {[](Feature& f) { f.SetStateExtra(TemporaryFailure, SeverityError, "third"); }, TemporaryFailure, SeverityError,
       "third"},
      {[](Feature& f) { f.SetState(Failed); }, Failed, SeverityError, ""},
      {[](Feature& f) { f.SetStateExtra(SetupRequired, SeverityDefault, "x"); }, SetupRequired, SeverityWarn, "x"},
      {[](Feature& f) { f.SetStateExtra(Ok, SeverityDefault, "ignored"); }, Ok, SeverityInfo, ""},
      {[](Feature& f) {
         f.OverrideOkState(Disabled, SeverityDefault, "sampling is off");
         f.SetState(Ok);
       },
       Disabled, SeverityInfo, "sampling is off"},
      {[](Feature& f) {
         // With Ok as the replacement for Ok, the severity carries over but the text does not: Ok
         // shows an empty text here.
         f.OverrideOkState(Ok, SeverityWarn, "dropped");
         f.SetState(Ok);
       },
       Ok, SeverityWarn, ""},
      {[](Feature& f) {
         // Uninitialized is accepted here although SetState refuses it. The next Ok is back at
         // SeverityInfo, where the row before had SeverityWarn.
         f.OverrideOkState(Uninitialized, SeverityDefault, "");  // no replacement
         f.SetState(Ok);
       },
       Ok, SeverityInfo, ""},
      {[](Feature& f) { f.SetStateIf(Failed, Disabled, SeverityDefault, ""); }, Ok, SeverityInfo, ""},
      {[](Feature& f) { f.SetStateIf(Ok, Disabled, SeverityDefault, ""); }, Disabled, SeverityInfo, ""},
      {[](Feature& f) { f.SetStateIfNot(Disabled, Failed, SeverityDefault, ""); }, Disabled, SeverityInfo, ""},
      {[](Feature& f) { f.SetStateIfNot(Ok, Failed, SeverityDefault, ""); }, Failed, SeverityError, ""},
  };
  int i = 0;
  for (const Step& s : steps) {
    s.act(f_);
    const Snapshot got = f_.Current();
    EXPECT_EQ(got.state, s.state) << "step " << i;
    EXPECT_EQ(got.severity, s.severity) << "step " << i;
    EXPECT_EQ(got.extra, s.extra) << "step " << i;
    ++i;
  }
  // Of the 14 rows, SetStateIf on Failed and SetStateIfNot on Disabled find their condition unmet,
  // which leaves 12. The row that differed only in its text still counts as a report; setting a
  // replacement does not.
  EXPECT_EQ(f_.Current().totalReports, 12u);  // two conditional reports did not apply
}

TEST_F(FeatureTest, ProgrammingErrorsAreUnexpectedFailures) {
  // ServiceState(0) is refused as a replacement for Ok, unlike Uninitialized, so the two must not
  // be mixed up when the enum changes.
  const std::function<void()> bad[] = {
      [&] { f_.SetState(Uninitialized); },
      [&] { f_.SetState(ServiceState(10)); },
      [&] { f_.SetStateExtra(Ok, ServiceStateSeverity(4), ""); },
      [&] { f_.OverrideOkState(ServiceState(0), SeverityDefault, ""); },
      [&] { f_.OverrideOkState(Ok, ServiceStateSeverity(4), ""); },
  };
  for (const auto& b : bad) {
    try {
      b();
      ADD_FAILURE() << "no failure";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "invalid state");
    }
  }
  try {
    f_.SetAttribute("", "x");
    ADD_FAILURE() << "no failure";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "blank attributes not allowed");
  }
  EXPECT_EQ(f_.Current().state, Uninitialized);
}

TEST_F(FeatureTest, MirrorsACheckin) {
  FakeClock checkinClock(FromUnix(kStart));
  checkin::Registry checkins(checkin::Options{&checkinClock, nullptr});
  checkin::State cs = checkins.StartWithTimeout("sendQuerySamplesToAPI", Duration::zero());
  f_.MirrorCheckin(cs);
  struct Step {
    std::function<void()> act;
    ServiceState state;
    std::string extra;
  };
  // Ok comes before each failing status so that each one causes a visible change. The "x" given to
  // the check-in never reaches the feature, while Unfinished brings a fixed text of its own. The
  // exit from Unfinished ends in Failed.
  const Step steps[] = {
      {[&] { cs.Ok(); }, Ok, ""},
      {[&] { cs.Error("x"); }, TemporaryFailure, ""},
      {[&] { cs.Ok(); }, Ok, ""},
      {[&] { cs.Warn("x"); }, TemporaryFailure, ""},
      {[&] { cs.Ok(); }, Ok, ""},
      {[&] { cs.Unfinished("x"); }, TemporaryFailure, "incorrect or missing db credentials"},
      {[&] { cs.Exit(); }, Failed, ""},
  };
  for (const Step& s : steps) {
    s.act();
    EXPECT_EQ(f_.Current().state, s.state) << cs.Get();
    EXPECT_EQ(f_.Current().extra, s.extra) << cs.Get();
  }
  // An Ok replacement applies to mirrored check-ins too.
  Feature g = reg_.Register("Query Samples", "Query samples");
  g.OverrideOkState(Disabled, SeverityDefault, "disabled by option");
  checkin::State other = checkins.StartWithTimeout("t2", Duration::zero());
  g.MirrorCheckin(other);
  other.Ok();
  EXPECT_EQ(g.Current().state, Disabled);
  EXPECT_EQ(g.Current().extra, "disabled by option");
  // Exiting from Ok gives Cancelled, where the exit from Unfinished above gave Failed.
  other.Exit();
  EXPECT_EQ(g.Current().state, Cancelled);
}

// Records publications with the tick they happened on; fails on demand.
class RecordingApi : public ApiClient {
 public:
  // Runs on the loop's thread. The call is recorded before the outcome is chosen, so failed
  // publications are in `calls` too and show when each retry came.
  Error PublishFeatures(uint64_t, std::string_view, const std::vector<api_client::AgentFeature>& list) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back({tick, list});
    return fail ? Error::New("HTTP Status Code: 500 Internal Server Error") : Error();
  }
  struct Call {
    uint32_t tick;
    std::vector<api_client::AgentFeature> list;
  };
  std::mutex mu;
  uint32_t tick = 0;
  bool fail = false;
  std::vector<Call> calls;
};

class LoopTest : public FeatureTest {
 protected:
  void Start(ApiClient* api) {
    loop_ = std::thread([this, api] { reg_.SendLoop("tq-vitess-metrics", 42, api, ticks_.get()); });
  }
  void TearDown() override {
    // Closing the channel is what makes SendLoop return, so a join before it would hang. The
    // joinable check covers a test that never called Start.
    ticks_->Close();
    if (loop_.joinable()) loop_.join();
  }
  // Delivers the ticks of seconds [from, to) and returns once the loop has
  // handled the last. `before` runs before each tick.
  void Ticks(int64_t from, int64_t to, const std::function<void(int64_t)>& before = nullptr) {
    for (int64_t t = from; t < to; ++t) {
      // The clock moves first, so a change made in `before` carries the second of the tick that
      // follows: one made at t = 41 gets Ts 1700000041, which is 0x6553f129.
      clock_.Set(FromUnix(kStart + t));
      if (before) before(t);
      {
        std::lock_guard<std::mutex> lock(api_.mu);
        api_.tick = static_cast<uint32_t>(kStart + t);
      }
      ticks_->Send(FromUnix(kStart + t));
      // Taken once the loop is done with the tick before; a tick from long
      // ago is then ignored.
      ticks_->Send(FromUnix(0));
    }
  }
  std::vector<uint32_t> Published() {
    std::lock_guard<std::mutex> lock(api_.mu);
    std::vector<uint32_t> out;
    for (const auto& c : api_.calls) out.push_back(c.tick - kStart);
    return out;
  }
  RecordingApi api_;
  std::shared_ptr<polytick::TickChan> ticks_ = std::make_shared<polytick::TickChan>(0);
  std::thread loop_;
};

TEST_F(LoopTest, FirstAfter15sThen3sAfterAChangeIsSeenAndRetriesAfter37s) {
  LogCapture log(log::INFO);
  Start(&api_);
  // Forty ticks give one publication, 15 s after the first tick. Nothing changes later, so the
  // other ticks send nothing. Ts is the time of registration, not of sending.
  Ticks(0, 40);
  EXPECT_EQ(Published(), std::vector<uint32_t>{15});
  EXPECT_NE(log.Find("features.SendLoop: []api_client.AgentFeature{api_client.AgentFeature{Name:\"DB Connection\", "
                     "Description:\"DB Connection\", State:\"Uninitialized\", Severity:\"?\", StateExtra:\"\", "
                     "Attributes:map[string]string(nil), Ts:0x6553f100}}"),
            "")
      << log.text();

  // Two changes a second apart: one publication, 3 s after the first is seen.
  Ticks(40, 60, [&](int64_t t) {
    // Seen at tick 40, this change is due at 43. The attribute set at 41 falls inside that wait,
    // so it goes out with the same list and does not push it back; Ts is that of the later change.
    if (t == 40) f_.SetState(Initializing);
    if (t == 41) f_.SetAttribute("default", "enabled");
  });
  EXPECT_EQ(Published(), (std::vector<uint32_t>{15, 43}));
  EXPECT_NE(log.Find("features.SendLoop: []api_client.AgentFeature{api_client.AgentFeature{Name:\"DB Connection\", "
                     "Description:\"DB Connection\", State:\"Initializing\", Severity:\"info\", StateExtra:\"\", "
                     "Attributes:map[string]string{\"default\":\"enabled\"}, Ts:0x6553f129}}"),
            "")
      << log.text();

  // Unchanged attribute values and texts publish nothing; a state changed and
  // changed back is compared with the last publication and publishes nothing.
  Ticks(60, 100, [&](int64_t t) {
    if (t == 60) f_.SetAttribute("default", "enabled");
    if (t == 70) f_.SetStateExtra(Initializing, SeverityDefault, "other text");
    // Seen at 80, this would be due at 83, but by then the state is Initializing again.
    if (t == 80) f_.SetState(Disabled);
    if (t == 81) f_.SetState(Initializing);
  });
  EXPECT_EQ(Published(), (std::vector<uint32_t>{15, 43}));

  // A failed publication is retried 37 s later with the full list.
  Feature g = reg_.Register("Query Samples", "Query samples");
  // The new feature is seen at tick 100, so 103 fails and the retry comes at 103 + 37 = 140.
  // Failing ends only at 141, after that retry, so both attempts log an error. The next one would
  // be due at 177, beyond the range.
  api_.fail = true;
  Ticks(100, 150, [&](int64_t t) {
    if (t == 141) api_.fail = false;
  });
  EXPECT_EQ(Published(), (std::vector<uint32_t>{15, 43, 103, 140}));
  EXPECT_EQ(log.Grep("SendLoop error: HTTP Status Code: 500").size(), 2u);
  // Only the new feature changed since the last success.
  EXPECT_NE(log.Find("features.SendLoop changed: []api_client.AgentFeature{api_client.AgentFeature{Name:\"Query "
                     "Samples\""),
            "");
  std::lock_guard<std::mutex> lock(api_.mu);
  EXPECT_EQ(api_.calls.back().list.size(), 2u);
}

TEST_F(LoopTest, PublishesToTheBackendAndRetriesAfterAFailedStatus) {
  LogCapture log(log::INFO);
  api_client::testing::Backend backend;
  api_client::SetBaseURL(backend.url());
  std::unique_ptr<api_client::Client> client = api_client::NewClient("tok");
  backend.Answer([](const auto&, httplib::Response& res) { res.status = 500; });
  AgentsApi api(client->Agents);
  f_.SetAttribute("sdv", "off");
  Start(&api);
  // Ends after tick 52, so the attempt at 15 and its retry at 15 + 37 = 52 both get the 500. Only
  // then does the answer change, and the retry at 52 + 37 = 89 is the last tick of the second
  // range.
  Ticks(0, 53);
  backend.Answer(nullptr);
  Ticks(53, 90);
  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 3u);  // 15 (500), 52 (500), 89 (ok)
  EXPECT_EQ(seen[2].target, "/v2/hosts/42/agents/tq-vitess-metrics/features");
  EXPECT_EQ(nlohmann::json::parse(seen[2].body),
            nlohmann::json::parse(R"([{"name":"DB Connection","description":"DB Connection","state":"Uninitialized",)"
                                  R"("severity":"?","extra":"","attributes":{"sdv":"off"},"ts":1700000000}])"));
  EXPECT_EQ(log.Grep("SendLoop error:").size(), 2u);
}

}  // namespace
}  // namespace tq::features
