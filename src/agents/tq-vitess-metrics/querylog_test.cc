#include "agents/tq-vitess-metrics/querylog.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/testing/eventually.h"
#include "core/digest/query_id.h"
#include "log/testing/log_capture.h"

namespace tq::vitess {
namespace {

using namespace std::chrono_literals;
using log::testing::LogCapture;

// Local times are read in a zone with daylight saving time, the same for
// every test of this program.
struct Zone : ::testing::Environment {
  void SetUp() override {
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
  }
};
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);

Time Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return FromUnix(timegm(&tm));
}

TEST(TrimQuotesAndSpacesTest, Table) {
  const struct {
    const char* in;
    char quote;
    const char* want;
  } cases[] = {
      {"  'app'\t", '\'', "app"},
      {"\"select \\\"x\\\"\"", '"', "select \\\"x\\\""},
      {"\"\"", '"', ""},
      {"\"", '"', ""},
      {"\" open", '"', "open"},
      {"plain", '"', "plain"},
      {" \" a \" ", '"', "a"},
      {"'x'", '"', "'x'"},
      {"", '"', ""},
      {"\"a\"b\"", '"', "a\"b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimQuotesAndSpaces(c.in, c.quote), c.want) << c.in;
}

TEST(BuildSampleAndDigestTest, Table) {
  const struct {
    const char* sql;
    const char* binds;
    const char* sample;
    bool complete;
    bool redacted = false;
  } cases[] = {
      // Two placeholders, each value taken after the entry's third ':' with its quotes.
      {"select * from t where id = :vtg1 and b = :vtg2",
       "map[vtg1:type:INT64 value:\"5\"  vtg2:type:VARCHAR value:\"x\" ]",
       "select * from t where id = \"5\" and b = \"x\"", true},
      {"select 1", "map[]", "select 1", true},                                       // no placeholder: the SQL itself
      {"select :vtg1", "map[vtg2:type:INT64 value:\"1\" ]", "select :vtg1", false},  // missing entry
      {"select :vtgx, :vtg1", "map[vtg1:type:INT64 value:\"1\" ]", "select :vtgx, \"1\"", true},  // a letter: text
      {"select :vtg1", "vtg1:type:INT64 value:\"1\"", "select :vtg1", false},                     // not a map
      {"select :vtg99999999999999999999", "map[vtg1:type:INT64 value:\"1\" ]", "select :vtg99999999999999999999",
       false},  // a number too large for any entry
      {"select :vtg1 from t where a in ::vtg2",
       "map[vtg1:type:INT64 value:\"7\"  vtg2:type:TUPLE values:{type:INT64 value:\"1\"} ]",
       "select \"7\" from t where a in :{type:INT64 value:\"1\"}", true},  // "::vtg": the second ':' stays
      {"select :vtg1, :vtg1", "map[vtg1:type:INT64 value:\"1\"  vtg1:type:INT64 value:\"2\" ]", "select \"2\", \"2\"",
       true},  // a later entry replaces an earlier one
      // Releases 11 to 19: one blank between entries, one or two between fields.
      {"select * from t where id = :vtg1 and b = :vtg2",
       "map[vtg1:type:INT64  value:\"5\" vtg2:type:VARCHAR value:\"x y\\\"z\"]",
       "select * from t where id = \"5\" and b = \"x y\\\"z\"", true},
      {"select :vtg1", "map[vtg1:type:TUPLE values:{type:INT64 value:\"1\"} values:{type:INT64 value:\"2\"}]",
       "select (\"1\", \"2\")", true},
      {"select :vtg1", "map[vtg1:type:INT64 value:]", "select :vtg1", false},  // no value
      {"select :vtg1", "map[vtg1 type:INT64]", "select :vtg1", false},         // not that form
      // Release 20 on: a JSON object, numbers as written.
      {"select * from t where id = :vtg1 and b = :vtg2",
       R"({"vtg1": {"type": "INT64", "value": 5}, "vtg2": {"type": "VARBINARY", "value": "x"}})",
       "select * from t where id = 5 and b = \"x\"", true},
      // A size in place of the value, as a server writes it unless asked for
      // whole values: no sample text.
      {"select :vtg1", "map[vtg1:type:VARBINARY value:\"13 bytes\" ]", "", false, true},
      {"select :vtg1", "map[vtg1:type:VARCHAR value:\"3 items\"]", "", false, true},
      {"select :vtg1", R"({"vtg1": {"type": "VARCHAR", "value": "0 bytes"}})", "", false, true},
      {"select :vtg1", R"({"vtg1": {"type": "TUPLE", "value": "2 items"}})", "", false, true},
      {"select :vtg1", "map[vtg1:type:VARCHAR value:\"13 bytes of it\"]", "select \"13 bytes of it\"", true},
      {"select :vtg1", "\"[REDACTED]\"", "select :vtg1", false},  // no values at all: the SQL as it is
  };
  // A long value at many placeholders: the sample would pass its limit.
  {
    std::string sql = "select 1";
    for (int i = 0; i < 20; i++) sql += ", :vtg1";
    const std::string binds = "map[vtg1:type:VARCHAR value:\"" + std::string(kMaxSampleBytes / 16, 'v') + "\" ]";
    const SampleAndDigest sd = buildSampleAndDigest(sql, binds);
    EXPECT_EQ(sd.sample, sql);
    EXPECT_FALSE(sd.complete);
  }
  for (const auto& c : cases) {
    const SampleAndDigest sd = buildSampleAndDigest(c.sql, c.binds);
    EXPECT_EQ(sd.sample, c.sample) << c.sql << " " << c.binds;
    EXPECT_EQ(sd.complete, c.complete) << c.sql << " " << c.binds;
    EXPECT_EQ(sd.redacted, c.redacted) << c.sql << " " << c.binds;
  }
  // One builder through the table twice (the second time from its digest
  // cache) answers as fresh builds do, with nothing left over from the case
  // before.
  SampleBuilder builder;
  SampleAndDigest reused;
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      builder.Build(c.sql, c.binds, reused);
      const SampleAndDigest fresh = buildSampleAndDigest(c.sql, c.binds);
      EXPECT_EQ(reused.sample, fresh.sample) << c.sql;
      EXPECT_EQ(reused.complete, fresh.complete) << c.sql;
      EXPECT_EQ(reused.redacted, fresh.redacted) << c.sql;
      EXPECT_EQ(reused.digest, fresh.digest) << c.sql;
      EXPECT_EQ(reused.id, digest::QueryID(fresh.digest)) << c.sql;
      EXPECT_EQ(reused.verb, fresh.verb) << c.sql;
      EXPECT_EQ(reused.tags, nullptr) << c.sql;
    }
  }
  const SampleAndDigest sd =
      buildSampleAndDigest("select /* app=web */ * from t where id = :vtg1", "map[vtg1:type:INT64 value:\"5\" ]");
  EXPECT_EQ(sd.digest, "select * from t where id=?");
  EXPECT_EQ(sd.verb, "select");
  ASSERT_NE(sd.tags, nullptr);
  ASSERT_EQ(sd.tags->size(), 1u);
  EXPECT_EQ((*sd.tags)[0].Name, "app");
  EXPECT_EQ(buildSampleAndDigest("select :vtgx", "").digest, buildSampleAndDigest("select :vtgx", "map[]").digest);
}

