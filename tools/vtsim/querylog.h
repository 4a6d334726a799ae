// The lines of a simulated Vitess server's /debug/querylog stream, written
// exactly as the server's text query log prints them, in the layout of its
// release (release.h).
//
// Vitess 10: a vtgate line is the method and 19 tab-separated fields, a
// vttablet line the method and 18; both end in a tab and a line feed:
//
//   vtgate:   Method RemoteAddr Username 'ImmediateCaller' 'EffectiveCaller'
//             Start End TotalTime PlanTime ExecuteTime CommitTime StmtType
//             "SQL" BindVars ShardQueries RowsAffected "Error" "Keyspace"
//             "Table" "TabletType"
//   vttablet: Method CallInfo Username 'ImmediateCaller' 'EffectiveCaller'
//             Start End TotalTime PlanType "OriginalSQL" BindVars
//             NumberOfQueries "RewrittenSQL" QuerySources MysqlTime
//             ConnWaitTime RowsAffected ResponseSize "Error"
//
// Vitess 22: vtgate's line is the method and 24 fields and ends in a line
// feed alone; vttablet's has TransactionID after RowsAffected (0 outside a
// transaction) and still ends in a tab and a line feed:
//
//   vtgate:   ... RowsAffected "Error" "TabletType" "SessionUUID" CachedPlan
//             TablesUsed "ActiveKeyspace" MirrorSourceExecuteTime
//             MirrorTargetExecuteTime "MirrorTargetError"
//   vttablet: ... RowsAffected TransactionID ResponseSize "Error"
//
// CachedPlan is true or false, TablesUsed a list of quoted "keyspace.table"
// names in order ("[]" when none).
//
// Times are local "YYYY-MM-DD hh:mm:ss.uuuuuu" (truncated to the
// microsecond), durations seconds with six decimals, quoted texts Go's %q.
// The SQL is normalised as vtgate logs it (":vtg1" placeholders, "::vtg3" for
// an IN list). Vitess 10 prints the bind variables as Go prints a map of
// protobuf messages in their compact text form, keys sorted:
//
//   map[vtg1:type:INT64 value:"1"  vtg2:type:VARBINARY value:"9 bytes" ]
//
// Vitess 22 as a JSON object, keys sorted the same way:
//
//   {"vtg1": {"type": "INT64", "value": 1}, "vtg2": {"type": "VARCHAR", "value": "0 bytes"}}
//
// Without the `full` parameter of the request a server prints only the length
// of string and list values ("9 bytes", "3 items"); with it, the values
// themselves. Vitess 22 gets the length of a string or decimal wrong ("0
// bytes" for every one) and prints a list as its length even with `full`.
//
// The statements come from a catalogue of about 300 (selects, inserts,
// updates and deletes over six tables in two keyspaces, some with comment
// tags), the frequent ones far more often; every 64 lines a transaction's
// begin and commit pass by (vttablet: "Begin" and "Commit" lines); a few
// lines in a thousand fail, and vtgate refuses two statements with an
// "unsupported: ..." error every time.
//
// Line n is a function of n and its end time alone, so tests can ask for any
// line without a stream. A writer keeps a small cache of formatted seconds and
// scratch buffers: one writer per task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "tools/vtsim/release.h"

namespace tq::vtsim {

enum class ServerKind { kVtgate, kVttablet };

struct QueryLogStyle {
  ServerKind kind = ServerKind::kVtgate;
  // Every line a statement never written before (its table names carry a
  // suffix made of n), so that every line has a digest of its own.
  bool distinct = false;
  // String and list bind variables in full, as /debug/querylog?full prints
  // them.
  bool full_bind_vars = false;
  const Release* release = &kVitess10;
  // The UTC offset of the server's clock, in which end times are written;
  // nullopt: this machine's local time zone.
  std::optional<Duration> utc_offset = std::nullopt;
};

class QueryLogWriter {
 public:
  explicit QueryLogWriter(QueryLogStyle style);

  // Appends line n, whose statement ended at `end`, to `out`.
  void Append(uint64_t n, Time end, std::string& out);

  // How many different statements the lines of normal mode are drawn from.
  static size_t Statements();
  // The SQL of each of them as `kind` logs it, each followed by a line feed.
  static void AppendStatements(ServerKind kind, std::string& out);

 private:
  struct CachedSecond {
    int64_t unix = INT64_MIN;
    char text[20] = {};  // "YYYY-MM-DD hh:mm:ss"
  };

  void AppendTime(Time t, std::string& out);

  QueryLogStyle style_;
  CachedSecond seconds_[2];  // the start and the end of a line seldom differ
  std::string sql_;          // scratch: the statement, then other quoted texts
  std::string text_;
  std::string name_;
  std::string scratch_;
};

}  // namespace tq::vtsim
