/*
 * Checks the policy on single samples and the uploader as a running thread. PolicyTest calls
 * ApplySamplePolicy directly with a table of settings. UploaderTest runs SendQuerySamplesToAPI
 * against in-process HTTP backends, drives it by hand through its tick channel, and judges it by
 * the requests the backends saw, the captured log and the check-in state.
 */
#include "agents/metricagent/upload.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "agents/metricagent/sample_settings.h"
#include "api-client/client.h"
#include "api-client/testing/backend.h"
#include "log/testing/log_capture.h"
#include "security-gateway/client/client.h"

namespace tq::metricagent {
namespace {

using api_client::QuerySample;
using api_client::testing::Backend;
using api_client::testing::SeenRequest;
using log::testing::LogCapture;

// Truncated starts out true, so a case can tell the rules that reset it from those that leave it
// alone.
std::shared_ptr<QuerySample> Sample(uint64_t id, std::string text, std::string reason = "") {
  auto s = std::make_shared<QuerySample>();
  s->Query = id;
  s->Text = std::move(text);
  s->TextEmptyReason = std::move(reason);
  s->Truncated = true;
  return s;
}

// The policy's settings live in process-wide slots that start-up fills; each
// case sets what it needs and the fixture empties them again.
class PolicyTest : public ::testing::Test {
 protected:
  // The slots outlive the test object, so a setting left behind would change the outcome of later
  // tests in the same process.
  void TearDown() override {
    sampleTextWhitelist().Clear();
    SetQueryCommentRestriction({});
    SetSamplePatternFilter(*pattern::New("", ""));
  }
};

TEST_F(PolicyTest, RulesInOrder) {
  // Only this id is whitelisted. The two "text off" rows differ in nothing but the id, which shows
  // that the lookup goes by query id.
  sampleTextWhitelist().Set(0x0123456789abcdef, true);
  const struct {
    const char* name;
    UploadPolicy policy;
    const char* blacklist;
    const char* comments;  // query-comment-pattern
    uint64_t id;
    const char* text;
    const char* reason;
    bool kept;
    const char* wantText;
    const char* wantReason;
    bool wantTruncated;
  } cases[] = {
      {"sampling off", {true, false}, "", "", 1, "select 1", "", false, "", "", true},
      {"refused by the pattern", {}, "secret", "", 1, "select secret", "", false, "", "", true},
      {"text off", {false, true}, "", "", 1, "select 1", "", true, "", "text-disabled", false},
      {"text off, allowed id", {false, true}, "", "", 0x0123456789abcdef, "select 1", "", true, "select 1", "", true},
      {"empty comment", {}, "", "", 1, "/**/", "", true, "", "text-empty", false},
      {"empty comment keeps its reason", {}, "", "", 1, "/**/", "why", true, "", "why", false},
      {"unchanged", {}, "", "", 1, "select 1", "", true, "select 1", "", true},
      {"comment matches", {}, "", "app=\\w+", 1, "select 1 /* app=shop */", "", true, "/* app=shop */", "", false},
      {"no comment", {}, "", "app=\\w+", 1, "select 1", "", true, "", "comments-empty", false},
      {"comment does not match", {}, "", "app=\\w+", 1, "select 1 /* x=1 */", "", true, "", "comments-mismatch",
       false},
      {"every comment", {}, "", "*", 1, "/* a */ select 1 /* b */", "", true, "/*  a  b */", "", false},
  };
  // Every row sets both the filter and the restriction, even to empty patterns, so nothing carries
  // over from the row before.
  for (const auto& c : cases) {
    SetSamplePatternFilter(*pattern::New("", c.blacklist));
    SetQueryCommentRestriction(*NewCommentRestriction(c.comments));
    auto s = Sample(c.id, c.text, c.reason);
    EXPECT_EQ(ApplySamplePolicy(*s, c.policy), c.kept) << c.name;
    // For a dropped sample only the return value counts; the want columns of those rows are not
    // compared.
    if (!c.kept) continue;
    EXPECT_EQ(s->Text, c.wantText) << c.name;
    EXPECT_EQ(s->TextEmptyReason, c.wantReason) << c.name;
    EXPECT_EQ(s->Truncated, c.wantTruncated) << c.name;
  }
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_client::SetBaseURL(backend_.url());
    api_ = api_client::NewClient("tok");
  }
  // Closing the ticks releases the uploader from its wait, so the join can finish. Without the
  // join, destroying a joinable std::thread would end the process. A test may have closed the
  // ticks and joined already, hence the joinable() check.
  void TearDown() override {
    ticks_.Close();
    if (task_.joinable()) task_.join();
  }
  void Start(client::Client* gateway = nullptr) {
    task_ = std::thread([this, gateway] {
      // The empty braces give a default UploadPolicy: sampling and texts both stay on.
      SendQuerySamplesToAPI(samples_, ticks_, checkin_, api_->Queries, gateway, {});
    });
  }
  // One tick, and the uploader's pass over it done (the next tick is taken
  // only after it).
  void Tick() {
    ASSERT_TRUE(ticks_.Send(Time{}));
    // Being accepted shows that the first pass is over, but this tick also starts a pass of its
    // own, which may still be running when Tick returns.
    ASSERT_TRUE(ticks_.Send(Time{}));
  }

