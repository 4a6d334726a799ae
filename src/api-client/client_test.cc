/*
 * Runs the client against a local test backend and compares what arrived there with the reply, the
 * counters and the log. The fixture points the process-wide base address at its own backend before
 * each test, and single tests then alter the backend's answer, the client's settings or that
 * address. The cases cover the request format, cancelling and time limits, read-only mode, failed
 * or odd answers, logging and stream bodies. The last test uses its own backend and clients to
 * check the totals over the whole process.
 */
#include "api-client/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "api-client/gzip.h"
#include "api-client/json.h"
#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::api_client {
namespace {

using testing::Backend;
using testing::SeenRequest;

constexpr char kToken[] = "tok-7f3a9c";
const std::map<std::string, std::string> kNoQuery;

class ClientTest : public ::testing::Test {
 protected:
  // The client member already exists when this runs. That works because the address is read at
  // each call, not when the client is created. Setting it here also undoes a change left by an
  // earlier test.
  void SetUp() override { SetBaseURL(backend_.url()); }
  Backend backend_;
  std::unique_ptr<Client> client_ = NewClient(kToken);
};

Body MapBody(const std::map<std::string, std::string>& m) { return Body::Of(m); }

TEST_F(ClientTest, RequestCarriesHeadersGzipJsonAndTheAddress) {
  const std::map<std::string, std::string> values = {{"a", "<1>"}, {"b", "2"}};
  // The query is passed with "type" first but arrives as "a=1&type=mysql+db": the map sorts its
  // keys, and the space is sent as a plus sign.
  Reply r = client_->makeRequest("POST", "/hosts/12/agents/x/checkin", {{"type", "mysql db"}, {"a", "1"}},
                                 MapBody(values), Sink());
  ASSERT_FALSE(r.error) << r.error.message();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 200);
  EXPECT_EQ(r.response->Status, "200 OK");

  const SeenRequest seen = backend_.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v2/hosts/12/agents/x/checkin?a=1&type=mysql+db");
  EXPECT_EQ(seen.Header("Accept"), "application/json");
  EXPECT_EQ(seen.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(seen.Header("Pragma"), "no-cache");
  EXPECT_EQ(seen.Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen.Header("User-Agent"), "tq-api-client/v0.2.4");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(seen.body, R"({"a":"\u003c1\u003e","b":"2"})");

  // The counted bytes are the compressed ones, under the path's first segment.
  const Stats stats = client_->GetStats();
  EXPECT_EQ(stats.requests, 1u);
  // The Content-Length header gives the size on the wire, while `seen.body` has already been
  // decompressed, so only the former can be compared with the counter.
  EXPECT_EQ(std::to_string(stats.bytes_by_resource.at("hosts")), seen.content_length);
  EXPECT_EQ(stats.bytes, stats.bytes_by_resource.at("hosts"));
}

// Calls end when the client's cancel signal closes (the agent's stop); a
// detached copy, counted with the client, is left alone and keeps to its own
// time limit; an answer over the size limit is refused.
TEST_F(ClientTest, CancelDetachedCopiesAndTheAnswerLimit) {
  backend_.Hang(true);
  auto stop = MakeSignal();
  client_->SetCancel(stop);
  // The copy is made after the cancel signal was set, so the test would notice if the copy took
  // that signal over.
  std::unique_ptr<Client> detached = client_->Detached(std::chrono::milliseconds(300));
  std::thread canceller([&] {
    // Closing the signal only once the backend holds the request makes sure that a call in
    // progress is cancelled, not one that has yet to start.
    ASSERT_TRUE(tq::testing::Eventually([&] { return backend_.held() == 1; }));
    stop->Close();
  });
  Reply r = client_->makeRequest("GET", "/hosts/1/config", kNoQuery, Body(), Sink());
  canceller.join();
  EXPECT_TRUE(r.error.Is(ErrorCode::kCanceled)) << r.error.message();
  // The signal is already closed at this point, so a timeout instead of a cancellation shows that
  // the copy ignores it. The backend still hangs, which leaves the 300 ms limit to end the call.
  r = detached->makeRequest("POST", "/events", kNoQuery, MapBody({{"k", "v"}}), Sink());
  EXPECT_TRUE(r.error.Is(ErrorCode::kTimeout)) << r.error.message();
  // The cancelled call and the timed-out one both count, and the copy's call shows up in the
  // original's counters.
  EXPECT_EQ(client_->GetStats().requests, 2u);
  backend_.Hang(false);

  backend_.Answer([](const SeenRequest&, httplib::Response& res) {
    // The two quotes push the body past kMaxResponseBody while keeping it valid JSON, so the size
    // is the only reason to refuse it.
    res.set_content("\"" + std::string(kMaxResponseBody, 'x') + "\"", "application/json");
  });
  std::string out;
  // A new client is needed because the cancel signal of `client_` is closed for good.
  r = NewClient(kToken)->makeRequest("GET", "/hosts/1/config", kNoQuery, Body(), Sink::To({&out, "", ""}));
  EXPECT_TRUE(r.error.message().ends_with("response body larger than the limit of 8388608 bytes")) << r.error.message();
}

TEST_F(ClientTest, ReadOnlyModeSendsOnlyReads) {
  client_->SetReadOnly(true);
  // The caller sees an ordinary 200 with an empty body, so code that sends reports need not know
  // about the mode. The backend's empty list proves that nothing went out.
  Reply r = client_->makeRequest("POST", "/events", kNoQuery, MapBody({{"k", "v"}}), Sink());
  ASSERT_FALSE(r.error);
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 200);
  EXPECT_EQ(r.response->Status, "200 OK");
  EXPECT_TRUE(r.response->Body.empty());
  EXPECT_TRUE(backend_.seen().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);

