// Feature states: what works, what is disabled and why, published to the
// backend for the user interface.
//
// Each registered feature has a service state (1 Uninitialized to 9 Failed),
// a severity (info, warn, error; 0 means "the state's default"), an optional
// explanatory text and free-form attributes. Reports that change the state or
// severity, and attribute changes, set the registry's "changed" flag; the
// publishing loop (`SendLoop`) sends the whole list when something changed,
// 3 s after it first sees the change (so a burst goes out as one message), at
// most every 15 s, and retries a failed publication after 37 s.
//
// Invalid states, severities and attribute names are programming errors:
// tq::Panic "invalid state" / "blank attributes not allowed".
//
// Threads: one lock (the features lock) guards the registry, every feature's
// fields and the changed flag; any task may use a handle. A check-in mirror
// (`MirrorCheckin`) takes it while the check-in handle's lock is held: lock
// order is check-in handle, then features.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "core/polytick/polytick.h"

namespace tq::features {

enum ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};

enum ServiceStateSeverity : uint8_t {
  SeverityDefault = 0,  // the state's default (info; warn for 7 and 8; error for 9)
  SeverityInfo = 1,
  SeverityWarn = 2,
  SeverityError = 3,
};

// "Uninitialized" ... "Failed"; "?" for other values.
std::string StateName(ServiceState s);
// "info", "warn", "error"; "?" for 0 and other values.
std::string SeverityName(ServiceStateSeverity s);
// The severity a report of `s` gets when it gives none.
ServiceStateSeverity DefaultSeverity(ServiceState s);

// Where the publishing loop sends the list.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual Error PublishFeatures(uint64_t hostId, std::string_view agentName,
                                const std::vector<api_client::AgentFeature>& features) = 0;
};

// The backend's agents service as an ApiClient (borrowed).
class AgentsApi final : public ApiClient {
 public:
  explicit AgentsApi(api_client::AgentsService& agents) : agents_(agents) {}
  Error PublishFeatures(uint64_t hostId, std::string_view agentName,
                        const std::vector<api_client::AgentFeature>& features) override;

 private:
  api_client::AgentsService& agents_;
};

// A feature's current state, severity and text.
struct Snapshot {
  ServiceState state = Uninitialized;
  ServiceStateSeverity severity = SeverityDefault;
  std::string extra;
  uint32_t totalReports = 0;
};

namespace internal {
struct Registry;
struct feature;
}  // namespace internal

class Registry;

// A handle onto one registered feature; copies share it.
class Feature {
 public:
  Feature() = default;  // no feature: every operation is a programming error

  // Follows `checkin`'s status from now on (Started: Initializing; OK: Ok;
  // Warn, Error: TemporaryFailure; Timeout: TemporaryFailure "timeout";
  // Unfinished: TemporaryFailure "incorrect or missing db credentials";
  // ExitedOK: Cancelled; Exited, ExitedWarn: Failed).
  void MirrorCheckin(checkin::State& checkin);
  // Later reports of Ok are recorded as this state, severity and text; state
  // 1 removes the replacement. The current state is not touched.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra);
  // Stores the attribute when it is new or its value differs.
  void SetAttribute(std::string_view name, std::string_view value);
  void SetState(ServiceState state);
  // One state report (states 2 to 9). Only a change of state or severity
  // counts as a change; the text then comes with it (and is dropped for Ok).
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra);
  // The report, made only while the current state is `ifState`.
  void SetStateIf(ServiceState ifState, ServiceState state, ServiceStateSeverity severity, std::string_view extra);
  // The report, made only while the current state is not `ifState`.
  void SetStateIfNot(ServiceState ifState, ServiceState state, ServiceStateSeverity severity, std::string_view extra);

  Snapshot Current() const;
  const std::string& Name() const;
  explicit operator bool() const { return f_ != nullptr; }

 private:
  friend class Registry;
  Feature(std::shared_ptr<internal::Registry> r, std::shared_ptr<internal::feature> f)
      : r_(std::move(r)), f_(std::move(f)) {}
  std::shared_ptr<internal::Registry> r_;
  std::shared_ptr<internal::feature> f_;
};

// The feature registry with its publishing loop. The process has one
// (`Default`, used by the module functions below); tests make their own.
class Registry {
 public:
  // `clock` stamps reports and starts the loop's schedule (null: the real clock).
  explicit Registry(const Clock* clock = nullptr);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A new feature in state Uninitialized (replacing one of the same name).
  Feature Register(std::string_view name, std::string_view description);
  // Publishes on the ticks' schedule until the tick queue is closed. `api`
  // null: nothing is sent, the schedule still runs.
  void SendLoop(std::string_view agentName, uint64_t hostId, ApiClient* api, polytick::TickChan* ticks);
  // The list as it would be published now.
  std::vector<api_client::AgentFeature> List() const;

 private:
  std::shared_ptr<internal::Registry> r_;
};

Registry& Default();
Feature Register(std::string_view name, std::string_view description);
void SendLoop(std::string_view agentName, uint64_t hostId, ApiClient* api, polytick::TickChan* ticks);

}  // namespace tq::features
