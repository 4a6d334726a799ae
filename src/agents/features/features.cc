/*
 * Keeps a locked table of features and publishes it as a list when something in it changes.
 * Handles funnel their state reports into ReportLocked, which applies the Ok replacement and the
 * default severity and sets the changed flag; SetAttribute sets that flag too. SendLoop checks the
 * flag on ticks that are due, copies the list under the lock and publishes it outside. What was
 * last published stays local to the loop, so a change undone in the meantime sends nothing.
 * Handles share ownership of the table with the registry object.
 */
#include "agents/features/features.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/gofmt.h"
#include "core/ts/ts.h"
#include "log/log.h"
#include "port/panic.h"

namespace tq::features {

std::string StateName(ServiceState s) {
  static constexpr const char* kNames[] = {"Uninitialized", "Unsupported",      "Disabled",
                                           "Initializing",  "Cancelled",        "Ok",
                                           "SetupRequired", "TemporaryFailure", "Failed"};
  // States count from 1 and the table from 0: Ok is 6 and reads kNames[5]. The range check keeps
  // other values from indexing outside the table.
  return s >= 1 && s <= 9 ? kNames[s - 1] : "?";
}

std::string SeverityName(ServiceStateSeverity s) {
  switch (s) {
    case SeverityInfo:
      return "info";
    case SeverityWarn:
      return "warn";
    case SeverityError:
      return "error";
    default:
      return "?";
  }
}

ServiceStateSeverity DefaultSeverity(ServiceState s) {
  switch (s) {
    case SetupRequired:
    case TemporaryFailure:
      return SeverityWarn;
    case Failed:
      return SeverityError;
    default:
      return SeverityInfo;
  }
}

Error AgentsApi::PublishFeatures(uint64_t hostId, std::string_view agentName,
                                 const std::vector<api_client::AgentFeature>& features) {
  return agents_.PublishFeatures(hostId, agentName, features).error;
}

namespace internal {

struct stateTriple {
  ServiceState state = Uninitialized;
  ServiceStateSeverity severity = SeverityDefault;
  std::string extra;
};

struct feature {
  std::string name;
  std::string description;
  stateTriple current;
  // Applied when Ok is reported, not when it is set, so a feature already in Ok keeps that state
  // until its next Ok report.
  stateTriple okState;  // state Uninitialized: no replacement
  std::optional<std::unordered_map<std::string, std::string>> attributes;
  ts::Ts stateStartingTs;
  ts::Ts stateLastTs;
  uint32_t totalReports = 0;
};

struct Registry {
  explicit Registry(const Clock* c) : clock(c ? c : &RealClock()) {}

  ts::Ts Now() const { return ts::Now(*clock); }

  // The state report; with `mu` held.
  void ReportLocked(feature& f, ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
    // Uninitialized is refused here although it is a valid enum value: a feature has it from
    // registration and cannot be reported back to it.
    if (state < Unsupported || state > Failed || severity > SeverityError) throw Panic("invalid state");
    std::string_view text = extra;
    // Must come before the default severity is resolved, so that the default follows the
    // replacement. With an override of SetupRequired and SeverityDefault, a report of Ok is
    // recorded as SetupRequired with severity warn.
    if (state == Ok && f.okState.state != Uninitialized) {
      state = f.okState.state;
      severity = f.okState.severity;
      text = f.okState.extra;
    }
    if (severity == SeverityDefault) severity = DefaultSeverity(state);
    const ts::Ts now = Now();
    // Compares with the resolved values. A second TemporaryFailure that differs in its text alone
    // leaves the stored text and the changed flag as they are, and just moves stateLastTs and the
    // report count.
    if (state != f.current.state || severity != f.current.severity) {
      changed = true;
      f.current.state = state;
      f.current.severity = severity;
      f.current.extra = state == Ok ? std::string() : std::string(text);
      f.stateStartingTs = now;
    }
    f.stateLastTs = now;
    ++f.totalReports;
  }

  // Call with `mu` held. The entries are copies, so the result can be used after unlocking; their
  // order is that of the hash map and carries no meaning.
  std::vector<api_client::AgentFeature> ListLocked() const {
    std::vector<api_client::AgentFeature> out;
    out.reserve(features.size());
    for (const auto& [name, f] : features) {
      api_client::AgentFeature a;
      a.Name = f->name;
      a.Description = f->description;
      a.State = StateName(f->current.state);
      a.Severity = SeverityName(f->current.severity);
      a.StateExtra = f->current.extra;
      if (f->attributes) a.Attributes.insert(f->attributes->begin(), f->attributes->end());
      a.Ts = f->stateLastTs.Unix();
      out.push_back(std::move(a));
    }
    return out;
  }

