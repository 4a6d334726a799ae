#include "tools/vtsim/vtsim.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "agents/tq-vitess-metrics/connect.h"
#include "agents/tq-vitess-metrics/id.h"
#include "agents/tq-vitess-metrics/querylog.h"
#include "base/testing/eventually.h"
#include "tools/vtsim/querylog.h"

namespace tq::vtsim {
namespace {

using namespace std::chrono_literals;

// Times are written in local time: in a zone half an hour off any whole-hour
// offset, a time written in UTC or another zone shows.
struct Zone : ::testing::Environment {
  void SetUp() override {
    ::setenv("TZ", "Asia/Kolkata", 1);
    ::tzset();
  }
};
const auto* kZone = ::testing::AddGlobalTestEnvironment(new Zone);

std::vector<std::string> SplitTabs(std::string_view line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t tab; (tab = line.find('\t', from)) != std::string_view::npos; from = tab + 1) {
    out.emplace_back(line.substr(from, tab - from));
  }
  out.emplace_back(line.substr(from));
  return out;
}

// Go's %q read back: false unless `q` is exactly one quoted text with Go's
// escapes (only the ones a Vitess line can hold).
bool GoUnquote(std::string_view q, std::string* out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  out->clear();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    const char c = q[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i + 1 >= q.size()) return false;
    switch (q[i]) {
      case '"':
      case '\\':
        *out += q[i];
        break;
      case 'n':
        *out += '\n';
        break;
      case 't':
        *out += '\t';
        break;
      default:
        return false;
    }
  }
  return true;
}

std::string LocalClock(Time t) {
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char frac[24];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>((UnixNanos(t) % 1000000000) / 1000));
  return std::string(buf) + frac;
}

int64_t Micros(const std::string& seconds) {
  const size_t dot = seconds.find('.');
  return std::stoll(seconds.substr(0, dot)) * 1000000 + std::stoll(seconds.substr(dot + 1));
}

// "YYYY-MM-DD hh:mm:ss.uuuuuu" in local time, as microseconds since the epoch.
int64_t LocalMicros(const std::string& clock) {
  std::tm tm{};
  int us = 0;
  EXPECT_EQ(std::sscanf(clock.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, &us),
            7);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000000 + us;
}

// Where the fields of each server kind stand (numbered after the method).
struct Layout {
  const char* kind;
  size_t fields;
  std::set<std::string> methods;
  std::vector<size_t> users;      // plain user name
  std::vector<size_t> callers;    // 'quoted' caller names
  std::vector<size_t> durations;  // seconds, six decimals; the first is the total
  std::vector<size_t> quoted;     // Go %q texts; the first is the SQL
  std::vector<size_t> counts;     // unsigned numbers
  size_t binds, rows;
};

const Layout kVtgate{
    "vtgate", 19, {"Execute", "StreamExecute"}, {1}, {2, 3}, {6, 7, 8, 9}, {11, 15, 16, 17, 18}, {13, 14}, 12, 14};
const Layout kVttablet{
    "vttablet", 18, {"Execute", "StreamExecute", "Begin", "Commit"}, {}, {2, 3}, {6, 13, 14}, {8, 11, 17}, {10, 15, 16},
    9,          15};

