/*
 * Pins the exact JSON text of the record types, so member order, left-out members and escaping all
 * count as part of the format. A record goes through the Json helper, which runs WriteJson on a
 * fresh JsonWriter, and the whole string is compared. The later tests go the other way:
 * DecodeFirstValue parses text for DecodeStringMap or DecodeIntMap, and Gzip output is fed back to
 * Gunzip.
 */
#include "api-client/records.h"

#include <gtest/gtest.h>

#include <limits>

#include "api-client/gzip.h"
#include "api-client/json.h"

namespace tq::api_client {
namespace {

// Uses EXPECT because the ASSERT macros return without a value, which does not compile in a
// function that returns a string. After a writer error the caller's comparison therefore still
// runs.
template <class T>
std::string Json(const T& v) {
  JsonWriter w;
  WriteJson(w, v);
  EXPECT_FALSE(w.error()) << w.error().message();
  return w.Take();
}

TEST(RecordsTest, CheckInFeaturesAndTags) {
  AgentStatus status{4321, "1.9.155", 1700000000, "abc123", 1700000060, {}};
  EXPECT_EQ(Json(status),
            R"({"pid":4321,"version":"1.9.155","started":1700000000,"sha":"abc123","ts":1700000060,"tasks":null})");
  status.Tasks = {{"GetApiTraffic", "ok", "", 1700000059}, {"querylog", "error", "read <eof> & more", 7}};
  EXPECT_EQ(Json(status),
            R"({"pid":4321,"version":"1.9.155","started":1700000000,"sha":"abc123","ts":1700000060,"tasks":[)"
            R"({"name":"GetApiTraffic","status":"ok","event":"","ts":1700000059},)"
            R"({"name":"querylog","status":"error","event":"read \u003ceof\u003e \u0026 more","ts":7}]})");

  // Empty Attributes drop the whole member, unlike the empty task list above, which is written as
  // null. An empty StateExtra stays as an empty string.
  AgentFeature f{"explains", "Query explains", "Running", "ok", "", {}, 5};
  EXPECT_EQ(
      Json(f),
      R"({"name":"explains","description":"Query explains","state":"Running","severity":"ok","extra":"","ts":5})");
  f.Attributes = {{"z", "1"}, {"a", "2"}};
  f.StateExtra = "x";
  EXPECT_EQ(Json(f),
            R"({"name":"explains","description":"Query explains","state":"Running","severity":"ok","extra":"x",)"
            R"("attributes":{"a":"2","z":"1"},"ts":5})");

  EXPECT_EQ(Json(TagsPayload{}), R"({"additions":null,"removals":null})");
  EXPECT_EQ(Json(TagsPayload{{{"env", "prod"}}, {"*"}}),
            R"({"additions":[{"key":"env","value":"prod"}],"removals":["*"]})");
}

TEST(RecordsTest, ConfigReport) {
  ConfigData data;
  EXPECT_EQ(Json(data), R"({"Elems":null})");
  data.Elems["log-level"] = ConfigElem{"info", "flag", false};
  // WriteJson masks nothing: a sensitive value is written as it stands. Masking is done by
  // AgentsService::ReportConfig before it builds the body.
  data.Elems["api-token"] = ConfigElem{"secret", "env", true};
  data.Elems["unset"] = ConfigElem{};
  EXPECT_EQ(Json(data), R"({"Elems":{"api-token":{"value":"secret","source":"env","sensitive":true},)"
                        R"("log-level":{"value":"info","source":"flag"},"unset":{"value":null}}})");
}

TEST(RecordsTest, Events) {
  // In a default event category, action, alert, internal and resolved are missing; the other
  // members are written even when zero or empty.
  Event e;
  EXPECT_EQ(Json(e), R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"","duration":0,"level":"",)"
                     R"("score":0,"digest":"0","message":"","meta":""})");
  // The digest has all 64 bits set, which is 18446744073709551615. Quoted, it survives readers
  // that keep JSON numbers as doubles, which hold every integer only up to 2^53.
  e = Event{1700000000,
            "0123456789abcdef0123456789abcdef",
            42,
            "Agent Startup",
            "agent",
            "system",
            "m",
            1.5,
            "info",
            0.25,
            0xffffffffffffffffULL,
            "tq-vitess-metrics <starting> & v1",
            "{}",
            "ack",
            3,
            true,
            true};
  EXPECT_EQ(Json(e),
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":42,"type":"Agent Startup",)"
            R"("category":"agent","group":"system","metric":"m","duration":1.5,"level":"info","score":0.25,)"
            R"("digest":"18446744073709551615","message":"tq-vitess-metrics \u003cstarting\u003e \u0026 v1",)"
            R"("meta":"{}","action":"ack","alert":3,"internal":true,"resolved":true})");
}

TEST(RecordsTest, QueriesAndLists) {
  Query q;
  q.Id = std::numeric_limits<uint64_t>::max();
  q.Digest = "select * from t where id = ?";
  EXPECT_EQ(
      Json(q),
      R"({"id":"18446744073709551615","created":0,"type":"","digest":"select * from t where id = ?","tags":null})");
  q = Query{1, 2, "vitess", "d", {{"route", {"a", "b"}}, {"app", {"x"}}}};
  EXPECT_EQ(Json(q), R"({"id":"1","created":2,"type":"vitess","digest":"d","tags":{"app":["x"],"route":["a","b"]}})");

  // Lists as bodies: empty is null, absent references are null.
  EXPECT_EQ(Json(std::vector<Query>{}), "null");
  // A null pointer holds its place as null, so the list keeps its length of two.
  std::vector<std::shared_ptr<Query>> refs = {std::make_shared<Query>(), nullptr};
  EXPECT_EQ(Json(refs), R"([{"id":"0","created":0,"type":"","digest":"","tags":null},null])");
  // A map body is an object, also when empty.
  EXPECT_EQ(Json(std::map<std::string, std::string>{}), "{}");
  EXPECT_EQ(Json(std::map<std::string, std::string>{{"b", "2"}, {"a", "<1>"}}), R"({"a":"\u003c1\u003e","b":"2"})");
}

TEST(RecordsTest, QuerySamples) {
  QuerySample s;
  s.Query = 0x0123456789abcdefULL;
  // Text is sent as base64: the 8 bytes of "SELECT 1" become 12 characters, the last one padding.
  s.Text = "SELECT 1";
  EXPECT_EQ(Json(s), R"({"query":"81985529216486895","db":"","user":"","origin":"","applicationName":"","host":0,)"
                     R"("ts":0,"latency":0,"text":"U0VMRUNUIDE=","truncated":false,"FailedRules":null})");

  s = QuerySample{};
  s.Query = 7;
  s.Database = "commerce";
  s.User = "app";
  s.Origin = "10.0.0.5";
  s.ApplicationName = "vtgate";
  s.Host = 99;
  s.Ts = 1700000000;
  s.Latency = 0.0123;
  // The length is given because the constructor would otherwise stop at the zero byte. The bytes
  // ff 00 3c are not valid UTF-8, yet base64 carries them as /wA8.
  s.Text = std::string("\xff\x00<", 3);
  s.Truncated = true;
  s.SampleError = "too long";
  s.SampleWarnings = 2;
  // This builds a JSON string holding the text and does not parse it, so the plan goes out quoted,
  // with its inner quotes escaped.
  s.Plan = nlohmann::json(R"({"ExplainType":"vitess/json/1"})");
  s.FailedRules = {{"no-star", ""}, {"limit", "needs a limit"}};
  s.ExplainError = ExplainError{1105, "ER_UNKNOWN", "boom"};
  s.ConnectionId = "c-1";
  s.Internal["raw"] = "never sent";
  s.TextEmptyReason = "policy";
  EXPECT_EQ(Json(s), R"({"query":"7","db":"commerce","user":"app","origin":"10.0.0.5","applicationName":"vtgate",)"
                     R"("host":99,"ts":1700000000,"latency":0.0123,"text":"/wA8","truncated":true,)"
                     R"("sampleerror":"too long","samplewarnings":2,)"
                     R"("plan":"{\"ExplainType\":\"vitess/json/1\"}",)"
                     R"("FailedRules":[{"id":"no-star"},{"id":"limit","message":"needs a limit"}],)"
                     R"("explainError":{"code":1105,"codeStr":"ER_UNKNOWN","message":"boom"},)"
                     R"("connectionId":"c-1","textEmptyReason":"policy"})");

  EXPECT_FALSE(s.CanExplain());
  // The sample above is truncated and also has a SampleError, so it cannot show which of them
  // blocks CanExplain. This one has only text and passes; SampleError alone then turns the answer
  // to false.
  QuerySample ok;
  ok.Text = "select 1";
  EXPECT_TRUE(ok.CanExplain());
  ok.SampleError = "x";
  EXPECT_FALSE(ok.CanExplain());
}

TEST(RecordsTest, Asserts) {
  Assert a;
  a.CheckTs = 1700000000;
  a.Condition = "agent.db.connection";
  a.Message = "connected";
  a.Passed = true;
  a.Severity = "info";
  EXPECT_EQ(Json(a),
            R"({"id":0,"host":0,"assertType":0,"checkTs":1700000000,"lastSeen":0,"passed":true,"suppressed":0,)"
            R"("userSuppressed":0,"condition":"agent.db.connection","message":"connected","severity":"info"})");
  a.ObjectsID = 5;
  // Objects is raw JSON text that becomes a nested value, not a quoted string. White space between
  // tokens goes, and <, > and & inside its strings are escaped as elsewhere.
  a.Objects = " { \"a\" : [1, 2],\n \"s\": \"<x> & \\\"y\\\"\" } ";
  a.Suppressed = 255;
  EXPECT_EQ(Json(a),
            R"({"id":0,"host":0,"assertType":0,"checkTs":1700000000,"lastSeen":0,"passed":true,"suppressed":255,)"
            R"("userSuppressed":0,"condition":"agent.db.connection","message":"connected","severity":"info",)"
            R"("objectsID":5,"objects":{"a":[1,2],"s":"\u003cx\u003e \u0026 \"y\""}})");
}

