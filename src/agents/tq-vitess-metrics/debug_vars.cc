#include "agents/tq-vitess-metrics/debug_vars.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agents/sys/explogger/explogger.h"
#include "agents/tq-vitess-metrics/release.h"
#include "base/gofmt.h"
#include "base/task.h"
#include "log/log.h"

namespace tq::vitess {
namespace {

constexpr std::string_view kHostStatus = "host.status.";
constexpr int kMaxBackoffExp = 10;
constexpr size_t kMaxShapesListed = 10;

// The value when `v` is a positive (finite) number.
std::optional<double> positive(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!(d > 0) || !std::isfinite(d)) return std::nullopt;
  return d;
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it != obj.end()) return &*it;
  // A variable that a later release renamed is read under its new name.
  for (const auto& [old, renamed] : RenamedVariables()) {
    if (name == old) it = obj.find(renamed);
  }
  return it == obj.end() ? nullptr : &*it;
}

void note(Shapes* shapes, std::string name) {
  if (shapes != nullptr) shapes->Note(std::move(name));
}

// Kind and unit chosen by the end of a metric name.
struct Form {
  std::string_view name;  // as written
  uint8_t kind;
  bool micro;  // the value is converted to microseconds
};

Form formOf(std::string_view name) {
  if (name.ends_with(".tput")) return {name, telemetry::kDerive, false};
  if (name.ends_with(".time_us")) return {name, telemetry::kGauge, true};
  if (name.ends_with(".time_us*")) return {name.substr(0, name.size() - 1), telemetry::kDerive, true};
  return {name, telemetry::kGauge, false};
}

int64_t truncated(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int64_t>(std::clamp(v, -9.2e18, 9.2e18));
}

}  // namespace

Error Shapes::Err() const {
  if (names_.empty()) return Error();
  std::vector<std::string> sorted = names_;
  std::sort(sorted.begin(), sorted.end());
  std::string list;
  for (size_t i = 0; i < sorted.size() && i < kMaxShapesListed; ++i) {
    if (i > 0) list += ", ";
    list += sorted[i];
  }
  if (sorted.size() > kMaxShapesListed) list += Sprintf(" and %d more", sorted.size() - kMaxShapesListed);
  return Error::New("unexpected shape of debug variables: " + list);
}

void sampleMetrics(const nlohmann::json& variables, const Table& table, std::string_view prefix,
                   telemetry::Sample& sample, Shapes* shapes) {
  for (const auto& [variable, metric] : table) {
    const nlohmann::json* v = member(variables, variable);
    if (v == nullptr) continue;
    if (!v->is_number()) {
      note(shapes, prefix.empty() ? variable : Sprintf("memstats.%s", variable));
      continue;
    }
    const std::optional<double> value = positive(*v);
    if (!value) continue;
    const Form f = formOf(metric);
    sample.Put({Sprintf("%s%s%s", kHostStatus, prefix, f.name), f.micro ? *value / 1000 : *value, f.kind});
  }
}

void sampleCountTimeMetrics(std::string_view variable, const std::string& base, const nlohmann::json& variables,
                            telemetry::Sample& sample, Shapes* shapes) {
  const nlohmann::json* v = member(variables, variable);
  if (v == nullptr) return;
  if (!v->is_object()) {
    note(shapes, std::string(variable));
    return;
  }
  for (std::string_view field : {"TotalCount", "TotalTime"}) {
    const nlohmann::json* m = member(*v, field);
    if (m != nullptr && !m->is_number()) note(shapes, Sprintf("%s.%s", variable, field));
  }
  if (const nlohmann::json* n = member(*v, "TotalCount")) {
    if (auto count = positive(*n)) sample.Put({base + "total_count.tput", *count, telemetry::kDerive});
  }
  if (const nlohmann::json* t = member(*v, "TotalTime")) {
    if (auto time = positive(*t)) sample.Put({base + "total_time.time_us", *time / 1000, telemetry::kDerive});
  }
}

