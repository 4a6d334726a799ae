// Server metrics from the Vitess process's debug variables (/debug/vars).
//
// Once a second the poller reads the document, derives metrics from the
// variables its catalogue names, and puts them as one telemetry sample into
// the telemetry queue. Four derivations, one per shape of variable:
//   sampleMetrics                 plain numbers (gauges, counters)
//   sampleCountTimeMetrics        timing objects {"TotalCount", "TotalTime", ...}
//   sampleCategorySummaryMetrics  category objects {category: number}, summed
//   sampleStatRatesMetrics        rate objects {category: [rate, ..., newest]}
// The end of a metric name chooses its kind and unit:
//   ".tput"      kind d, as read
//   ".time_us"   kind g, in microseconds
//   ".time_us*"  kind d, in microseconds, written without the '*'
//   otherwise    kind g, as read
// Only positive numbers produce specimens. A variable of another shape than
// its table expects is skipped and named in the poll's `shapes` error.
//
// Seams to the rest of the agent (`DebugVarsHooks`): reading the document
// (the Vitess endpoint client), the task's check-in, and the significant
// change that restarts the agent when the Vitess process restarted.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agents/tq-vitess-metrics/error_rate.h"
#include "base/error.h"
#include "core/polytick/polytick.h"
#include "core/telemetry/telemetry.h"
#include "core/ts/ts.h"

namespace tq::vitess {

// Variable name to metric name (or name prefix, for timings).
using Table = std::vector<std::pair<std::string, std::string>>;

// What one kind of server is polled for. Tables may be empty.
struct Catalogue {
  std::string restartCheckMetric;  // full metric name; empty: no restart check
  // The query log's delivery counter (keyed "<log>.<subscriber>"); empty:
  // none. Its "*.ServeLogs" entries count the records the server dropped for
  // its /debug/querylog readers.
  std::string querylogDropped = "StreamlogDeliveryDroppedMessages";
  Table gauges;                    // "host.status." + name
  Table timings;                   // "host.status." + prefix + "total_count.tput" / "total_time.time_us"
  Table categories;                // "host.status." + name
  Table rates;                     // "host.status." + name + "." + category
  Table memory;                    // members of "memstats": "host.status.memstats." + name
};

Catalogue VtgateCatalogue();
Catalogue VttabletCatalogue();
// The members of the "memstats" object read by both kinds.
Table MemstatsTable();

// Names of the variables (and members, as "Var.member") whose shape did not
// match; reported, never fatal.
class Shapes {
 public:
  void Note(std::string name) { names_.push_back(std::move(name)); }
  // nil when nothing was noted; else "unexpected shape of debug variables: A, B.c".
  Error Err() const;