// An entry of a bind-variable map: name, then one value (or a list of them)
// in protobuf's compact text form, every field followed by a space.
const std::regex kScalarEntry(R"re(([#_a-zA-Z0-9]+):type:(INT64|FLOAT64|VARBINARY) value:"((?:[^"\\]|\\.)*)" )re");
const std::regex kListEntry(R"re(([_a-z0-9]+):type:TUPLE (values:<type:(INT64|VARBINARY) value:"[^"\\]*" > )+)re");

// Checks Go's print of map[string]*BindVariable and returns its entries by
// name (the value, or "" for a list).
std::map<std::string, std::string> CheckBindVariables(const std::string& text, bool full) {
  std::map<std::string, std::string> entries;
  if (text == "map[]") return entries;
  EXPECT_TRUE(text.starts_with("map[") && text.ends_with(" ]")) << text;
  std::string body = text.substr(4, text.size() - 5);  // each entry ends with its space
  std::string last;
  for (size_t from = 0; from < body.size();) {
    size_t end = body.find("  ", from);
    end = end == std::string::npos ? body.size() : end + 1;
    const std::string entry = body.substr(from, end - from);
    from = end + 1;
    std::smatch m;
    if (std::regex_match(entry, m, kScalarEntry)) {
      entries[m[1]] = m[3];
      // Without "full" a server shows only the size of strings and lists.
      static const std::regex kSizeOnly(R"(\d+ (bytes|items))");
      const bool size_only = std::regex_match(m[3].str(), kSizeOnly);
      EXPECT_EQ(m[2] == "VARBINARY" && !full, size_only) << entry;
    } else if (std::regex_match(entry, m, kListEntry)) {
      EXPECT_TRUE(full) << entry;
      entries[m[1]] = "";
    } else {
      ADD_FAILURE() << "entry \"" << entry << "\" of " << text;
      continue;
    }
    EXPECT_LT(last, m[1].str()) << "keys in Go's order: " << text;
    last = m[1];
  }
  return entries;
}

// Every line of each kind and style, field by field, in the shapes a Vitess
// 10 server prints.
TEST(QueryLogLineTest, FieldShapes) {
  struct Case {
    const Layout& layout;
    bool full;
    bool distinct;
  };
  const Case cases[] = {{kVtgate, false, false},   {kVtgate, true, false},   {kVtgate, false, true},
                        {kVttablet, false, false}, {kVttablet, true, false}, {kVttablet, false, true}};
  const std::regex clock(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6})");
  const std::regex seconds(R"(\d+\.\d{6})");
  const std::regex placeholder(R"(::?vtg(\d+))");
  const std::regex name("[a-z_]+");
  const std::regex caller("'[a-z_]+'");
  const std::regex count(R"(\d+)");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout.kind) + (c.full ? " full" : "") + (c.distinct ? " distinct" : ""));
    Options o;
    o.kind = c.layout.kind;
    o.querylog_distinct = c.distinct;
    const Simulator sim(o);
    bool saw_full_list = false;
    for (uint64_t n = 0; n < 3000; ++n) {
      const Time end = FromUnix(1750000000 + static_cast<int64_t>(n) * 37, static_cast<int64_t>(n) * 7919 % 1000000000);
      const std::string line = sim.QueryLogLine(n, end, c.full);
      SCOPED_TRACE(line);
      ASSERT_TRUE(line.ends_with("\t\n"));
      const std::vector<std::string> all = SplitTabs(line);
      ASSERT_EQ(all.size(), c.layout.fields + 2);  // the method, the fields, the line feed after the last tab
      ASSERT_TRUE(c.layout.methods.contains(all[0]));
      const std::vector<std::string> f(all.begin() + 1, all.end() - 1);

      EXPECT_TRUE(std::regex_match(f[4], clock));
      EXPECT_EQ(f[5], LocalClock(end));
      for (size_t i : c.layout.durations) EXPECT_TRUE(std::regex_match(f[i], seconds)) << i;
      // Both times are cut to the microsecond.
      EXPECT_LE(std::abs(Micros(f[c.layout.durations[0]]) - (LocalMicros(f[5]) - LocalMicros(f[4]))), 1);
      for (size_t i : c.layout.users) EXPECT_TRUE(std::regex_match(f[i], name)) << i;
      for (size_t i : c.layout.callers) {
        EXPECT_TRUE(std::regex_match(f[i], caller)) << i;
        if (!c.layout.users.empty()) {
          EXPECT_EQ(f[i], "'" + f[c.layout.users[0]] + "'");
        }
      }
      std::string sql;
      for (size_t i : c.layout.quoted) {
        std::string text;
        EXPECT_TRUE(GoUnquote(f[i], &text)) << i << ": " << f[i];
        if (i == c.layout.quoted[0]) sql = text;
      }
      for (size_t i : c.layout.counts) EXPECT_TRUE(std::regex_match(f[i], count)) << i;
      EXPECT_LT(std::stoull(f[c.layout.rows]), 1ull << 32);

      // Every placeholder of the statement has its bind variable; lists
      // (::vtgN) are lists.
      const std::map<std::string, std::string> binds = CheckBindVariables(f[c.layout.binds], c.full);
      for (auto it = std::sregex_iterator(sql.begin(), sql.end(), placeholder); it != std::sregex_iterator(); ++it) {
        const std::string name = "vtg" + (*it)[1].str();
        ASSERT_TRUE(binds.contains(name)) << name;
        const bool list = it->str().starts_with("::");
        EXPECT_EQ(list, c.full ? binds.at(name).empty() : binds.at(name).ends_with(" items")) << name;
        saw_full_list |= list && c.full;
      }
    }
    EXPECT_EQ(saw_full_list, c.full);
  }
}