void sampleCategorySummaryMetrics(std::string_view variable, const std::string& name, const nlohmann::json& variables,
                                  telemetry::Sample& sample, Shapes* shapes) {
  const nlohmann::json* v = member(variables, variable);
  if (v == nullptr) return;
  if (!v->is_object()) {
    note(shapes, std::string(variable));
    return;
  }
  double sum = 0;
  for (const auto& [category, value] : v->items()) {
    if (!value.is_number()) {
      note(shapes, Sprintf("%s.%s", variable, category));
      continue;
    }
    if (auto p = positive(value)) sum += *p;
  }
  if (!(sum > 0) || !std::isfinite(sum)) return;
  const Form f = formOf(name);
  sample.Put({std::string(f.name), f.micro ? sum * 1000 : sum, f.kind});
}

void sampleStatRatesMetrics(std::string_view variable, const std::string& base, const nlohmann::json& variables,
                            telemetry::Sample& sample, ErrorRate& memory, bool first, Shapes* shapes) {
  const nlohmann::json* v = member(variables, variable);
  if (v == nullptr) return;
  if (!v->is_object()) {
    note(shapes, std::string(variable));
    return;
  }
  for (const auto& [category, list] : v->items()) {
    const Result<bool> same = memory.equal(list, category);
    if (!same.ok()) {
      note(shapes, Sprintf("%s.%s", variable, category));
      continue;
    }
    if (*same) continue;
    const bool known = memory.Has(category);
    std::vector<double> rates;
    rates.reserve(list.size());
    for (const nlohmann::json& r : list) rates.push_back(r.get<double>());
    memory.Store(category, std::move(rates));
    if (!known && first) continue;
    const std::vector<double>& stored = *memory.Get(category);
    if (stored.empty()) continue;
    const double newest = stored.back();
    if (!(newest > 0) || !std::isfinite(newest)) continue;
    std::string component = telemetry::ScrubMetricNameComponent(category);
    if (component.empty()) {
      if (variable != "ErrorsByKeyspace") continue;
      component = "null_database";
    }
    sample.Put({base + "." + component, newest * 60, telemetry::kCount});
  }
}

std::optional<std::string> restartCheck(const std::string& metric, const telemetry::Sample& sample,
                                        double& remembered) {
  auto it = sample.Points.find(metric);
  const double h = it == sample.Points.end() ? 0 : it->second.Value;
  if (!(remembered > h)) {
    remembered = h;
    return std::nullopt;
  }
  if (it == sample.Points.end()) return std::nullopt;
  return Sprintf("%s decreased from %d to %d", metric, truncated(remembered), truncated(h));
}

Poll pollDebugVars(const Catalogue& c, const nlohmann::json& vars, PollState& state, uint64_t host, ts::Ts t) {
  Poll out;
  out.sample.Host = host;
  out.sample.Timestamp = t;
  Shapes shapes;
  const std::string hs(kHostStatus);
  sampleMetrics(vars, c.gauges, "", out.sample, &shapes);
  for (const auto& [variable, prefix] : c.timings) {
    sampleCountTimeMetrics(variable, hs + prefix, vars, out.sample, &shapes);
  }
  for (const auto& [variable, name] : c.categories) {
    sampleCategorySummaryMetrics(variable, hs + name, vars, out.sample, &shapes);
  }
  if (const nlohmann::json* mem = member(vars, "memstats")) {
    if (mem->is_object()) {
      sampleMetrics(*mem, c.memory, "memstats.", out.sample, &shapes);
    } else {
      shapes.Note("memstats");
    }
  }
  for (const auto& [variable, name] : c.rates) {
    sampleStatRatesMetrics(variable, hs + name, vars, out.sample, state.rates, state.first, &shapes);
  }
  sampleQuerylogDropped(c, vars, state, out);
  out.shapes = shapes.Err();
  if (!c.restartCheckMetric.empty()) {
    out.restart = restartCheck(c.restartCheckMetric, out.sample, state.restartValue);
    if (out.restart) return out;
  }
  state.first = false;
  return out;
}

