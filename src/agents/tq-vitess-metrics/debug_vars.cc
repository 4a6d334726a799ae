#include "agents/tq-vitess-metrics/debug_vars.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "agents/sys/explogger/explogger.h"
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

void sampleCategorySummaryMetrics(std::string_view variable, const std::string& name,
                                  const nlohmann::json& variables, telemetry::Sample& sample, Shapes* shapes) {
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
  out.shapes = shapes.Err();
  if (!c.restartCheckMetric.empty()) {
    out.restart = restartCheck(c.restartCheckMetric, out.sample, state.restartValue);
    if (out.restart) return out;
  }
  state.first = false;
  return out;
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

void getDebugVars(const DebugVarsHooks& hooks, uint64_t hostId, const Catalogue& catalogue, polytick::TickChan* ticks,
                  telemetry::Queue* samples) {
  explogger::ExpLogger backoff(
      kMaxBackoffExp, [](const std::string& line) { log::Warnf("%s", line); }, "getDebugVars:");
  auto checkinError = [&hooks] {
    if (hooks.error) hooks.error("");
  };
  PollState state;
  while (std::optional<Time> tick = ticks->Recv()) {
    const Time t = *tick;
    nlohmann::json vars;
    Error err = hooks.fetch(&vars);
    if (!err && !vars.is_object()) {
      err = Error::New(Sprintf("/debug/vars is not a JSON object but %s", vars.type_name()));
    }
    if (err) {
      backoff.Error(t, err);
      checkinError();
      continue;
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