  r = client_->makeRequest("GET", "/hosts/1/config", kNoQuery, Body(), Sink());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(backend_.seen().size(), 1u);
  EXPECT_EQ(backend_.last().Header("Content-Encoding"), "");
  EXPECT_EQ(client_->GetStats().requests, 1u);
  // A GET without a body raises the request count but adds no bytes.
  EXPECT_EQ(client_->GetStats().bytes, 0u);
}

TEST_F(ClientTest, FailedStatusStillDecodesTheAnswer) {
  backend_.Answer([](const SeenRequest&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"boom"})", "application/json");
  });
  std::map<std::string, std::string> answer;
  // The sink has to run even though the status is 500, so that a caller can read the backend's
  // explanation next to the error.
  Reply r = client_->makeRequest("PUT", "/hosts/3/variables", kNoQuery, MapBody({{"x", "y"}}),
                                 Sink::Json([&](const nlohmann::json& v) { return DecodeStringMap(v, &answer); }));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(),
            "HTTP Status Code: 500 Internal Server Error [sending " + backend_.last().content_length + " bytes]");
  // Error and response are both set here: a failed status still comes with its response, unlike a
  // failure to connect.
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 500);
  EXPECT_EQ(answer["error"], "boom");
}

TEST_F(ClientTest, RedirectsAreRefused) {
  backend_.Answer([](const SeenRequest&, httplib::Response& res) { res.set_redirect("/elsewhere", 302); });
  Reply r = client_->makeRequest("GET", "/hosts/1/config", kNoQuery, Body(), Sink());
  ASSERT_TRUE(r.error);
  // The message names the redirect's target, not the address first asked for.
  EXPECT_EQ(r.error.message(), "Get \"/elsewhere\": api-client does not follow HTTP redirects");
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->StatusCode, 302);
  // A single request at the backend shows that the redirect was not followed; a second one would
  // have gone to "/elsewhere".
  EXPECT_EQ(backend_.seen().size(), 1u);
}