TEST(EventPoolTest, ARecycledEventIsAsNewAndEventsOutliveThePool) {
  std::shared_ptr<vitessQueryEvent> kept;
  {
    EventPool pool;
    auto e = pool.Get();
    e->id = 7;
    e->text = std::string(100, 'x');
    e->errorCode = "VT_UNKNOWN";
    e->rowsAffected = 3;
    e->duration = 5ms;
    e->tags = std::make_shared<const std::vector<digest::Tag>>(std::vector<digest::Tag>{{"app", "web"}});
    const vitessQueryEvent* first = e.get();
    e.reset();
    EXPECT_EQ(pool.Idle(), 1u);

    auto again = pool.Get();
    EXPECT_EQ(again.get(), first);  // the same storage, cleared
    EXPECT_EQ(pool.Idle(), 0u);
    EXPECT_EQ(again->id, 0u);
    EXPECT_TRUE(again->text.empty());
    EXPECT_GE(again->text.capacity(), 100u);
    EXPECT_TRUE(again->errorCode.empty());
    EXPECT_EQ(again->rowsAffected, 0u);
    EXPECT_EQ(again->duration, tq::Duration{});
    EXPECT_TRUE(again->Tags().empty());
    EXPECT_EQ(again->Action(), "query");

    // An event whose text grew past the limit is freed, not kept.
    again->text.assign(EventPool::kPooledBytes + 1, 'y');
    again.reset();
    EXPECT_EQ(pool.Idle(), 0u);

    kept = pool.Get();
    kept->id = 9;
  }
  EXPECT_EQ(kept->id, 9u);  // the pool is gone, its event lives on
  kept.reset();
}