void sampleQuerylogDropped(const Catalogue& c, const nlohmann::json& vars, PollState& state, Poll& poll) {
  const nlohmann::json* v = c.querylogDropped.empty() ? nullptr : member(vars, c.querylogDropped);
  if (v == nullptr || !v->is_object()) return;
  double total = 0;
  for (const auto& [key, n] : v->items()) {
    if (std::string_view(key).ends_with(".ServeLogs") && n.is_number()) total += n.get<double>();
  }
  double increase = 0;
  if (state.querylogDropped) increase = total >= *state.querylogDropped ? total - *state.querylogDropped : total;
  state.querylogDropped = total;
  poll.querylogDropped = increase;
  poll.sample.Put({std::string(kHostStatus) + "querylog_dropped.tput", increase, telemetry::kCount});
}

DebugVarsDecoder::DebugVarsDecoder(const Catalogue& c) {
  if (!c.querylogDropped.empty()) variables_.insert(c.querylogDropped);
  for (const Table* t : {&c.gauges, &c.timings, &c.categories, &c.rates}) {
    for (const auto& [variable, name] : *t) variables_.insert(variable);
  }
  for (const auto& [old, renamed] : RenamedVariables()) {
    if (variables_.contains(std::string(old))) variables_.insert(std::string(renamed));
  }
  for (const auto& [variable, prefix] : c.timings) timings_.insert(variable);
  if (!c.memory.empty()) variables_.insert("memstats");
  for (const auto& [member, name] : c.memory) memstats_.insert(member);
}

namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsJsonSpace(t[i])) ++i;
  return i;
}

// The index after the string that starts at t[i] ('"'), or npos.
size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The index after the value that starts at t[i], or npos when there is no
// well-formed one. Strings and nesting are followed exactly; the words and
// numbers inside a skipped value are only delimited, never read.
size_t SkipValue(std::string_view t, size_t i) {
  constexpr size_t kMaxDepth = 1000;
  std::string open;  // the brackets still open
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      i = SkipString(t, i);
      if (i == std::string_view::npos) return i;
    } else if (c == '{' || c == '[') {
      if (open.size() == kMaxDepth) return std::string_view::npos;
      open.push_back(c == '{' ? '}' : ']');
      ++i;
    } else if (c == '}' || c == ']') {
      if (open.empty() || open.back() != c) return std::string_view::npos;
      open.pop_back();
      ++i;
    } else if (c == ',' || c == ':' || IsJsonSpace(c)) {
      if (open.empty()) return std::string_view::npos;
      ++i;
    } else {
      while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ':' && !IsJsonSpace(t[i])) ++i;
    }
    if (open.empty()) return i;
  }
  return std::string_view::npos;
}

// Calls `each` with the name and the text of every member of the object that
// `text` holds (white space around it allowed). False when `text` is not an
// object of well-formed members, or `each` returned false.
bool ForEachMember(std::string_view text,
                   const std::function<bool(const std::string& name, std::string_view value)>& each) {
  size_t i = SkipSpace(text, 0);
  if (i == text.size() || text[i] != '{') return false;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == '}') return SkipSpace(text, i + 1) == text.size();
  for (;;) {
    if (i >= text.size() || text[i] != '"') return false;
    const size_t name_end = SkipString(text, i);
    if (name_end == std::string_view::npos) return false;
    std::string name(text.substr(i + 1, name_end - i - 2));
    if (name.find('\\') != std::string::npos) {  // escapes: let the decoder read it
      nlohmann::json n = nlohmann::json::parse(text.substr(i, name_end - i), nullptr, false);
      if (!n.is_string()) return false;
      name = n.get<std::string>();
    }
    i = SkipSpace(text, name_end);
    if (i >= text.size() || text[i] != ':') return false;
    const size_t value_start = SkipSpace(text, i + 1);
    const size_t value_end = SkipValue(text, value_start);
    if (value_end == std::string_view::npos) return false;
    if (!each(name, text.substr(value_start, value_end - value_start))) return false;
    i = SkipSpace(text, value_end);
    if (i < text.size() && text[i] == ',') {
      i = SkipSpace(text, i + 1);
      continue;
    }
    return i < text.size() && text[i] == '}' && SkipSpace(text, i + 1) == text.size();
  }
}

}  // namespace

