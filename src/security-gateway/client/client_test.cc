/*
 * Runs the gateway client against a test backend and checks both the request that arrives and the
 * reply handed back. The fixture points the process-wide base address at its own backend for the
 * length of a test. A test scripts the backend with Answer, makes the call, then compares the
 * result with what the backend saw. The tests without the fixture cover the JSON form of samples
 * and the default address, and need no server.
 */
#include "security-gateway/client/client.h"

#include <gtest/gtest.h>

#include "api-client/client.h"
#include "api-client/testing/backend.h"
#include "log/testing/log_capture.h"

namespace tq::client {
namespace {

using api_client::testing::Backend;
using api_client::testing::SeenRequest;

// Uses the same WriteJson as the request body, so the expected strings below are the exact text
// before compression.
std::string Json(const QuerySample& s) {
  JsonWriter w;
  s.WriteJson(w);
  return w.Take();
}

TEST(RawJsonStringTest, WrittenAsItIs) {
  EXPECT_EQ(Json(QuerySample{"select 1", RawJsonString(), "", ""}),
            R"({"text":"select 1","plan":null,"planErrMsg":""})");
  // Blanks around and inside the plan vanish on writing, while < and > in the text are escaped.
  EXPECT_EQ(Json(QuerySample{"select <1>", RawJsonString(R"( {"a": 1} )"), "none", "id-9"}),
            R"({"text":"select \u003c1\u003e","plan":{"a":1},"planErrMsg":"none","tqsgId":"id-9"})");
  EXPECT_EQ(RawJsonString::FromJson("").str(), "null");
  EXPECT_EQ(RawJsonString::FromJson(R"({"b":[1]})").str(), R"({"b":[1]})");
  // An Error is true when it holds a failure, so EXPECT_FALSE here means the empty text is
  // accepted.
  EXPECT_FALSE(RawJsonString().Validate());
  EXPECT_TRUE(RawJsonString("{oops").Validate());
}

class GatewayTest : public ::testing::Test {
 protected:
  // c_ already exists when this runs; that works because the client looks up the base address per
  // request, not at construction.
  void SetUp() override { SetBaseURL(backend_.url()); }
  // Without this reset, GatewayDefaultsTest would depend on the order in which tests run.
  void TearDown() override { SetBaseURL(kDefaultBaseURL); }
  Backend backend_;
  std::unique_ptr<Client> c_ = NewClient("");
};

TEST_F(GatewayTest, SaveSamplesSendsTextsAndReturnsTheirIds) {
  backend_.Answer([](const SeenRequest&, httplib::Response& res) {
    res.set_content(R"({"hashes":["h1","h2"],"known":1,"queued":1,"overload":0})", "application/json");
  });
  // A snapshot is compared instead of zero because other tests in the same process may have raised
  // the counters.
  const api_client::Stats before = api_client::GetStats();
  SaveSamplesReply r = c_->Queries.SaveSamples({{"select 1", RawJsonString(), "", ""},
                                               {"select 2", RawJsonString(R"({"a":1})"), "", ""}});
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.SampleIds, (std::vector<SampleID>{"h1", "h2"}));
  EXPECT_EQ(r.Known, 1);
  EXPECT_EQ(r.Queued, 1);
  EXPECT_EQ(r.Overload, 0);

  const SeenRequest seen = backend_.last();
  EXPECT_EQ(seen.method, "POST");
  // SaveSamples passes only /queries/samples; the leading /v1 comes from kVersion.
  EXPECT_EQ(seen.target, "/v1/queries/samples");
  // "Bearer " with nothing after it; the trailing blank is not significant on the wire.
  EXPECT_EQ(seen.Header("Authorization"), "Bearer");
  EXPECT_EQ(c_->Headers.at("Authorization"), "Bearer ");
  EXPECT_EQ(seen.Header("User-Agent"), "tq-sg-client/v0.1");
  EXPECT_EQ(seen.Header("Accept"), "application/json");
  EXPECT_EQ(seen.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(seen.Header("Pragma"), "no-cache");
  EXPECT_EQ(seen.Header("Content-Encoding"), "gzip");
  // Compared as plain JSON although the request is marked gzip. Neither sample has a TqSgID, so
  // the key is missing from both.
  EXPECT_EQ(seen.body, R"([{"text":"select 1","plan":null,"planErrMsg":""},{"text":"select 2","plan":{"a":1},"planErrMsg":""}])");
  // The gateway's traffic is not counted with the backend's.
  EXPECT_EQ(api_client::GetStats().requests, before.requests);
}

TEST_F(GatewayTest, FailuresHaveTheGatewaysOwnTexts) {
  backend_.Answer([](const SeenRequest&, httplib::Response& res) { res.status = 503; });
  SaveSamplesReply r = c_->Queries.SaveSamples({{"select 1", RawJsonString(), "", ""}});
  EXPECT_EQ(r.error.message(), "HTTP Status Code: 503 Service Unavailable");
  // A failing status sets the error and still carries the response, so a caller can read the code.
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 503);

  backend_.Answer([](const SeenRequest&, httplib::Response& res) { res.set_redirect("https://elsewhere/", 301); });
  r = c_->Queries.SaveSamples({{"select 1", RawJsonString(), "", ""}});
  // The quoted address is the redirect's target, not the one the request was posted to.
  EXPECT_EQ(r.error.message(), "Post \"https://elsewhere/\": sg-client does not follow HTTP redirects");

  // The backend has already seen the calls above, so an unchanged count shows that the bad plan
  // stopped the request before sending.
  const size_t sent = backend_.seen().size();
  r = c_->Queries.SaveSamples({{"select 1", RawJsonString("{not json"), "", ""}});
  EXPECT_TRUE(r.error);
  EXPECT_EQ(backend_.seen().size(), sent);
}

TEST_F(GatewayTest, ReadOnlyAndUnexpectedAnswers) {
  c_->SetReadOnly(true);
  // In read-only mode the call reports success with empty results, and nothing reaches the
  // backend.
  SaveSamplesReply r = c_->Queries.SaveSamples({{"select 1", RawJsonString(), "", ""}});
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.SampleIds.empty());
  EXPECT_EQ(r.Known + r.Queued + r.Overload, 0);
  EXPECT_TRUE(backend_.seen().empty());

  c_->SetReadOnly(false);
  c_->Log = log::Logger{};
  log::testing::LogCapture logs(log::WARN);
  backend_.Answer([](const SeenRequest&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  // With an empty Sink the body has no taker: it is logged as a warning and the call still
  // succeeds. The 5 in the expected text is the length of "hello".
  api_client::Reply plain = c_->makeRequest("POST", "/ping", {}, api_client::Body(), api_client::Sink());
  EXPECT_FALSE(plain.error);
  EXPECT_NE(logs.Find("POST /ping unexpected payload[5] \"hello\""), "") << logs.text();
}

TEST(GatewayDefaultsTest, BaseAddress) { EXPECT_EQ(BaseURL(), "https://127.0.0.1:1237"); }

}  // namespace
}  // namespace tq::client