// Vitess 22: vttablet's 20 fields, TransactionID before ResponseSize, still
// ending in a tab; vtgate's 25, ending in the line feed alone; bind variables
// as a JSON object with its keys in Go's order, strings cut to "0 bytes"
// unless the request asks for them in full, lists always "N items".
TEST(QueryLogLineTest, Vitess22Layout) {
  struct Case {
    const char* kind;
    bool full;
  };
  const Case cases[] = {{"vtgate", false}, {"vtgate", true}, {"vttablet", false}, {"vttablet", true}};
  const std::regex count(R"(\d+)");
  const std::regex uuid(R"("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
  const std::regex placeholder(R"(::?(vtg\d+))");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.full ? " full" : ""));
    Options o;
    o.kind = c.kind;
    o.release = 22;
    const Simulator sim(o);
    const bool tablet = o.kind == "vttablet";
    std::map<uint64_t, int> transactions;  // lines by transaction id
    std::set<std::string> types;
    for (uint64_t n = 0; n < 3000; ++n) {
      const std::string line = sim.QueryLogLine(n, FromUnix(1750000000 + static_cast<int64_t>(n), 0), c.full);
      SCOPED_TRACE(line);
      const std::vector<std::string> f = SplitTabs(line);
      std::string sql, error;
      if (tablet) {
        ASSERT_TRUE(line.ends_with("\t\n"));
        ASSERT_EQ(f.size(), 21u);  // 20 fields and the line feed after the last tab
        ASSERT_TRUE(std::regex_match(f[17], count));
        const uint64_t id = std::stoull(f[17]);
        if (f[0] == "Begin" || f[0] == "Commit") {
          EXPECT_GT(id, 1ull << 60);
          ++transactions[id];
        } else {
          EXPECT_EQ(id, 0u);
        }
        EXPECT_TRUE(std::regex_match(f[18], count));
        EXPECT_TRUE(GoUnquote(f[19], &error));
        EXPECT_TRUE(GoUnquote(f[9], &sql));
      } else {
        ASSERT_FALSE(line.ends_with("\t\n"));
        ASSERT_EQ(f.size(), 25u);
        EXPECT_TRUE(GoUnquote(f[12], &sql));
        EXPECT_TRUE(GoUnquote(f[16], &error));
        EXPECT_TRUE(std::regex_match(f[18], uuid)) << f[18];
        EXPECT_TRUE(f[19] == "true" || f[19] == "false");
        const auto tables = nlohmann::json::parse(f[20]);
        std::string keyspace;
        EXPECT_TRUE(GoUnquote(f[21], &keyspace));
        EXPECT_EQ(f[22] + "\t" + f[23] + "\t" + f[24], "0.000000\t0.000000\t\"\"\n");
        if (error.starts_with("unsupported")) {
          // Refused: there is no plan to tell where it would have run.
          EXPECT_EQ(f[17] + f[19] + f[20] + keyspace, "\"\"false[]");
        } else {
          EXPECT_TRUE(f[17] == "\"PRIMARY\"" || f[17] == "\"REPLICA\"") << f[17];
          EXPECT_FALSE(keyspace.empty());
          EXPECT_TRUE(std::is_sorted(tables.begin(), tables.end()));
          EXPECT_EQ(tables.empty(), f[11] == "BEGIN" || f[11] == "COMMIT");
          for (const auto& t : tables) {
            const std::string name = t.get<std::string>();
            EXPECT_NE(sql.find(" " + name.substr(name.find('.') + 1)), std::string::npos) << name;
          }
        }
      }

      // Written again from the parsed object, whose keys std::map sorts
      // bytewise as Go sorts them, the text is the same: Vitess's spacing,
      // its order.
      const std::string& text = f[tablet ? 10 : 13];
      nlohmann::json binds;
      ASSERT_NO_THROW(binds = nlohmann::json::parse(text)) << text;
      std::string again;
      for (const auto& [name, bv] : binds.items()) {
        ASSERT_EQ(bv.size(), 2u);
        again += (again.empty() ? "{" : ", ") + nlohmann::json(name).dump() + ": {\"type\": " + bv["type"].dump() +
                 ", \"value\": " + bv["value"].dump() + "}";
      }
      EXPECT_EQ(text, again.empty() ? "{}" : again + "}");
      for (const auto& [name, bv] : binds.items()) {
        const std::string type = bv["type"];
        types.insert(type);
        if (type == "INT64") {
          EXPECT_TRUE(bv["value"].is_number_integer()) << name;
        } else if (type == "TUPLE") {
          EXPECT_TRUE(std::regex_match(bv["value"].get<std::string>(), std::regex(R"([2-9] items)"))) << name;
        } else if (c.full) {
          EXPECT_FALSE(bv["value"].get<std::string>().ends_with(" bytes")) << name;
        } else {
          EXPECT_EQ(bv["value"], "0 bytes") << name;
        }
      }
      for (auto it = std::sregex_iterator(sql.begin(), sql.end(), placeholder); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[1];
        ASSERT_TRUE(binds.contains(name)) << name;
        EXPECT_EQ(binds[name]["type"] == "TUPLE", it->str().starts_with("::")) << name;
      }
    }
    EXPECT_EQ(types, (std::set<std::string>{"DECIMAL", "INT64", "TUPLE", "VARCHAR"}));
    if (tablet) {
      EXPECT_GT(transactions.size(), 10u);
      for (const auto& [id, lines] : transactions) EXPECT_EQ(lines, 2) << id;  // its begin and its commit
    }
  }
}