Result<nlohmann::json> DebugVarsDecoder::Decode(std::string_view text) const {
  const Error invalid = Error::New("invalid character in JSON answer of /debug/vars");
  const auto decode = [](std::string_view value, nlohmann::json* out) {
    *out = nlohmann::json::parse(value, nullptr, /*allow_exceptions=*/false);
    return !out->is_discarded();
  };
  // Anything but an object is decoded whole: the caller reports what it is.
  const size_t first = SkipSpace(text, 0);
  if (first == text.size() || text[first] != '{') {
    nlohmann::json v;
    if (!decode(text, &v)) return invalid;
    return v;
  }
  // The variables the catalogue reads are decoded; of "memstats" only the
  // members it names, of timings all but the histograms.
  nlohmann::json vars = nlohmann::json::object();
  const bool ok = ForEachMember(text, [&](const std::string& name, std::string_view value) {
    if (!variables_.contains(name)) return true;
    const bool memstats = name == "memstats";
    if ((memstats || timings_.contains(name)) && value.front() == '{') {
      nlohmann::json picked = nlohmann::json::object();
      const bool members_ok = ForEachMember(value, [&](const std::string& member, std::string_view v) {
        if (memstats ? !memstats_.contains(member) : member == "Histograms") return true;
        return decode(v, &picked[member]);
      });
      vars[name] = std::move(picked);
      return members_ok;
    }
    return decode(value, &vars[name]);
  });
  if (!ok) return invalid;
  return vars;
}

Table MemstatsTable() {
  return {
      {"Alloc", "alloc"},
      {"Sys", "sys"},
      {"Lookups", "lookups.tput"},
      {"Mallocs", "mallocs.tput"},
      {"Frees", "frees.tput"},
      {"HeapAlloc", "heap_alloc"},
      {"HeapSys", "heap_sys"},
      {"HeapIdle", "heap_idle"},
      {"HeapInuse", "heap_inuse"},
      {"HeapReleased", "heap_released"},
      {"HeapObjects", "heap_objects"},
      {"StackInuse", "stack_inuse"},
      {"StackSys", "stack_sys"},
      {"MSpanInuse", "m_span_inuse"},
      {"MSpanSys", "m_span_sys"},
      {"MCacheInuse", "m_cache_inuse"},
      {"MCacheSys", "m_cache_sys"},
      {"BuckHashSys", "buck_hash_sys"},
      {"GCSys", "gc_sys"},
      {"OtherSys", "other_sys"},
      {"NextGC", "next_gc"},
  };
}

std::vector<std::string> Unpublished(const Catalogue& c, const nlohmann::json& vars) {
  std::vector<std::string> absent;
  for (const Table* t : {&c.gauges, &c.timings, &c.categories, &c.rates}) {
    for (const auto& [variable, name] : *t) {
      if (member(vars, variable) == nullptr) absent.push_back(variable);
    }
  }
  std::sort(absent.begin(), absent.end());
  absent.erase(std::unique(absent.begin(), absent.end()), absent.end());
  return absent;
}

