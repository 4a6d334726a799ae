/*
 * Runs the service methods against HTTP servers on the loopback interface and compares what
 * arrives with the expected method, target and body. Most tests use the ServicesTest fixture,
 * which gives each test its own Backend and client. The reading calls use RawBackend instead,
 * since they send a body with GET. The base URL is set through a free function, not on a client,
 * so a test must set it to its own server before its first call.
 */
#include "api-client/services.h"

#include <gtest/gtest.h>

#include "api-client/client.h"
#include "api-client/gzip.h"
#include "api-client/testing/backend.h"

namespace tq::api_client {
namespace {

using testing::Backend;
using testing::SeenRequest;

class ServicesTest : public ::testing::Test {
 protected:
  // The client member is built before SetUp runs, so the fixture depends on the client looking up
  // the base URL later than in NewClient.
  void SetUp() override { SetBaseURL(backend_.url()); }
  // The request the last call made: method, target and decoded body.
  std::string Last() const {
    // A copy of the newest record, so later requests cannot change it. Before the first request
    // its fields are empty and the result is just two spaces.
    const SeenRequest s = backend_.last();
    return s.method + " " + s.target + " " + s.body;
  }
  // Declared before the client because members are destroyed in reverse order: the client goes
  // first, while its server still exists.
  Backend backend_;
  std::unique_ptr<Client> c_ = NewClient("tok");
};

TEST_F(ServicesTest, EveryCallItsMethodPathAndBody) {
  // The wanted text is method, target with query, and decoded body, joined by spaces as Last()
  // builds them. The /v2 prefix is not in the service paths; it is added further down.
  struct Case {
    std::function<Reply(Client&)> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](Client& c) {
         return c.Agents.CheckIn(12, "tq-vitess-metrics", 4321, "1.9", 100, "sha", 160, {{"t", "ok", "", 159}});
       },
       R"(POST /v2/hosts/12/agents/tq-vitess-metrics/checkin {"pid":4321,"version":"1.9","started":100,"sha":"sha","ts":160,)"
       R"("tasks":[{"name":"t","status":"ok","event":"","ts":159}]})"},
      {[](Client& c) {
         return c.Agents.PublishFeatures(12, "a", {{"f", "d", "Running", "ok", "", {}, 1}});
       },
       R"(POST /v2/hosts/12/agents/a/features [{"name":"f","description":"d","state":"Running","severity":"ok","extra":"","ts":1}])"},
      {[](Client& c) { return c.Agents.SendProfile(12, "a", "cpu", std::string("\x00\x01pprof", 7)); },
       R"(POST /v2/hosts/12/agents/a/profiles/cpu "AAFwcHJvZg==")"},
      {[](Client& c) {
         return c.Hosts.PutConfig(7, {{"k", "v"}});
       },
       R"(PUT /v2/hosts/7/config {"k":"v"})"},
      {[](Client& c) {
         return c.Hosts.SetCredentials(7, "mysql", {{"user", "u"}});
       },
       R"(PUT /v2/hosts/7/credentials?type=mysql {"user":"u"})"},
      {[](Client& c) {
         return c.Hosts.ReportVariables(7, {{"version", "v19"}});
       },
       R"(PUT /v2/hosts/7/variables {"version":"v19"})"},
      {[](Client& c) {
         return c.Hosts.ModifyTags(7, {{"env", "prod"}}, {"*"});
       },
       R"(PUT /v2/hosts/7/tags {"additions":[{"key":"env","value":"prod"}],"removals":["*"]})"},
      {[](Client& c) {
         return c.Queries.BulkCreate(std::vector<Query>{{5, 0, "", "select ?", {}}});
       },
       R"(PUT /v2/queries [{"id":"5","created":0,"type":"","digest":"select ?","tags":null}])"},
      {[](Client& c) {
         // Goes through the shared_ptr overload of SaveSamples, while the BulkCreate case above
         // uses the list of plain values.
         QuerySample s;
         s.Text = "SELECT 1";
         return c.Queries.SaveSamples(std::vector<std::shared_ptr<QuerySample>>{std::make_shared<QuerySample>(s)});
       },
       R"(POST /v2/queries/samples [{"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,)"
       R"("latency":0,"text":"U0VMRUNUIDE=","truncated":false,"FailedRules":null}])"},
      {[](Client& c) {
         Assert a;
         a.Condition = "agent.db.connection";
         return c.Asserts.Create({a});
       },
       R"(POST /v2/asserts/asserts [{"id":0,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,)"
       R"("suppressed":0,"userSuppressed":0,"condition":"agent.db.connection","message":"","severity":""}])"},
  };
  for (const Case& c : cases) {
    Reply r = c.call(*c_);
    // Stops at the first failure, because Last() could then still show the request of the case
    // before.
    ASSERT_FALSE(r.error) << c.want << ": " << r.error.message();
    EXPECT_EQ(Last(), c.want);
    // The backend records the body already decoded, so the text comparison alone would pass for an
    // uncompressed request too.
    EXPECT_EQ(backend_.last().Header("Content-Encoding"), "gzip");
  }
}