TEST(ServerTimeTest, FieldsAndRanges) {
  ServerTime utc(Duration{});
  EXPECT_EQ(utc.Parse("2026-07-01 10:11:12"), Utc(2026, 7, 1, 10, 11, 12));
  EXPECT_EQ(utc.Parse("2026-07-01 10:11:12.5"), Utc(2026, 7, 1, 10, 11, 12) + 500ms);
  EXPECT_EQ(utc.Parse("2024-02-29 23:59:59.123456"), Utc(2024, 2, 29, 23, 59, 59) + 123456us);
  for (const char* bad :
       {"2026-02-30 10:00:00", "2026-07-01 24:00:00", "2026-13-01 10:00:00", "2026-07-01 10:60:00",
        "2026-07-01T10:00:00", "2026-07-01 10:00:00.", "2026-07-01 10:00:0x", "26-07-01 10:00:00",
        "2107-01-01 00:00:00", "9999-12-31 23:00:00", "1969-12-31 23:59:59", "2026-07-01 10:00:00.1234567890", ""}) {
    EXPECT_FALSE(utc.Parse(bad)) << bad;
  }
  // A server at UTC-05:00: its hour that a daylight saving change skips
  // elsewhere is an hour like any other.
  ServerTime west(-std::chrono::hours(5));
  EXPECT_EQ(west.Parse("2027-03-14 02:30:00"), Utc(2027, 3, 14, 7, 30, 0));
}

// The offset of a server in another zone is learned from its lines, which
// reach the agent about a second after they ended, and learned again when it
// changes; a line that no zone explains teaches nothing.
TEST(ServerTimeTest, LearnsTheServersOffset) {
  log::testing::LogCapture log(log::INFO);
  FakeClock clock(Utc(2026, 7, 1, 12, 0, 1));
  ServerTime t(std::nullopt, clock);
  EXPECT_EQ(t.Offset(), std::nullopt);
  EXPECT_EQ(t.Parse("2026-07-01 17:30:00.250000"), Utc(2026, 7, 1, 12, 0, 0) + 250ms);
  EXPECT_EQ(t.Offset(), std::chrono::hours(5) + std::chrono::minutes(30));
  EXPECT_NE(log.Find("query log: the server's clock reads UTC+05:30"), "") << log.text();
  clock.Advance(10min);
  EXPECT_EQ(t.Parse("2026-07-01 17:40:01"), Utc(2026, 7, 1, 12, 10, 1));
  // The server's zone steps an hour back (or it moved): learned at once.
  EXPECT_EQ(t.Parse("2026-07-01 16:40:02"), Utc(2026, 7, 1, 12, 10, 2));
  EXPECT_EQ(t.Offset(), std::chrono::hours(4) + std::chrono::minutes(30));
  // Three days off: no zone is that far; the offset stays.
  EXPECT_EQ(t.Parse("2026-07-04 16:40:02"), Utc(2026, 7, 4, 12, 10, 2));
  EXPECT_EQ(t.Offset(), std::chrono::hours(4) + std::chrono::minutes(30));
}