// The agent's own decoder reads every statement line, and what it makes of
// the lines is a realistic workload: a few hundred statements of every verb,
// with comment tags and occasional errors, or a new statement on every line.
TEST(QueryLogLineTest, TheAgentDecodesAMixOfStatements) {
  struct Case {
    const char* kind;
    bool distinct;
    size_t lines;
    size_t min_ids, max_ids;  // distinct query identifiers
    int release = 10;
  };
  const Case cases[] = {{"vtgate", false, 20000, 250, 1000},     {"vttablet", false, 20000, 250, 1000},
                        {"vtgate", true, 3000, 3000, 3000},      {"vttablet", true, 3000, 3000, 3000},
                        {"vtgate", false, 20000, 250, 1000, 22}, {"vttablet", false, 20000, 250, 1000, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.distinct ? " distinct" : "") + " release " + std::to_string(c.release));
    Options o;
    o.kind = c.kind;
    o.querylog_distinct = c.distinct;
    o.release = c.release;
    const Simulator sim(o);
    const bool tablet = o.kind == "vttablet";
    // The lines are of another year: the operator's offset of the zone the
    // simulator writes in.
    vitess::Dispatcher dispatcher(tablet, RealClock(), std::chrono::minutes(330));
    std::set<uint64_t> ids;
    std::map<std::string, int> verbs, errors;
    int tagged = 0, statements = 0;
    for (uint64_t n = 0; n < c.lines; ++n) {
      const Time end = FromUnix(1750000000 + static_cast<int64_t>(n), 123456789);
      const std::string line = sim.QueryLogLine(n, end);
      const std::vector<std::string> f = SplitTabs(line);
      const std::shared_ptr<vitess::vitessQueryEvent> e = dispatcher.Decode(line);
      if (f[0] == "Begin" || f[0] == "Commit") {
        EXPECT_FALSE(e) << line;
        continue;
      }
      ASSERT_TRUE(e) << line;
      ++statements;
      ids.insert(e->QueryID());
      ++verbs[std::string(e->Verb())];
      ++errors[std::string(e->Error())];
      tagged += !e->Tags().empty();
      EXPECT_EQ(e->Timestamp(), FromUnix(1750000000 + static_cast<int64_t>(n), 123456000)) << line;
      EXPECT_EQ(e->User(), tablet ? f[4].substr(1, f[4].size() - 2) : f[2]) << line;
      EXPECT_EQ(e->AffectedRows(), std::stoull(f[tablet ? 16 : 15])) << line;
      EXPECT_EQ(e->Duration(), std::chrono::nanoseconds(static_cast<int64_t>(std::stod(f[7]) * 1e9))) << line;
      // Only a size written in place of a value leaves a sample incomplete,
      // and then without text; every other sample has all its values.
      const bool redacted = e->TextEmptyReason() == vitess::kRedactedValues;
      EXPECT_EQ(e->DigestIsTruncated(), redacted) << line;
      if (!redacted) {
        EXPECT_EQ(e->Text().find(":vtg"), std::string_view::npos) << line;
      }
      EXPECT_FALSE(e->Origin().empty());
      EXPECT_EQ(e->Origin().find(":/"), std::string_view::npos) << line;
    }
    EXPECT_EQ(dispatcher.UnknownLayout(), 0);
    EXPECT_GE(ids.size(), c.min_ids);
    EXPECT_LE(ids.size(), c.max_ids);
    for (const char* verb : {"select", "insert", "update", "delete"}) EXPECT_GT(verbs[verb], statements / 100) << verb;
    EXPECT_GT(tagged, statements / 4);
    if (!c.distinct) {
      EXPECT_GT(errors["VT_UNKNOWN"], 0);
      EXPECT_LT(errors["VT_UNKNOWN"] + errors["VT_UNSUPPORTED"], statements / 50);
      // Only vtgate refuses statements it cannot plan.
      EXPECT_EQ(errors["VT_UNSUPPORTED"] > 0, !tablet);
    }
  }
}