  // Borrowed: it must outlive the registry and also its handles, which keep this struct alive and
  // read the clock on reports.
  const Clock* clock;
  mutable std::mutex mu;  // the features lock: guards everything below and every feature
  std::unordered_map<std::string, std::shared_ptr<feature>> features;
  bool changed = false;
};

}  // namespace internal

namespace {

// Leaves out Ts on purpose: repeated reports advance it, and comparing it would make an otherwise
// unchanged feature look changed.
bool SameEntry(const api_client::AgentFeature& a, const api_client::AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra && a.Attributes == b.Attributes;
}

// The list in the literal notation of %#v, for the publication log line.
std::string GoSyntax(const std::vector<api_client::AgentFeature>& list) {
  std::string out = "[]api_client.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const api_client::AgentFeature& f = list[i];
    if (i) out += ", ";
    out += Sprintf(
        "api_client.AgentFeature{Name:%#v, Description:%#v, State:%#v, Severity:%#v, StateExtra:%#v, "
        "Attributes:%s, Ts:%#v}",
        f.Name, f.Description, f.State, f.Severity, f.StateExtra,
        f.Attributes.empty() ? std::string("map[string]string(nil)") : Sprintf("%#v", f.Attributes), f.Ts);
  }
  return out + "}";
}

}  // namespace

void Feature::MirrorCheckin(checkin::State& checkin) {
  // Captures the shared pointers by value, so the callback stays valid after this handle and the
  // registry object are gone.
  checkin.Subscribe([r = r_, f = f_](const std::string& status) {
    struct Mirror {
      std::string_view status;
      ServiceState state;
      std::string_view extra;
    };
    static constexpr Mirror kTable[] = {
        {checkin::kStarted, Initializing, ""},
        {checkin::kOK, Ok, ""},
        {checkin::kWarn, TemporaryFailure, ""},
        {checkin::kError, TemporaryFailure, ""},
        {checkin::kTimeout, TemporaryFailure, "timeout"},
        {checkin::kUnfinished, TemporaryFailure, "incorrect or missing db credentials"},
        {checkin::kExitedOK, Cancelled, ""},
        {checkin::kExited, Failed, ""},
        {checkin::kExitedWarn, Failed, ""},
    };
    for (const Mirror& m : kTable) {
      if (m.status == status) {
        std::lock_guard<std::mutex> lock(r->mu);
        r->ReportLocked(*f, m.state, SeverityDefault, m.extra);
        return;
      }
    }
    log::Warnln("MirrorCheckin: unknown checkin state", status);
  });
}

void Feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
  // Unlike a report, this accepts Uninitialized, which stands for "no replacement".
  if (state == 0 || state > Failed || severity > SeverityError) throw Panic("invalid state");
  std::lock_guard<std::mutex> lock(r_->mu);
  f_->okState = {state, severity, std::string(extra)};
}

void Feature::SetAttribute(std::string_view name, std::string_view value) {
  if (name.empty()) throw Panic("blank attributes not allowed");
  std::lock_guard<std::mutex> lock(r_->mu);
  if (!f_->attributes) f_->attributes.emplace();
  // try_emplace leaves an existing value alone, so the old value can be compared first. Storing
  // the same value again returns early and triggers no publication.
  auto [it, inserted] = f_->attributes->try_emplace(std::string(name), value);
  if (!inserted) {
    if (it->second == value) return;
    it->second = value;
  }
  f_->stateLastTs = r_->Now();
  r_->changed = true;
}

void Feature::SetState(ServiceState state) { SetStateExtra(state, SeverityDefault, ""); }

void Feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra) {
  std::lock_guard<std::mutex> lock(r_->mu);
  r_->ReportLocked(*f_, state, severity, extra);
}

void Feature::SetStateIf(ServiceState ifState, ServiceState state, ServiceStateSeverity severity,
                         std::string_view extra) {
  std::lock_guard<std::mutex> lock(r_->mu);
  // Test and report share one lock hold, so no other report can slip in between. The comparison
  // sees the recorded state: with an Ok override in place, that is the replacement, not Ok. A
  // skipped report is neither validated nor counted.
  if (f_->current.state == ifState) r_->ReportLocked(*f_, state, severity, extra);
}

void Feature::SetStateIfNot(ServiceState ifState, ServiceState state, ServiceStateSeverity severity,
                            std::string_view extra) {
  std::lock_guard<std::mutex> lock(r_->mu);
  if (f_->current.state != ifState) r_->ReportLocked(*f_, state, severity, extra);
}