void getDebugVars(const DebugVarsHooks& hooks, uint64_t hostId, const Catalogue& catalogue, polytick::TickChan* ticks,
                  telemetry::Queue* samples) {
  explogger::ExpLogger backoff(
      kMaxBackoffExp, [](const std::string& line) { log::Warnf("%s", line); }, "getDebugVars:");
  auto checkinError = [&hooks] {
    if (hooks.error) hooks.error("");
  };
  PollState state;
  const DebugVarsDecoder decoder(catalogue);
  double dropped = 0;  // since the last WARN about it
  std::optional<Time> droppedWarned;
  while (std::optional<Time> tick = ticks->Recv()) {
    const Time t = *tick;
    nlohmann::json vars;
    Error err;
    if (Result<std::string> text = hooks.fetch(); !text.ok()) {
      err = text.error();
    } else if (Result<nlohmann::json> decoded = decoder.Decode(*text); !decoded.ok()) {
      err = decoded.error();
    } else {
      vars = std::move(*decoded);
    }
    if (!err && !vars.is_object()) {
      err = Error::New(Sprintf("/debug/vars is not a JSON object but %s", vars.type_name()));
    }
    if (err) {
      backoff.Error(t, err);
      checkinError();
      continue;
    }
    if (state.first) {
      // Releases drop variables; what this server does not publish is said
      // once, not missed again every second.
      if (const std::vector<std::string> absent = Unpublished(catalogue, vars); !absent.empty()) {
        std::string names;
        for (const std::string& a : absent) names += (names.empty() ? "" : ", ") + a;
        log::Printf("getDebugVars: %d catalogue variables not published by this server: %s", absent.size(), names);
      }
    }
    Poll poll = pollDebugVars(catalogue, vars, state, hostId, ts::FromTime(t));
    backoff.VerifyNoError(t, poll.shapes);
    if (poll.restart) {
      if (hooks.significantChange) {
        Go("significantChange", [fn = hooks.significantChange, reason = *poll.restart] { fn(reason); });
      }
      return;
    }
    if (poll.sample.GetNumMetrics() == 0) {
      checkinError();
      continue;
    }
    dropped += poll.querylogDropped;
    if (dropped > 0 && (!droppedWarned || t - *droppedWarned >= std::chrono::minutes(1))) {
      log::Warnf(
          "query log: the server dropped %d lines for its /debug/querylog readers in the last minute; the count is "
          "shared by every reader of that endpoint, and the query metrics lack the lines this agent missed "
          "(host.status.querylog_dropped.tput)",
          static_cast<int64_t>(dropped));
      droppedWarned = t;
      dropped = 0;
    }
    for (const telemetry::Specimen& c : hooks.constants) poll.sample.Put(c);
    if (hooks.extra) hooks.extra(poll.sample);
    if (!samples->Send(std::move(poll.sample))) return;  // the queue is closed: shutting down
    if (hooks.ok) hooks.ok();
  }
}

void getDebugVarsVtgate(const DebugVarsHooks& hooks, uint64_t hostId, polytick::TickChan* ticks,
                        telemetry::Queue* samples) {
  getDebugVars(hooks, hostId, VtgateCatalogue(), ticks, samples);
}

void getDebugVarsVttablet(const DebugVarsHooks& hooks, uint64_t hostId, polytick::TickChan* ticks,
                          telemetry::Queue* samples) {
  getDebugVars(hooks, hostId, VttabletCatalogue(), ticks, samples);
}

void RunDebugVarsPoller(polytick::Ticker& ticker, bool vttablet, const DebugVarsHooks& hooks, uint64_t hostId,
                        telemetry::Queue* samples) {
  std::shared_ptr<polytick::Subscriber> sub = ticker.Subscribe(std::string(kTaskName));
  struct Unsubscribe {
    polytick::Subscriber& s;
    ~Unsubscribe() { s.Unsubscribe(); }
  } unsubscribe{*sub};
  if (vttablet) {
    getDebugVarsVttablet(hooks, hostId, sub->C(), samples);
  } else {
    getDebugVarsVtgate(hooks, hostId, sub->C(), samples);
  }
}

}  // namespace tq::vitess