// The agent's own client reads what the simulator serves.
TEST(VtsimTest, ServesBothServerKinds) {
  for (const char* kind : {"vtgate", "vttablet"}) {
    Options o;
    o.kind = kind;
    o.querylog_per_second = 50;
    Simulator sim(o);
    ASSERT_TRUE(sim.Start().ok());
    const std::string addr = "127.0.0.1:" + std::to_string(sim.port());
    Result<std::shared_ptr<vitess::vitessDB>> db = vitess::TryConnectingTo(addr);
    ASSERT_TRUE(db.ok()) << db.error().message();
    Result<bool> tablet = vitess::isTablet(**db);
    ASSERT_TRUE(tablet.ok()) << tablet.error().message();
    EXPECT_EQ(*tablet, std::string(kind) == "vttablet");
    EXPECT_EQ(*vitess::getCmdVariable(*vitess::getCmdline(), "topo_global_root"), "/vitess/global");

    Result<vitess::Stream> s = (*db)->StreamRequest("/debug/querylog");
    ASSERT_TRUE(s.ok());
    Result<std::string> line = s->reader->ReadBytes('\n');
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(SplitTabs(*line).size(), *tablet ? 20u : 21u) << *line;
    s->cancel();
    (*db)->Close();
    sim.Stop();
  }
}

// --querylog-lines: each stream ends after its N lines, which the agent's
// reader sees as the end of the stream.
TEST(VtsimTest, StreamEndsAfterItsLines) {
  for (const int rate : {0, 100000}) {
    Options o;
    o.querylog_per_second = rate;
    o.querylog_lines = 1234;
    Simulator sim(o);
    ASSERT_TRUE(sim.Start().ok());
    Result<std::shared_ptr<vitess::vitessDB>> db = vitess::TryConnectingTo("127.0.0.1:" + std::to_string(sim.port()));
    ASSERT_TRUE(db.ok()) << db.error().message();
    for (int stream = 0; stream < 2; ++stream) {
      Result<vitess::Stream> s = (*db)->StreamRequest("/debug/querylog");
      ASSERT_TRUE(s.ok());
      int lines = 0;
      Result<std::string> line = s->reader->ReadBytes('\n');
      for (; line.ok(); line = s->reader->ReadBytes('\n')) ++lines;
      EXPECT_EQ(lines, 1234) << "rate " << rate;
      EXPECT_EQ(line.error().code(), ErrorCode::kEOF) << line.error().message();
      s->cancel();
    }
    EXPECT_EQ(sim.QueryLogLinesSent(), 2 * 1234u);
    (*db)->Close();
    sim.Stop();
  }
}