TEST(ServerTimeTest, OffsetsAsOperatorsWriteThem) {
  const std::pair<const char*, std::optional<Duration>> cases[] = {
      {"+05:30", std::chrono::hours(5) + std::chrono::minutes(30)},
      {"-08:00", -std::chrono::hours(8)},
      {"+0545", std::chrono::hours(5) + std::chrono::minutes(45)},
      {"+14", std::chrono::hours(14)},
      {"UTC", Duration{}},
      {"Z", Duration{}},
      {"+15:00", std::nullopt},
      {"05:30", std::nullopt},
      {"+5:30", std::nullopt},
      {"+05:60", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const Result<Duration> got = ParseUtcOffset(text);
    EXPECT_EQ(got.ok() ? std::optional(*got) : std::nullopt, want) << text;
  }
  EXPECT_EQ(ParseUtcOffset("x").error().message(),
            "invalid UTC offset \"x\": want +HH:MM or -HH:MM (for example +05:30), or UTC");
}

// One decodable line of each kind: every field the decoder reads.
struct LineCase {
  bool vttablet;
  std::vector<std::string> args;
};

std::vector<std::string> VtgateArgs() {
  std::vector<std::string> a(19);
  a[0] = "10.0.0.9:40312";
  a[1] = " app_user ";
  a[3] = "'caller'";
  a[5] = "2026-07-01 10:11:12.250000";
  a[6] = "0.0015";
  a[11] = "\"select * from t where id = :vtg1\"";
  a[12] = "map[vtg1:type:INT64 value:\"7\" ]";
  a[14] = "3";
  a[15] = "\"\"";
  return a;
}

std::vector<std::string> VttabletArgs() {
  std::vector<std::string> a(18);
  a[0] = "10.0.0.7:51234:/vt/vtgate";
  a[3] = "'tablet_user'";
  a[5] = "2026-07-01 10:11:12.250000";
  a[6] = "2.000001";
  a[8] = "\"update t set a = :vtg1\"";
  a[9] = "map[vtg1:type:INT64 value:\"1\" ]";
  a[15] = "4294967295";
  a[17] = "\"Code: UNSUPPORTED the thing\"";
  return a;
}

std::shared_ptr<vitessQueryEvent> DecodeArgs(bool vttablet, const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  return vttablet ? decodeExecuteActionVttablet(views) : decodeExecuteActionVtgate(views);
}

TEST(DecodeTest, FieldsOfBothKinds) {
  auto g = DecodeArgs(false, VtgateArgs());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->origin, "10.0.0.9:40312");
  EXPECT_EQ(g->user, "app_user");
  EXPECT_EQ(g->timestamp, Utc(2026, 7, 1, 10, 11, 12) + 250ms);
  EXPECT_EQ(g->duration, 1500000ns);
  EXPECT_EQ(g->text, "select * from t where id = \"7\"");
  EXPECT_EQ(g->digest, "select * from t where id=?");
  EXPECT_EQ(g->id, digest::QueryID("select * from t where id=?"));
  EXPECT_EQ(g->verb, "select");
  EXPECT_EQ(g->rowsAffected, 3u);
  EXPECT_EQ(g->errorCode, "");
  EXPECT_FALSE(g->DigestIsTruncated());
  EXPECT_EQ(g->Action(), "query");
  EXPECT_FALSE(g->SlowQueryFlag());

  auto t = DecodeArgs(true, VttabletArgs());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origin, "10.0.0.7:51234");
  EXPECT_EQ(t->user, "tablet_user");
  EXPECT_EQ(t->duration, 2000001000ns);
  EXPECT_TRUE(t->SlowQueryFlag());
  EXPECT_EQ(t->text, "update t set a = \"1\"");
  EXPECT_EQ(t->rowsAffected, 4294967295u);
  EXPECT_EQ(t->errorCode, "VT_UNSUPPORTED");
}