  Backend backend_;
  std::unique_ptr<api_client::Client> api_;
  SampleQueue samples_{256};
  // With no buffer, Send waits for the uploader to receive, which is what Tick relies on.
  polytick::TickChan ticks_{0};
  checkin::State checkin_ = checkin::StartWithTimeout("sendQuerySamplesToAPI", Duration::zero());
  std::thread task_;
};

TEST_F(UploaderTest, PostsEachSecondsSamplesAndLosesAFailedBatch) {
  LogCapture log(log::INFO);
  Start();
  ASSERT_TRUE(samples_.Send(Sample(7, "select 7")));
  // The policy empties this text but keeps the sample, so it must still be in the posted array,
  // with its reason.
  ASSERT_TRUE(samples_.Send(Sample(8, "/**/")));
  Tick();
  ASSERT_EQ(backend_.seen().size(), 1u);
  const SeenRequest r = backend_.last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_NE(r.target.find("/queries/samples"), std::string::npos) << r.target;
  const nlohmann::json body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body.size(), 2u);
  // The query id travels as a JSON string, not as a number.
  EXPECT_EQ(body[0]["query"], "7");
  EXPECT_EQ(body[1]["textEmptyReason"], "text-empty");
  EXPECT_EQ(checkin_.Get(), "OK");

  Tick();  // nothing queued: nothing posted
  EXPECT_EQ(backend_.seen().size(), 1u);

  // From here on the backend answers 500, which the client reports as an error; the request is
  // still recorded in seen().
  backend_.Answer([](const SeenRequest&, httplib::Response& res) { res.status = 500; });
  ASSERT_TRUE(samples_.Send(Sample(9, "select 9")));
  Tick();
  EXPECT_EQ(backend_.seen().size(), 2u);
  EXPECT_EQ(log.Grep("error sending 1 samples to API:").size(), 1u);
  EXPECT_EQ(checkin_.Get(), "Error");

  // A closed queue ends the uploader after its last pass, with the totals
  // (whether the pass under way or the one of the closed ticks finds it).
  backend_.Answer(nullptr);
  ASSERT_TRUE(samples_.Send(Sample(10, "select 10")));
  samples_.Close();
  ticks_.Close();
  // Joining first means that all requests and log lines of the last pass exist before they are
  // counted.
  task_.join();
  // One request each for the first batch, the failed one and the last one: the failed batch was
  // not posted again.
  EXPECT_EQ(backend_.seen().size(), 3u);
  EXPECT_EQ(log.Grep("Samples channel closed, exiting SendQuerySamplesToAPI").size(), 1u);
  // Samples 7, 8 and 10 in two successful posts; sample 9 is left out. So few passes have run that
  // the periodic report after 60 has not yet printed and reset the totals.
  EXPECT_EQ(log.Grep("sent 3 query samples (2 bundles) to API").size(), 1u);
}

TEST_F(UploaderTest, TextsGoToTheSecurityGatewayAndOnlyReferencesToTheBackend) {
  LogCapture log(log::INFO);
  Backend gatewayBackend;
  // The base URL is process-wide, so the end of the test puts the default back.
  client::SetBaseURL(gatewayBackend.url());
  std::unique_ptr<client::Client> gateway = client::NewClient("");
  Start(gateway.get());

  gatewayBackend.Answer([](const SeenRequest&, httplib::Response& res) {
    // Three identifiers for the three samples sent below; the counts must agree for the references
    // to be used.
    res.set_content(R"({"hashes":["h1","h2","h3"],"known":0,"queued":3,"overload":0})", "application/json");
  });
  auto planned = Sample(2, "select 2");
  // This builds a JSON string that holds the plan's text, not an object. MoveToSecurityGateway
  // takes over string plans only.
  planned->Plan = nlohmann::json(R"({"plan":1})");
  auto broken = Sample(5, "select 5");
  broken->Plan = nlohmann::json("{not json");  // must not fail the others
  ASSERT_TRUE(samples_.Send(Sample(1, "select 1")));
  ASSERT_TRUE(samples_.Send(planned));
  ASSERT_TRUE(samples_.Send(broken));
  Tick();
  ASSERT_EQ(gatewayBackend.seen().size(), 1u);
  const nlohmann::json moved = nlohmann::json::parse(gatewayBackend.last().body);
  // The sample with the broken plan is still here: it loses its plan but its text moves like the
  // others.
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[1]["plan"], nlohmann::json::parse(R"({"plan":1})"));
  EXPECT_TRUE(!moved[2].contains("plan") || moved[2]["plan"].is_null()) << moved[2];
  nlohmann::json posted = nlohmann::json::parse(backend_.last().body);
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0]["text"], "VFFTRzpoMQ==");  // base64 of "TQSG:h1"
  EXPECT_FALSE(posted[1].contains("plan"));
  EXPECT_FALSE(posted[2].contains("plan"));

  // Fewer identifiers than samples: the texts stay removed.
  gatewayBackend.Answer([](const SeenRequest&, httplib::Response& res) {
    // One identifier for two samples, so neither sample gets a reference.
    res.set_content(R"({"hashes":["h1"],"known":0,"queued":1,"overload":0})", "application/json");
  });
  ASSERT_TRUE(samples_.Send(Sample(3, "select 3")));
  ASSERT_TRUE(samples_.Send(Sample(4, "select 4")));
  Tick();
  EXPECT_EQ(log.Grep("SG SaveSamples failed [2/1]").size(), 1u);
  posted = nlohmann::json::parse(backend_.last().body);
  // The gateway's failure does not hold back the backend post; both samples arrive, without their
  // texts.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["text"], "");
  client::SetBaseURL(client::kDefaultBaseURL);
}

}  // namespace
}  // namespace tq::metricagent