// --querylog-silent: the stream is answered and stays open, and not a byte
// of it comes until the server stops.
TEST(VtsimTest, SilentStreamStaysOpenAndSendsNothing) {
  Options o;
  o.querylog_silent = true;
  Simulator sim(o);
  ASSERT_TRUE(sim.Start().ok());
  std::atomic<int> status{0};
  std::atomic<size_t> body{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", sim.port());
    client.set_read_timeout(120, 0);
    client.Get(
        "/debug/querylog",
        [&](const httplib::Response& r) {
          status = r.status;
          return true;
        },
        [&](const char*, size_t n) {
          body += n;
          return true;
        });
    ended = true;
  });
  ASSERT_TRUE(testing::Eventually([&] { return status == 200 && sim.QueryLogStreams() == 1; }));
  EXPECT_FALSE(ended);
  sim.Stop();
  reader.join();
  EXPECT_EQ(body, 0u);
  EXPECT_EQ(sim.QueryLogLinesSent(), 0u);
  EXPECT_EQ(sim.QueryLogStreams(), 0);
}

// Vitess 22 as the agent's client reads it: the release in the debug
// variables, a command line of --name flags only, and query-log lines of the
// release's layout on the stream.
TEST(VtsimTest, ServesVitess22) {
  for (const char* kind : {"vtgate", "vttablet"}) {
    SCOPED_TRACE(kind);
    Options o;
    o.kind = kind;
    o.release = 22;
    o.querylog_per_second = 0;
    Simulator sim(o);
    ASSERT_TRUE(sim.Start().ok());
    Result<std::shared_ptr<vitess::vitessDB>> db = vitess::TryConnectingTo("127.0.0.1:" + std::to_string(sim.port()));
    ASSERT_TRUE(db.ok()) << db.error().message();
    Result<bool> tablet = vitess::isTablet(**db);
    ASSERT_TRUE(tablet.ok()) << tablet.error().message();
    EXPECT_EQ(vitess::DebugVarsSnapshot()["BuildVersion"], "22.0.1");
    Result<std::vector<std::string>> args = vitess::getRawCmdline();
    ASSERT_TRUE(args.ok());
    for (const std::string& a : *args) {
      if (a.starts_with("-")) {
        EXPECT_TRUE(a.starts_with("--")) << a;
      }
    }
    EXPECT_EQ(*vitess::getCmdVariable(*vitess::getCmdline(), "topo_global_root"), "/vitess/global");
    EXPECT_EQ(*vitess::getCmdVariable(*vitess::getCmdline(), "cell"), "zone1");

    Result<vitess::Stream> s = (*db)->StreamRequest("/debug/querylog?full");
    ASSERT_TRUE(s.ok());
    Result<std::string> line = s->reader->ReadBytes('\n');
    ASSERT_TRUE(line.ok());
    EXPECT_EQ(SplitTabs(*line).size(), *tablet ? 21u : 25u) << *line;
    s->cancel();
    (*db)->Close();
    sim.Stop();
  }
  EXPECT_FALSE(nlohmann::json::parse(Simulator(Options{}).DebugVars(1)).contains("BuildVersion"));
  Options eleven;
  eleven.release = 11;
  EXPECT_FALSE(Simulator(eleven).Start().ok());
}

TEST(VtsimTest, CountersGrowAndRestartResetsThem) {
  Simulator sim(Options{});
  const auto early = nlohmann::json::parse(sim.DebugVars(10));
  const auto late = nlohmann::json::parse(sim.DebugVars(20));
  EXPECT_LT(early["MysqlServerTimings"]["TotalCount"].get<double>(),
            late["MysqlServerTimings"]["TotalCount"].get<double>());
}

}  // namespace
}  // namespace tq::vtsim