// The same statements as Vitess 10 to 22 log them, in text and as JSON
// (testdata/querylog_releases.txt says where each shape comes from): every
// line decodes, to the same user, digest and rows whatever its layout; a
// size in place of a value leaves the sample without text; nothing is
// misread and nothing is logged.
TEST(DecodeTest, LinesOfVitess10To22) {
  std::ifstream f(std::string(std::getenv("TQ_TESTDATA")) + "/querylog_releases.txt");
  ASSERT_TRUE(f);
  LogCapture logs(log::WARN);
  Dispatcher vtgate(false), vttablet(true);
  std::set<std::string> kinds;
  int lines = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++lines;
    std::istringstream head(line);
    std::string kind, release;
    head >> kind >> release;
    const std::string text = line.substr(kind.size() + release.size() + 2);
    const std::string what = kind + " " + release + (text[0] == '{' ? " json" : " text");
    kinds.insert(what);
    const std::shared_ptr<vitessQueryEvent> e = (kind == "vttablet" ? vttablet : vtgate).Decode(text);
    ASSERT_TRUE(e) << what << ": " << text;
    EXPECT_EQ(e->user, "app") << what;
    EXPECT_GT(e->duration, 0ns) << what;
    if (e->verb == "select") {
      EXPECT_EQ(e->digest, "select id, email from customer where id=?") << what;
      EXPECT_TRUE(e->text == "select id, email from customer where id = \"42\"" ||
                  e->text == "select id, email from customer where id = 42")
          << what << ": " << e->text;
      EXPECT_EQ(e->rowsAffected, 0u) << what;
      EXPECT_EQ(e->errorCode, "") << what;
      continue;
    }
    EXPECT_EQ(e->digest, "update customer set email=? where id=?") << what;
    const bool failed = text.find("Lock wait timeout") != std::string::npos;
    EXPECT_EQ(e->errorCode, failed ? "VT_UNKNOWN" : "") << what;
    EXPECT_EQ(e->rowsAffected, failed ? 0u : 1u) << what;
    if (text.find(" bytes") != std::string::npos) {
      EXPECT_EQ(e->text, "") << what;
      EXPECT_TRUE(e->DigestIsTruncated()) << what;
      EXPECT_EQ(e->TextEmptyReason(), kRedactedValues) << what;
    } else {
      EXPECT_TRUE(e->text == "update customer set email = \"b@example.com\" where id = \"42\"" ||
                  e->text == "update customer set email = \"b@example.com\" where id = 42")
          << what << ": " << e->text;
      EXPECT_EQ(e->TextEmptyReason(), "") << what;
    }
    EXPECT_TRUE(e->origin.starts_with("10.0.0.")) << what << ": " << e->origin;
  }
  EXPECT_EQ(lines, 22);
  EXPECT_EQ(kinds.size(), 15u);  // five text releases of each kind, two or three JSON ones of each
  EXPECT_EQ(vtgate.UnknownLayout() + vttablet.UnknownLayout(), 0);
  EXPECT_EQ(logs.text(), "");

  // A layout of no known release is counted, with one WARN a minute.
  const std::string v22 =
      "Execute\t10.0.0.5:51234:/q(gRPC)\tgRPC\t'app'\t'app'\t2025-05-06 10:21:07.123456\t"
      "2025-05-06 10:21:07.125901\t0.002445\tSelect\t\"select 1\"\t{}\t1\t\"select 1\"\tmysql\t"
      "0.001802\t0.000011\t0\t0\t15\t\"\"\t\n";
  EXPECT_TRUE(vttablet.Decode(v22));
  EXPECT_FALSE(vttablet.Decode("Execute\tnew\t" + v22.substr(8)));  // one field more
  EXPECT_FALSE(vttablet.Decode("Execute\tnew\t" + v22.substr(8)));
  EXPECT_FALSE(vttablet.Decode("{\"not\": \"a line\"}"));
  EXPECT_EQ(vttablet.UnknownLayout(), 3);
  EXPECT_EQ(logs.Grep("no known Vitess release").size(), 1u) << logs.text();
}