TEST(ReadingCallsTest, SendAnEmptyObjectAndReturnTheMap) {
  // One fixed answer serves both calls, which is why the credentials below contain log-level.
  testing::RawBackend raw(R"({"log-level":"debug","enable-explains":"true"})");
  SetBaseURL(raw.url());
  std::unique_ptr<Client> c = NewClient("tok");
  ValueReply<std::map<std::string, std::string>> config = c->Agents.GetConfig(12, "a");
  ASSERT_FALSE(config.error) << config.error.message();
  EXPECT_EQ(config.value, (std::map<std::string, std::string>{{"enable-explains", "true"}, {"log-level", "debug"}}));

  ValueReply<std::map<std::string, std::string>> creds = c->Hosts.GetCredentials(12, "mysql");
  ASSERT_FALSE(creds.error);
  EXPECT_EQ(creds.value.at("log-level"), "debug");

  // Both are GETs with a compressed body of two bytes: {}.
  const auto requests = raw.requests();
  // Guards the two index accesses that follow.
  ASSERT_EQ(requests.size(), 2u);
  // rfind with position 0 can match only at the start, so this is a prefix test on the raw request
  // line.
  EXPECT_EQ(requests[0].first.rfind("GET /v2/hosts/12/agents/a/config HTTP/1.1\r\n", 0), 0u) << requests[0].first;
  EXPECT_EQ(requests[1].first.rfind("GET /v2/hosts/12/credentials?type=mysql HTTP/1.1\r\n", 0), 0u);
  for (const auto& [head, body] : requests) {
    EXPECT_NE(head.find("Content-Encoding: gzip"), std::string::npos) << head;
    // A body that is not gzip shows up as ? in the failure text instead of ending the test
    // program.
    EXPECT_EQ(Gunzip(body).value_or("?"), "{}");
  }

  EXPECT_EQ(c->Hosts.GetCredentials(12, "").error.message(), "empty host type");
  EXPECT_EQ(c->Hosts.SetCredentials(12, "", {}).error.message(), "empty host type");
  // Still two: the calls with an empty type were refused before reaching the network.
  EXPECT_EQ(raw.requests().size(), 2u);
}

TEST_F(ServicesTest, ReportConfigMasksSecrets) {
  // Covers both reasons to mask, the name alone (secret-key) and the flag alone (api-token), and
  // the values that must pass unmasked: empty, ordinary and unset.
  std::map<std::string, ConfigElem> options = {
      {"secret-key", {"abc", "flag", false}}, {"secret-empty", {"", "default", false}},
      {"api-token", {"tok", "env", true}},    {"log-level", {"info", "", false}},
      {"unset", {std::nullopt, "", false}},
  };
  ASSERT_FALSE(c_->Agents.ReportConfig(12, "a", options).error);
  EXPECT_EQ(Last(), R"(PUT /v2/hosts/12/agents/a/config/current?version=1 {"Elems":{)"
                    R"("api-token":{"value":"secret","source":"env","sensitive":true},)"
                    R"("log-level":{"value":"info"},)"
                    R"("secret-empty":{"value":"","source":"default"},)"
                    R"("secret-key":{"value":"secret","source":"flag"},)"
                    R"("unset":{"value":null}}})");
}

