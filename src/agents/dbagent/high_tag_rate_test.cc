/*
 * Drives handleHighTagRate over hand-built tag families and checks its return value, the switch,
 * the log lines and the events an HTTP backend receives. That backend is shared by the whole
 * program and keeps earlier requests, so a test that posts notes the request count first and looks
 * only at what follows. Posting runs in another task, so such tests wait with Eventually before
 * they read. The fake clock moves only when advanced, which makes event times and the pace of
 * misfire logs exact.
 */
#include "agents/dbagent/high_tag_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::dbagent {
namespace {

using api_client::testing::Backend;
// Events are posted by tasks that may outlive a test: the backend and client
// live as long as the program.
using api_client::testing::ProgramBackend;
using api_client::testing::ProgramClient;
using log::testing::LogCapture;
using tq::testing::Eventually;

// Must equal the handler's "warn" text exactly, since events are compared as whole strings.
constexpr char kWarnMessage[] =
    "High distinct tag rate detected. Tag metrics disabled. Please contact Tervane for support.";


// The events the backend received from the `skip`-th request on: (level, message).
std::vector<std::pair<std::string, std::string>> EventsSince(size_t skip) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::vector<api_client::testing::SeenRequest> seen = ProgramBackend().seen();
  for (size_t i = skip; i < seen.size(); ++i) {
    // These expectations are tied to the Fixture's label and clock and to the host 42 passed by
    // the tests; a test with other values would fail here.
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/v2/events");
    const nlohmann::json e = nlohmann::json::parse(seen[i].body);
    EXPECT_EQ(e["type"], "High Distinct Tag Rate");
    EXPECT_EQ(e["metric"], "agents.tq_vitess_metrics.tags.avg_tput");
    EXPECT_EQ(e["host"], 42);
    EXPECT_EQ(e["start"], 1'700'000'000);
    EXPECT_EQ(e["uuid"].get<std::string>().size(), 32u);
    out.emplace_back(e["level"], e["message"]);
  }
  return out;
}

// Whether a line of `level` ("INFO", "WARN", "DEBUG") holds `text`.
bool Logged(const LogCapture& logs, std::string_view level, std::string_view text) {
  for (const std::string& line : logs.Grep(text)) {
    // The level is looked for in its brackets, so the same word inside a message does not count.
    if (line.find("[" + std::string(level) + "]") != std::string::npos) return true;
  }
  return false;
}

// `count` families of the tag `name`.
void AddFamilies(tagFamilies& t, const std::string& name, int count) {
  // Distinct values v0, v1 and so on make a new family each time. A count of 0 adds nothing, which
  // keeps request_id out of the third case below.
  for (int i = 0; i < count; ++i) {
    const std::string value = "v" + std::to_string(i);
    t.Get(tagRef{name, value});
  }
}

// The guard points at this object's own clock and switch, so a Fixture must not be copied or
// moved: the guard would still point into the old one.
struct Fixture {
  FakeClock clock{FromUnix(1'700'000'000)};
  bool disableTagging = false;
  tagRateGuard guard{"tq_vitess_metrics", 10, &clock, &disableTagging, 0, std::nullopt};
  tagFamilies tags{100000};
};

TEST(HandleHighTagRate, BlocksTheNamesHoldingMostFamilies) {
  struct Case {
    const char* name;
    int requestIds;  // families of request_id
    int otherNames;  // names with `perOther` families each
    int perOther;
    bool actionDisables;  // the action turns tag metrics off, as the default one does
    std::vector<std::string> blocked;
    std::pair<std::string, std::string> log;  // level, text
    std::vector<std::pair<std::string, std::string>> events;
  };
  // In the first two cases 20 + 13 x 10 makes 150 families under 14 names. The other names hold 10
  // each, below the threshold of 12. In the last case the threshold is 10 and every name holds 1.
  const Case cases[] = {
      // 150 families, int(sqrt(150)) = 12: request_id alone has more.
      {"one name blocked",
       20,
       13,
       10,
       false,
       {"request_id"},
       {"INFO", "tag request_id triggered the Tag Rate detector [20 in 150; 14 tag names], blocking"},
       {{"info", "High distinct tag rate detected for \"request_id\". Tag metrics disabled for that particular tag."}}},
      {"the action turns tag metrics off",
       20,
       13,
       10,
       true,
       {"request_id"},
       {"INFO", "tag request_id triggered the Tag Rate detector [20 in 150; 14 tag names], blocking"},
       {{"warn", kWarnMessage}}},
      // 100 names of one family each: none stands out.
      {"no name stands out",
       0,
       100,
       1,
       false,
       {},
       {"WARN", "too many tag names [100 names for 100 tags], disabling tag metrics"},
       {{"warn", kWarnMessage}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Fixture f;
    AddFamilies(f.tags, "request_id", c.requestIds);
    for (int n = 0; n < c.otherNames; ++n) AddFamilies(f.tags, "n" + std::to_string(100 + n), c.perOther);
    std::vector<std::string> blocked;
    // Setting the switch inside the action is seen by the handler's next read, so the second case
    // queues no "info" event and ends with the "warn" one.
    const HighTagRateAction action = [&](const std::string& name) {
      blocked.push_back(name);
      if (c.actionDisables) f.disableTagging = true;
    };
    const size_t before = ProgramBackend().seen().size();
    EXPECT_TRUE(handleHighTagRate(f.tags, action, 42, ProgramClient(), f.guard));
    EXPECT_EQ(blocked, c.blocked);
    // The switch ends up on for either of two reasons: the action set it, or no name qualified and
    // the handler did.
    EXPECT_EQ(f.disableTagging, c.actionDisables || c.blocked.empty());
    EXPECT_TRUE(Logged(logs, c.log.first, c.log.second)) << c.log.second;
    // Waiting for at least the expected number lets a surplus event that has already arrived show
    // up as a mismatch in the comparison below.
    ASSERT_TRUE(Eventually([&] { return ProgramBackend().seen().size() >= before + c.events.size(); }));
    EXPECT_EQ(EventsSince(before), c.events);
  }
}

TEST(HandleHighTagRate, AFewFamiliesAreAMisfireLoggedAtInfoEveryFiveMinutes) {
  Fixture f;
  AddFamilies(f.tags, "request_id", 99);  // below int(10 x 10)
  LogCapture logs;
  const HighTagRateAction fail = [](const std::string&) { ADD_FAILURE() << "nothing is blocked on a misfire"; };
  struct Step {
    int advance;  // seconds before the call
    const char* level;
  };
  // The first call has no earlier log to wait for, so it is INFO. At 299 s the pace still holds;
  // one second more makes exactly 300, which logs at INFO and starts the wait again, so 10 s later
  // it is DEBUG.
  for (const Step s : {Step{0, "INFO"}, Step{0, "DEBUG"}, Step{299, "DEBUG"}, Step{1, "INFO"}, Step{10, "DEBUG"}}) {
    f.clock.Advance(std::chrono::seconds(s.advance));
    logs.Clear();
    EXPECT_FALSE(handleHighTagRate(f.tags, fail, 42, nullptr, f.guard));
    ASSERT_EQ(logs.lines().size(), 1u);
    // Misfires are counted at both log levels, so the number in the text runs from 1 to 5.
    EXPECT_TRUE(Logged(logs, s.level,
                       "tagrate detector misfire: 99 < 100 tags; misfire number " + std::to_string(f.guard.misfires)))
        << logs.lines()[0];
  }
  EXPECT_EQ(f.guard.misfires, 5u);
  EXPECT_FALSE(f.disableTagging);
}

TEST(HandleHighTagRate, AbsurdRatesSaturateTheMisfireBound) {
  struct Case {
    double rate;
    bool misfire;
    std::string text;
  };
  // 1e300 saturates to the largest int64_t, so one family is a misfire. -1e300 gives the smallest
  // int64_t and NaN gives 0; one family is below neither, so the call goes on.
  for (const Case& c : {Case{1e300, true, "1 < 9223372036854775807 tags"}, Case{-1e300, false, ""},
                        Case{std::numeric_limits<double>::quiet_NaN(), false, ""}}) {
    SCOPED_TRACE(c.rate);
    LogCapture logs;
    Fixture f;
    f.guard.maxAvgDigestRate = c.rate;
    AddFamilies(f.tags, "a", 1);
    // Past the bound, sqrt(1) is 1 and the single name holds 1 family, not more than 1. No name is
    // blocked, tagging as a whole is switched off, and the result is true.
    const bool blocked = handleHighTagRate(
        f.tags, [](const std::string&) {}, 42, nullptr, f.guard);
    EXPECT_EQ(blocked, !c.misfire);
    if (c.misfire) {
      EXPECT_NE(logs.Find(c.text), "");
    }
  }
}

TEST(HandleHighTagRate, PostsFromATaskOfItsOwn) {
  Fixture f;
  // 100 families just reach the bound, and 100 is above the threshold of 10, so "a" is blocked and
  // one "info" event is posted.
  AddFamilies(f.tags, "a", 100);
  LogCapture logs;
  const size_t before = ProgramBackend().seen().size();
  const int held = ProgramBackend().held();
  // A backend that does not answer does not hold the caller; once it
  // answers, with a failure, the posting task logs it.
  ProgramBackend().Answer([](const api_client::testing::SeenRequest&, httplib::Response& res) { res.status = 500; });
  // The failing answer is set before the hold, so the request gets status 500 once it is released.
  ProgramBackend().Hang(true);
  EXPECT_TRUE(handleHighTagRate(
      f.tags, [](const std::string&) {}, 42, ProgramClient(), f.guard));
  ASSERT_TRUE(Eventually([&] { return ProgramBackend().held() == held + 1; }));
  // The call has returned while its request is still held, so no failure can have been logged yet.
  EXPECT_EQ(logs.Find("Failed to send"), "");
  ProgramBackend().Hang(false);
  ASSERT_TRUE(Eventually([&] { return logs.Find("Failed to send high distinct tag rate event") != ""; }));
  // The backend outlives this test, so the failing handler must not stay in place for later ones.
  ProgramBackend().Answer(nullptr);
  EXPECT_TRUE(Logged(logs, "WARN",
                     "Failed to send high distinct tag rate event [High distinct tag rate detected for \"a\". Tag "
                     "metrics disabled for that particular tag.]: HTTP Status Code: 500"))
      << logs.text();
  // One request in total shows that the failed post had not been sent again by this point.
  EXPECT_EQ(EventsSince(before).size(), 1u);
}

}  // namespace
}  // namespace tq::dbagent