TEST(DecodeTest, FieldRules) {
  const struct {
    bool vttablet;
    size_t arg;
    const char* value;
    const char* field;  // what to look at
    const char* want;   // "" for a dropped line
  } cases[] = {
      {false, 1, "  ", "user", "caller"},    // no user: argument 3 without its quotes
      {false, 3, "''", "user", "app_user"},  // argument 1 first
      {true, 3, "''", "user", "blank_user"},
      {true, 0, "10.0.0.7", "origin", "10.0.0.7"},  // no ":/": whole
      {false, 15, "\"boom\"", "error", "VT_UNKNOWN"},
      {false, 15, "\"Unsupported: x\"", "error", "VT_UNSUPPORTED"},
      {false, 6, "0", "duration", "0"},
      {false, 14, "4294967296", "rows", ""},  // 2^32: dropped
      {false, 14, " 3", "rows", ""},
      {false, 14, "-1", "rows", ""},
      {false, 6, "nan", "duration", ""},
      {false, 6, "inf", "duration", ""},
      {false, 6, "-0.5", "duration", ""},
      {false, 6, "1e12", "duration", ""},  // beyond 2^63 ns
      {false, 5, "2026-02-30 10:00:00", "ts", ""},
      {false, 11, "\"\"", "text", ""},  // an empty statement still has a digest
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.vttablet ? VttabletArgs() : VtgateArgs();
    args[c.arg] = c.value;
    auto e = DecodeArgs(c.vttablet, args);
    const std::string f = c.field;
    SCOPED_TRACE(f + " <- " + c.value);
    if (std::string(c.want).empty() && f != "text") {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    const std::string got = f == "user"     ? e->user
                            : f == "origin" ? e->origin
                            : f == "error"  ? e->errorCode
                            : f == "text"   ? e->text
                                            : std::to_string(e->duration.count());
    EXPECT_EQ(got, c.want);
  }
}

std::string Line(const std::string& method, const std::vector<std::string>& args) {
  std::string line = method;
  for (const std::string& a : args) line += "\t" + a;
  return line + "\t\n";
}

TEST(DispatcherTest, MethodsAndTheirLogLines) {
  LogCapture log(log::DEBUG);
  FakeClock clock(FromUnix(1700000000));
  Dispatcher gate(false, clock), tablet(true, clock);
  EXPECT_FALSE(gate.Decode(Line("Begin", VtgateArgs())));
  EXPECT_EQ(log.text(), "") << "known methods are ignored without a word";
  EXPECT_TRUE(gate.Decode(Line("Execute", VtgateArgs())));
  EXPECT_TRUE(gate.Decode(Line("StreamExecute", VtgateArgs())));  // a statement of an OLAP session
  EXPECT_TRUE(tablet.Decode(Line("StreamExecute", VttabletArgs())));
  // The error is the last argument, before the line end: no stray line feed.
  std::vector<std::string> last = VttabletArgs();
  last[17] = "\"\"";
  std::string line = "Execute";
  for (const std::string& a : last) line += "\t" + a;
  EXPECT_EQ(tablet.Decode(line + "\r\n")->errorCode, "");

  EXPECT_FALSE(gate.Decode(Line("Frobnicate", VtgateArgs())));
  EXPECT_NE(log.Find("ignoring unknown action \"Frobnicate\", 20 args: []string{"), "") << log.text();
  std::vector<std::string> fifteen = VtgateArgs();
  fifteen.resize(14);  // 14 arguments and the empty one after the last tab
  EXPECT_FALSE(gate.Decode(Line("Execute", fifteen)));
  EXPECT_NE(log.Find("decodeExecuteActionVtgate: 15 < 16 args : []string{"), "") << log.text();
  EXPECT_NE(log.Find("unable to decode action \"Execute\", 15 args: []string{"), "") << log.text();

  // Within a minute the same report is counted, not written; then it comes
  // with the count. Long arguments are cut.
  log.Clear();
  std::vector<std::string> big = VtgateArgs();
  big[12] = std::string(5000, 'b');
  EXPECT_FALSE(gate.Decode(Line("Frobnicate", big)));
  EXPECT_FALSE(gate.Decode(Line("Frobnicate", big)));
  EXPECT_EQ(log.text(), "");
  clock.Advance(61s);
  EXPECT_FALSE(gate.Decode(Line("Frobnicate", big)));
  EXPECT_NE(log.Find("(2 more since the last report)"), "") << log.text();
  EXPECT_NE(log.Find(std::string(200, 'b') + "...\""), "");
  EXPECT_EQ(log.Find(std::string(201, 'b')), "");
}

// A query-log endpoint whose streams the test scripts.
class QuerylogServer {
 public:
  // Each stream sends `lines` and then waits for the test's release.
  explicit QuerylogServer(std::vector<std::string> lines, bool end = false) : lines_(std::move(lines)), end_(end) {
    server_.Get("/debug/health", [this](const httplib::Request&, httplib::Response& res) {
      res.status = healthy_ ? 200 : 500;
      res.set_content(healthy_ ? "ok" : "down", "text/plain");
    });
    server_.Get("/debug/querylog", [this](const httplib::Request&, httplib::Response& res) {
      ++streams_;
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        for (const std::string& l : lines_) sink.write(l.data(), l.size());
        if (!end_) release_->Recv();
        sink.done();
        return true;
      });
    });
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    EXPECT_TRUE(tq::testing::Eventually([this] { return server_.is_running(); }));
  }
  ~QuerylogServer() {
    release_->Close();
    server_.stop();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int streams() const { return streams_.load(); }
  std::atomic<bool> healthy_{true};

 private:
  std::vector<std::string> lines_;
  bool end_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> streams_{0};
  std::shared_ptr<Signal> release_ = MakeSignal();
};