 private:
  std::vector<std::string> names_;
};

void sampleMetrics(const nlohmann::json& variables, const Table& table, std::string_view prefix,
                   telemetry::Sample& sample, Shapes* shapes = nullptr);
// `base` is "host.status." + the table's prefix (ending in '.').
void sampleCountTimeMetrics(std::string_view variable, const std::string& base, const nlohmann::json& variables,
                            telemetry::Sample& sample, Shapes* shapes = nullptr);
// `name` is "host.status." + the table's name. Category objects carry
// milliseconds: the ".time_us" forms multiply by 1000.
void sampleCategorySummaryMetrics(std::string_view variable, const std::string& name, const nlohmann::json& variables,
                                  telemetry::Sample& sample, Shapes* shapes = nullptr);
// `base` is "host.status." + the table's name. Reports each category once per
// change of its list, with the newest rate per minute (kind c); during the
// first poll (`first`) new categories are only remembered. A category whose
// name scrubs to nothing counts as "null_database" under "ErrorsByKeyspace"
// and is dropped under any other variable. A category that is not a list of
// numbers is skipped (and not remembered).
void sampleStatRatesMetrics(std::string_view variable, const std::string& base, const nlohmann::json& variables,
                            telemetry::Sample& sample, ErrorRate& memory, bool first, Shapes* shapes = nullptr);

// The restart check: a decrease of `metric` (present in `sample`) below the
// highest value seen so far means the Vitess process restarted; returns the
// reason "<metric> decreased from <old> to <new>". Otherwise remembers the
// value (0 when absent, which never lowers the memory).
std::optional<std::string> restartCheck(const std::string& metric, const telemetry::Sample& sample, double& remembered);

// What a poller keeps between polls.
struct PollState {
  ErrorRate rates;
  double restartValue = 0;
  bool first = true;  // until the first successful poll is done
  std::optional<double> querylogDropped;  // the server's count at the last poll
};

struct Poll {
  telemetry::Sample sample;
  std::optional<std::string> restart;  // set: the Vitess process restarted; do not send
  Error shapes;                        // variables skipped for their shape
  double querylogDropped = 0;          // records the server dropped for its readers since the last poll
};

// The increase of the server's count of query-log records dropped for its
// /debug/querylog readers (every "*.ServeLogs" entry of the catalogue's
// counter) since the last poll, written as "host.status.querylog_dropped.tput"
// (kind c; 0 on the first poll and while nothing is dropped; nothing when the
// server does not publish the counter). A count that went down (the server
// restarted) counts from 0.
void sampleQuerylogDropped(const Catalogue& catalogue, const nlohmann::json& vars, PollState& state, Poll& poll);

// The catalogue's variables that `vars` lacks (under every name a release
// gave them), sorted; the poll loop logs them once, at the first poll.
std::vector<std::string> Unpublished(const Catalogue& catalogue, const nlohmann::json& vars);

// One successful poll: the sample of tick `t` for `host` from the document
// `vars` (a JSON object). Moves `state` on.
Poll pollDebugVars(const Catalogue& catalogue, const nlohmann::json& vars, PollState& state, uint64_t host, ts::Ts t);

// Decodes a /debug/vars document, keeping only what `catalogue` reads: its
// variables, the members of "memstats" it names, and of timing variables
// their totals (not their histograms). The rest of a server's document (the
// runtime's pause and size-class tables, per-key histograms) is only walked
// through by its strings and brackets, never decoded: most of the bytes of a
// production document. Error: "invalid character in JSON answer of
// /debug/vars". Built once per poller; `Decode` may be called repeatedly
// from the poller's task.
class DebugVarsDecoder {
 public:
  explicit DebugVarsDecoder(const Catalogue& catalogue);
  Result<nlohmann::json> Decode(std::string_view text) const;

 private:
  std::unordered_set<std::string> variables_;
  std::unordered_set<std::string> timings_;
  std::unordered_set<std::string> memstats_;
};

// The poller's links to the rest of the agent.
struct DebugVarsHooks {
  // Reads the text of /debug/vars (the Vitess client's StringRequest).
  std::function<Result<std::string>()> fetch;
  // The "getDebugVars" check-in: State::Ok and State::Error. May be empty.
  std::function<void()> ok;
  std::function<void(const std::string& message)> error;
  // metricagent::SignificantChange; the poller calls it in a task of its own
  // and returns at once.
  std::function<void(const std::string& reason)> significantChange;
  // Put into every poll's sample as they are (the agent's own gauges).
  std::vector<telemetry::Specimen> constants;
  // Adds the agent's own per-second metrics to every poll's sample; may be
  // empty.
  std::function<void(telemetry::Sample&)> extra;
};

// The poll loop: one poll per tick until `ticks` closes (or a restart of the
// Vitess process is detected). A failed read, or a document that is not a JSON
// object, gives no sample, an "Error" check-in and a WARN line "getDebugVars:
// <error>" at most once per back-off period (2, 4, ... 1024 s). A poll with
// specimens is put into `samples` (waiting for room) and checks in "OK"; one
// without checks in "Error". Variables of unexpected shape go to the same
// back-off logger. While the server drops query-log records for its readers,
// a WARN "query log: the server dropped N lines for its /debug/querylog
// readers in the last minute; ..." comes at most once a minute.
void getDebugVars(const DebugVarsHooks& hooks, uint64_t hostId, const Catalogue& catalogue, polytick::TickChan* ticks,
                  telemetry::Queue* samples);

void getDebugVarsVtgate(const DebugVarsHooks& hooks, uint64_t hostId, polytick::TickChan* ticks,
                        telemetry::Queue* samples);
void getDebugVarsVttablet(const DebugVarsHooks& hooks, uint64_t hostId, polytick::TickChan* ticks,
                          telemetry::Queue* samples);

inline constexpr std::string_view kTaskName = "getDebugVars";
// A poll that has not read the document by then gives way to the next tick.
inline constexpr Duration kPollTimeout = std::chrono::seconds(1);

// Subscribes to `ticker` as "getDebugVars", runs the poller of the server's
// kind, and unsubscribes on every way out.
void RunDebugVarsPoller(polytick::Ticker& ticker, bool vttablet, const DebugVarsHooks& hooks, uint64_t hostId,
                        telemetry::Queue* samples);

}  // namespace tq::vitess