TEST_F(ClientTest, AnswersWithoutContent) {
  // 204 to a call that wants a result: success, nothing decoded.
  backend_.Answer([](const SeenRequest&, httplib::Response& res) { res.status = 204; });
  std::map<std::string, std::string> answer;
  // The same sink serves all three answers, so the differing results come from the answers alone.
  auto into = Sink::Json([&](const nlohmann::json& v) { return DecodeStringMap(v, &answer); });
  Reply r = client_->makeRequest("GET", "/hosts/1/config", kNoQuery, Body(), into);
  EXPECT_FALSE(r.error) << r.error.message();
  EXPECT_TRUE(answer.empty());

  // An empty answer of undeclared length is no failure either.
  backend_.Answer([](const SeenRequest&, httplib::Response& res) {
    // A chunked answer carries no Content-Length, and finishing at once makes it zero bytes long.
    // The client can therefore learn that it is empty only by reading it.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      sink.done();
      return true;
    });
  });
  r = client_->makeRequest("GET", "/hosts/1/config", kNoQuery, Body(), into);
  EXPECT_FALSE(r.error) << r.error.message();

  // A body that is not JSON is.
  backend_.Answer([](const SeenRequest&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
  r = client_->makeRequest("GET", "/hosts/1/config", kNoQuery, Body(), into);
  EXPECT_TRUE(r.error);
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedWithoutTheToken) {
  // The two control bytes at the front must show up as dots in the log line, and the length makes
  // the quoted excerpt shorter than the payload while the logged size stays 80.
  const std::string payload = std::string("\x01\x02") + std::string(78, 'x');  // 80 bytes
  backend_.Answer([&](const SeenRequest&, httplib::Response& res) { res.set_content(payload, "text/plain"); });
  log::testing::LogCapture logs(log::DEBUG);
  client_->Log = log::Logger{};
  // The empty sink says that no result is wanted, which is what makes a body in the answer
  // unexpected.
  Reply r = client_->makeRequest("POST", "/events", kNoQuery, MapBody({}), Sink());
  ASSERT_FALSE(r.error);
  const std::string line = logs.Find("unexpected payload");
  EXPECT_NE(line.find("[WARN]"), std::string::npos) << logs.text();
  EXPECT_NE(line.find("POST /events unexpected payload[80] \"..xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""),
            std::string::npos)
      << line;

  // Without a logger nothing is said.
  client_->Log.reset();
  // The count is taken after the logger is removed, so an equal count after the next call means
  // that this call logged nothing.
  const size_t before = logs.lines().size();
  r = client_->makeRequest("POST", "/events", kNoQuery, MapBody({}), Sink());
  EXPECT_EQ(logs.lines().size(), before);

  // Failures at every level of the stack keep the token out of the log.
  client_->Log = log::Logger{};
  // Port 1 on the loopback address is not expected to accept connections. The 307 must fail as a
  // redirect, and the changed base address below then makes the dial itself fail.
  backend_.Answer([](const SeenRequest&, httplib::Response& res) { res.set_redirect("http://127.0.0.1:1/x", 307); });
  r = client_->makeRequest("POST", "/events", kNoQuery, MapBody({}), Sink());
  EXPECT_TRUE(r.error);
  SetBaseURL("http://127.0.0.1:1");
  r = client_->makeRequest("POST", "/events", kNoQuery, MapBody({}), Sink());
  EXPECT_TRUE(r.error);
  EXPECT_EQ(logs.text().find(kToken), std::string::npos) << logs.text();
  // Finding the dial line proves that the capture reached down to that level; otherwise the
  // missing token could simply mean that nothing was logged.
  EXPECT_NE(logs.Find("Dial("), "") << "the failed dial is logged at DEBUG";
}

TEST_F(ClientTest, ErrorsBeforeSendingAreNotCounted) {
  Event bad;
  // JSON has no way to write NaN, so encoding fails before a request exists, and the reply carries
  // an error but no response.
  bad.Duration = std::nan("");
  Reply r = client_->makeRequest("POST", "/events", kNoQuery, Body::Of(bad), Sink());
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.message(), "json: unsupported value: NaN");
  EXPECT_FALSE(r.response);
  // Gzip levels end at 9, so 12 makes the compression step fail, again before anything is sent.
  client_->SetCompressionLevel(12);
  r = client_->makeRequest("POST", "/events", kNoQuery, MapBody({}), Sink());
  EXPECT_EQ(r.error.message(), "gzip: invalid compression level: 12");
  EXPECT_TRUE(backend_.seen().empty());
  EXPECT_EQ(client_->GetStats().requests, 0u);

  // A request that was built but could not be sent is counted.
  client_->SetCompressionLevel(kDefaultCompression);
  SetBaseURL("http://127.0.0.1:1");
  r = client_->makeRequest("POST", "/events", kNoQuery, MapBody({}), Sink());
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of the
  // message depends on the system.
  EXPECT_EQ(r.error.message().rfind("Post \"http://127.0.0.1:1/v2/events\": dial tcp", 0), 0u) << r.error.message();
  EXPECT_EQ(client_->GetStats().requests, 1u);
  // The bytes belong to the body as built, so they are counted even though no connection was made.
  EXPECT_GT(client_->GetStats().bytes_by_resource.at("events"), 0u);
}

TEST_F(ClientTest, StreamBodiesAndRawAnswers) {
  backend_.Answer([](const SeenRequest& req, httplib::Response& res) {
    res.set_content("raw:" + req.body + ":" + req.Header("Accept"), "text/plain");
  });
  int closed = 0;
  // The last member is the close callback; counting its calls shows that each request closes its
  // stream exactly once.
  stream s{"plain text", "text/plain", "", false, [&] { ++closed; }};
  std::string raw;
  Reply r = client_->makeRequest("POST", "/queries/samples", kNoQuery, Body::From(s),
                                 Sink::To(streamWriter{&raw, "text/plain", ""}));
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(closed, 1);
  // The backend echoes the Accept header, so the last part shows that the type named in the writer
  // replaced the usual "application/json".
  EXPECT_EQ(raw, "raw:plain text:text/plain");
  EXPECT_EQ(backend_.last().Header("Content-Type"), "text/plain");
  EXPECT_EQ(backend_.last().Header("Content-Encoding"), "");
  // "plain text" is 10 bytes and was sent uncompressed, so the counter equals the length of the
  // text.
  EXPECT_EQ(client_->GetStats().bytes_by_resource.at("queries"), 10u);

  // Compressed streams, and the close also in read-only mode.
  s.gzipIt = true;
  // A new Body is built from `s` so that the changed `gzipIt` takes effect.
  r = client_->makeRequest("POST", "/queries/samples", kNoQuery, Body::From(s), Sink::To(streamWriter{&raw, "", ""}));
  ASSERT_FALSE(r.error);
  EXPECT_EQ(backend_.last().Header("Content-Encoding"), "gzip");
  EXPECT_EQ(backend_.last().body, "plain text");
  client_->SetReadOnly(true);
  r = client_->makeRequest("POST", "/queries/samples", kNoQuery, Body::From(s), Sink());
  // Three calls give three closes, the last of them for a request that read-only mode kept from
  // being sent.
  EXPECT_EQ(closed, 3);
}

TEST(StatsTest, ResourceKeysAndTheSumOverClients) {
  const std::pair<std::string, std::string> keys[] = {
      {"/hosts/12/agents/x/checkin", "hosts"},
      {"/events", "events"},
      {"/queries/samples", "queries"},
      {"/", "_"},
      {"x/y", "_"},
      {"//x", "_"},
      {"", "_"},
  };
  for (const auto& [path, key] : keys) EXPECT_EQ(ResourceKey(path), key) << path;

  Backend backend;
  SetBaseURL(backend.url());
  // The registry covers the whole process, including clients of earlier tests, so only differences
  // from this point can be checked.
  const Stats before = GetStats();
  auto a = NewClient("a");
  auto b = NewClient("b");
  ASSERT_FALSE(
      a->makeRequest("POST", "/events", kNoQuery, Body::Of(std::map<std::string, std::string>{}), Sink()).error);
  ASSERT_FALSE(b->makeRequest("PUT", "/hosts/1/tags", kNoQuery, Body::Of(TagsPayload{}), Sink()).error);
  ASSERT_FALSE(b->makeRequest("GET", "/hosts/1/config", kNoQuery, Body(), Sink()).error);
  const Stats after = GetStats();
  EXPECT_EQ(after.requests - before.requests, 3u);
  const uint64_t events = a->GetStats().bytes_by_resource.at("events");
  // Client `b` made two calls on "hosts", but its bytes come from the PUT alone, since the GET has
  // no body.
  const uint64_t hosts = b->GetStats().bytes_by_resource.at("hosts");
  EXPECT_EQ(after.bytes - before.bytes, events + hosts);
  // When this test runs by itself no earlier traffic exists and the key is absent. `at` would then
  // throw, so a missing key counts as 0.
  const auto old = [&](const char* k) {
    return before.bytes_by_resource.contains(k) ? before.bytes_by_resource.at(k) : 0;
  };
  EXPECT_EQ(after.bytes_by_resource.at("events") - old("events"), events);
  EXPECT_EQ(after.bytes_by_resource.at("hosts") - old("hosts"), hosts);
}

}  // namespace
}  // namespace tq::api_client