TEST_F(ServicesTest, EventsGetTheSystemGroup) {
  Event e;
  e.Type = "Agent Startup";
  ASSERT_FALSE(c_->Events.Create(e).error);
  // Create takes the event by reference, so the default is visible here as well as in the body.
  // The group is then overwritten to show that a given one is kept.
  EXPECT_EQ(e.Group, "system");
  EXPECT_NE(Last().find(R"("group":"system")"), std::string::npos);
  EXPECT_EQ(Last().rfind("POST /v2/events {", 0), 0u);
  e.Group = "custom";
  ASSERT_FALSE(c_->Events.Create(e).error);
  EXPECT_NE(Last().find(R"("group":"custom")"), std::string::npos);
}

TEST_F(ServicesTest, SetClusterAnswers) {
  struct Case {
    int status;
    std::string answer;
    int64_t want;
    // Compared as a prefix; empty means that the call must succeed.
    std::string error;
  };
  // The rows follow the order of checks in SetCluster only in part: 409 fails in the client, 1.5
  // in DecodeIntMap and 1e400 already in parsing, each with its own text. 201 gets past all of
  // those and is refused by the service. An empty body is no decoding error; it leaves the map
  // empty, so the field is missing.
  const Case cases[] = {
      {200, R"({"cluster":7})", 7, ""},
      {200, R"({"cluster":0})", 0, ""},
      {200, R"({"cluster":-1})", 0, "cluster field invalid or not present"},
      {200, R"({"other":3})", 0, "cluster field invalid or not present"},
      {200, "", 0, "cluster field invalid or not present"},
      {201, R"({"cluster":7})", 0, "unexpected http status"},
      {409, R"({"cluster":7})", 0, "HTTP Status Code: 409 Conflict [sending "},
      {200, R"({"cluster":1.5})", 0, "json: cannot unmarshal number into a value of type int"},
      {200, R"({"cluster":1e400})", 0, "json: [json.exception.out_of_range.406] number overflow"},
  };
  for (const Case& c : cases) {
    backend_.Answer([&](const SeenRequest&, httplib::Response& res) {
      res.status = c.status;
      if (!c.answer.empty()) res.set_content(c.answer, "application/json");
    });
    ValueReply<int64_t> r = c_->Hosts.SetCluster(3, "  commerce \n");
    EXPECT_EQ(r.value, c.want) << c.answer;
    if (c.error.empty()) {
      EXPECT_FALSE(r.error) << r.error.message();
    } else {
      EXPECT_EQ(r.error.message().rfind(c.error, 0), 0u) << r.error.message();
    }
    // Holds for the failing rows too, since the answer is judged only after the request went out.
    // It also shows the name trimmed at both ends.
    EXPECT_EQ(Last(), R"(PUT /v2/hosts/3/cluster {"name":"commerce"})");
  }
  // The backend still has the 1e400 answer installed, so a request that reached it would give the
  // overflow error. The missing-field error shows that no answer was decoded.
  c_->SetReadOnly(true);
  ValueReply<int64_t> r = c_->Hosts.SetCluster(3, "commerce");
  EXPECT_EQ(r.error.message(), "cluster field invalid or not present");
  EXPECT_EQ(r.value, 0);
}

TEST_F(ServicesTest, InvalidRawObjectsAreRefusedBeforeSending) {
  Assert a;
  a.Objects = "{not json";
  Reply r = c_->Asserts.Create({a});
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.response);
  // Checking the error alone would not show this: the backend records a request before answering,
  // so an empty list means that none arrived.
  EXPECT_TRUE(backend_.seen().empty());
}

}  // namespace
}  // namespace tq::api_client