// The lines a reader hands on, for the test's task.
struct QueueSink : LineSink {
  bool Line(std::string_view line) override { return lines.Send(std::string(line)); }
  Chan<std::string> lines{1 << 10};
};

struct Reader {
  explicit Reader(const std::string& addr, Duration limit) : client(*NewVitessDB(addr)) {
    task = std::thread([this, limit] {
      ReaderOptions o;
      o.streamLimit = limit;
      result = fetchQuerylogLines(*client, sink, o);
      sink.lines.Close();
    });
  }
  ~Reader() {
    client->Close();
    task.join();
  }
  // The lines received so far, after waiting until `n` arrived.
  std::vector<std::string> Take(size_t n) {
    while (got.size() < n) {
      std::string l;
      if (sink.lines.RecvUntil(&l, After(20s)) != ChanStatus::kOk) break;
      got.push_back(std::move(l));
    }
    return got;
  }
  std::shared_ptr<vitessDB> client;
  QueueSink sink;
  std::vector<std::string> got;
  Error result;
  std::thread task;
};

TEST(FetchQuerylogLinesTest, ReopensAfterEachCutWhileLinesCome) {
  QuerylogServer server({"Begin\t1\n"});
  Reader r(server.Addr(), 200ms);
  EXPECT_EQ(r.Take(4).size(), 4u) << "a line per stream keeps the reader going";
  EXPECT_GE(server.streams(), 4);
  r.client->Close();  // the closer task at shutdown: not a time-out
  r.task.join();
  r.task = std::thread([] {});
  EXPECT_FALSE(r.result.Is(ErrorCode::kTimeout)) << r.result.message();
  EXPECT_TRUE(r.result) << "never returns without an error";
}

// A server that writes no line (a quiet replica at night) is no failure: its
// cut streams are reopened while it answers its health check, and given up
// once it does not.
TEST(FetchQuerylogLinesTest, AQuietServerIsReadOnWhileItIsHealthy) {
  LogCapture log(log::DEBUG);
  QuerylogServer server({});
  Reader r(server.Addr(), 100ms);
  ASSERT_TRUE(tq::testing::Eventually([&] { return server.streams() >= 5; }));
  EXPECT_NE(log.Find("[DEBUG] pid[").find("fetchQuerylogLines: the stream reached its time limit after 0 bytes; "
                                          "reopening"),
            std::string::npos)
      << log.text();
  server.healthy_ = false;
  r.Take(1);  // until the reader gives up and the queue closes
  EXPECT_NE(r.result.message().find("500"), std::string::npos) << r.result.message();
}