Snapshot Feature::Current() const {
  std::lock_guard<std::mutex> lock(r_->mu);
  return {f_->current.state, f_->current.severity, f_->current.extra, f_->totalReports};
}

// Needs no lock: Register sets the name before the feature is shared, and it is not written
// afterwards.
const std::string& Feature::Name() const { return f_->name; }

Registry::Registry(const Clock* clock) : r_(std::make_shared<internal::Registry>(clock)) {}
Registry::~Registry() = default;

Feature Registry::Register(std::string_view name, std::string_view description) {
  auto f = std::make_shared<internal::feature>();
  f->name = name;
  f->description = description;
  std::lock_guard<std::mutex> lock(r_->mu);
  f->stateStartingTs = f->stateLastTs = r_->Now();
  // Handles to a replaced feature of the same name keep working on the old object, but it no
  // longer appears in the list.
  r_->features[f->name] = f;
  r_->changed = true;
  return Feature(r_, f);
}

std::vector<api_client::AgentFeature> Registry::List() const {
  std::lock_guard<std::mutex> lock(r_->mu);
  return r_->ListLocked();
}

void Registry::SendLoop(std::string_view agentName, uint64_t hostId, ApiClient* api, polytick::TickChan* ticks) {
  constexpr uint32_t kPeriod = 15, kSettle = 3, kRetry = 37;
  // Times here are whole seconds. The first check comes 15 s after the start, leaving features
  // time to register and report.
  uint32_t next = r_->Now().Unix() + kPeriod;
  bool armed = false;
  std::unordered_map<std::string, api_client::AgentFeature> lastPublished;
  while (std::optional<Time> tick = ticks->Recv()) {
    const uint32_t t = ts::FromTime(*tick).Unix();
    if (t < next) continue;
    std::vector<api_client::AgentFeature> list;
    {
      std::lock_guard<std::mutex> lock(r_->mu);
      if (!r_->changed) {
        // Remembers that a due tick found nothing. `next` stays in the past, so each following
        // tick looks again and a fresh change is noticed promptly.
        armed = true;
        continue;
      }
      // A change after a quiet check waits 3 s for its companions: seen at 121, it goes out at the
      // first tick from 124 on. A change made during the 15 s wait finds `armed` false and is
      // published as soon as that wait ends.
      if (armed) {
        next = t + kSettle;
        armed = false;
        continue;
      }
      // Cleared under the same lock as the copy, so a change made during the publication sets the
      // flag again and is picked up in a later round.
      r_->changed = false;
      list = r_->ListLocked();
    }
    std::vector<api_client::AgentFeature> changedEntries;
    for (const api_client::AgentFeature& f : list) {
      auto it = lastPublished.find(f.Name);
      if (it == lastPublished.end() || !SameEntry(it->second, f)) changedEntries.push_back(f);
    }
    // The flag was set, but the values are back to what was last published, or no feature is
    // registered.
    if (changedEntries.empty()) {
      next = t + kPeriod;
      continue;
    }
    if (changedEntries.size() == list.size()) {
      log::Printf("features.SendLoop: %s", GoSyntax(list));
    } else {
      log::Printf("features.SendLoop changed: %s", GoSyntax(changedEntries));
    }
    if (api == nullptr) {
      next = t + kPeriod;
      continue;
    }
    // Sends the full list, not just the changed entries, and without the lock, so that a slow call
    // does not block reports.
    if (Error err = api->PublishFeatures(hostId, agentName, list)) {
      log::Warnln("SendLoop error:", err);
      next = t + kRetry;
      std::lock_guard<std::mutex> lock(r_->mu);
      // The flag was cleared before the attempt; without setting it again, the retry would find
      // nothing to do. lastPublished still holds the last successful list.
      r_->changed = true;
      continue;
    }
    next = t + kPeriod;
    // Rebuilt only after a success, so the comparison is with what was accepted.
    lastPublished.clear();
    for (api_client::AgentFeature& f : list) {
      // The key needs its own copy, since f is moved into the value together with its Name.
      std::string name = f.Name;
      lastPublished.emplace(std::move(name), std::move(f));
    }
  }
}

Registry& Default() {
  static Registry* r = new Registry();  // lives for the whole process, also during exit
  return *r;
}

Feature Register(std::string_view name, std::string_view description) { return Default().Register(name, description); }

void SendLoop(std::string_view agentName, uint64_t hostId, ApiClient* api, polytick::TickChan* ticks) {
  Default().SendLoop(agentName, hostId, api, ticks);
}

}  // namespace tq::features