TEST(JsonHelpersTest, DecodingAnswers) {
  EXPECT_TRUE(DecodeFirstValue("").error().Is(ErrorCode::kEOF));
  EXPECT_TRUE(DecodeFirstValue(" \n").error().Is(ErrorCode::kEOF));
  EXPECT_TRUE(DecodeFirstValue(R"({"a":)").error().Is(ErrorCode::kUnexpectedEOF));
  EXPECT_TRUE(DecodeFirstValue("nope").error().Is(ErrorCode::kInvalid));
  // Beyond the range of a double: an error value, not an escaping exception.
  EXPECT_TRUE(DecodeFirstValue(R"({"cluster":1e400})").error().Is(ErrorCode::kInvalid));
  // Only the first value is read and the rest is ignored. ValidateRawJson is stricter and refuses
  // a second value, as its last case shows.
  Result<nlohmann::json> v = DecodeFirstValue(R"({"a":"1"} trailing)");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"], "1");

  std::map<std::string, std::string> m;
  EXPECT_FALSE(DecodeStringMap(*DecodeFirstValue(R"({"a":"1","b":null})"), &m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  // A member of the wrong type does not stop the decoding: n comes before s, yet s is still
  // stored. A caller that gets an error may thus hold a partly filled map.
  Error err = DecodeStringMap(*DecodeFirstValue(R"({"n":3,"s":"ok"})"), &m);
  EXPECT_EQ(err.message(), "json: cannot unmarshal number into a value of type string");
  EXPECT_EQ(m["s"], "ok");
  EXPECT_TRUE(DecodeStringMap(*DecodeFirstValue("[1]"), &m));

  std::map<std::string, int64_t> ints;
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this fails if the number passes
  // through a double on its way.
  EXPECT_FALSE(DecodeIntMap(*DecodeFirstValue(R"({"cluster":-1,"big":9007199254740993})"), &ints));
  EXPECT_EQ(ints["cluster"], -1);
  EXPECT_EQ(ints["big"], 9007199254740993);
  EXPECT_TRUE(DecodeIntMap(*DecodeFirstValue(R"({"cluster":1.5})"), &ints));

  EXPECT_FALSE(ValidateRawJson(R"( {"a": [true, null]} )"));
  EXPECT_TRUE(ValidateRawJson("{"));
  EXPECT_TRUE(ValidateRawJson("{} {}"));
}

TEST(GzipTest, RoundTripAndLevels) {
  const std::string text(10000, 'x');
  // -2 and 9 are the outermost levels accepted; -3 and 10 are refused below.
  for (int level : {-2, -1, 0, 1, 9}) {
    Result<std::string> z = Gzip(text, level);
    ASSERT_TRUE(z.ok()) << level;
    EXPECT_EQ(z->substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(*Gunzip(*z), text);
  }
  EXPECT_EQ(Gunzip(*Gzip("", -1)).value(), "");
  EXPECT_EQ(Gzip("x", 10).error().message(), "gzip: invalid compression level: 10");
  EXPECT_EQ(Gzip("x", -3).error().message(), "gzip: invalid compression level: -3");
  EXPECT_FALSE(Gunzip("not gzip").ok());
}

}  // namespace
}  // namespace tq::api_client