TEST(FetchQuerylogLinesTest, OverlongLinesAreSkippedAndTheStreamGoesOn) {
  LogCapture log(log::INFO);
  QuerylogServer server({"Begin\tfirst\n", std::string(kMaxLineBytes + 10, 'x') + "\n", "Begin\tafter\n"}, true);
  Reader r(server.Addr(), 10s);
  EXPECT_EQ(r.Take(2), (std::vector<std::string>{"Begin\tfirst\n", "Begin\tafter\n"}));
  r.Take(3);  // the server ends the stream: the reader returns that
  EXPECT_TRUE(r.result);
  EXPECT_FALSE(r.result.Is(ErrorCode::kTimeout));
  EXPECT_NE(log.Find("fetchQuerylogLines: skipped 1 lines longer than 1048576 bytes"), "") << log.text();
}

// Pieces of a stream cut anywhere: each whole line reaches the sink once, in
// order, and a line past the limit is skipped however the pieces cut it.
TEST(LineSplitterTest, PiecesCutAnywhere) {
  struct Sink : LineSink {
    bool Line(std::string_view l) override {
      lines.emplace_back(l);
      return true;
    }
    std::vector<std::string> lines;
  };
  const std::string big(kMaxLineBytes - 1, 'b');  // with its line feed: exactly the limit
  const std::string huge(kMaxLineBytes, 'h');     // one byte over
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
    int64_t skipped;
  };
  const Case cases[] = {
      {{"a\nb\n"}, {"a\n", "b\n"}, 0},
      {{"a", "b\nc", "\n", ""}, {"ab\n", "c\n"}, 0},
      {{"a\nrest without end"}, {"a\n"}, 0},
      {{big.substr(0, 10), big.substr(10) + "\nx\n"}, {big + "\n", "x\n"}, 0},
      {{huge + "\nx\n"}, {"x\n"}, 1},
      {{huge.substr(0, 7), huge.substr(7), "tail\n", "x\n"}, {"x\n"}, 1},
      {{"y\n" + huge.substr(0, 5), huge.substr(5) + "\n"}, {"y\n"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.size());
    LineSplitter splitter;
    Sink sink;
    for (const std::string& p : c.pieces) ASSERT_TRUE(splitter.Feed(p, sink));
    // Compared as sizes first: a failure need not print megabytes.
    std::vector<size_t> got, want;
    for (const std::string& l : sink.lines) got.push_back(l.size());
    for (const std::string& l : c.lines) want.push_back(l.size());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(sink.lines == c.lines);
    EXPECT_EQ(splitter.TakeSkipped(), c.skipped);
    EXPECT_EQ(splitter.TakeSkipped(), 0);
  }
}

// After a short read the reader gathers about kBusyReadBytes at the rate
// seen, within its bounds.
TEST(FetchQuerylogLinesTest, GatheringFollowsTheRate) {
  EXPECT_EQ(GatherFor(0), kMaxGather);
  EXPECT_EQ(GatherFor(1000), kMaxGather);
  EXPECT_EQ(GatherFor(static_cast<double>(kBusyReadBytes) * 100), std::chrono::milliseconds(10));
  EXPECT_EQ(GatherFor(1e12), kMinGather);
}

// A sink with a time of its own is flushed when it falls due, also while no
// line comes.
TEST(FetchQuerylogLinesTest, ASinkIsFlushedWhenDueWithoutLines) {
  struct DueSink : LineSink {
    bool Line(std::string_view) override { return true; }
    bool Flush() override {
      if (SteadyClock::now() >= due) flushed->Close();
      return true;
    }
    std::optional<SteadyTime> Due() const override { return due; }
    SteadyTime due = SteadyClock::now() + 200ms;
    std::shared_ptr<Signal> flushed = MakeSignal();
  };
  QuerylogServer server({});
  std::shared_ptr<vitessDB> client = *NewVitessDB(server.Addr());
  DueSink sink;
  std::thread task([&] { (void)fetchQuerylogLines(*client, sink); });
  Unit unit;
  EXPECT_EQ(sink.flushed->RecvUntil(&unit, After(20s)), ChanStatus::kClosed);
  client->Close();
  task.join();
}

}  // namespace
}  // namespace tq::vitess
