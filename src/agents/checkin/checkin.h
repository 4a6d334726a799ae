// Check-ins: the health of every long-running task, posted to the backend
// once a minute.
//
// One registry per process maps task names to their last status
// (`api_client::AgentTaskStatus`: name, status, event text, second of the last
// update). Tasks write it through a `checkin::State` handle, which can also
// watch for a task that stops reporting, or directly with `Update`. Entries
// are created on first update and never removed: ended tasks keep being
// reported with their exit status.
//
// Status texts: "Started", "OK", "Error", "Unfinished", "Timeout", "Warn" and
// the exit statuses. Recording "Exited" stores one of three, chosen by the
// task's previous status: "ExitedOK" after none, "OK", "Started" or
// "ExitedOK"; "ExitedWarn" after "Warn" or "ExitedWarn"; "Exited" after
// anything else. A handle that has recorded its exit accepts no further
// status: trying is an unexpected failure (tq::Panic "checkin OK for exited
// <name>") and nothing is stored.
//
// `SendLoop` checks in on the first tick it sees and then once a minute, at a
// second of the minute that is fixed for a given token, host and minute but
// varies from minute to minute, spreading many agents' check-ins over the
// minute.
//
// Threads: every operation may be called from any task. Lock order: a
// handle's lock before the registry lock; a handle's status callback runs with
// the handle's lock held (it must not call back into the same handle).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/client.h"
#include "base/clock.h"
#include "base/duration.h"
#include "core/polytick/polytick.h"

namespace tq::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOK = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

namespace internal {
struct Registry;
struct checkinState;
}  // namespace internal

// The health handle of one named task. Copies share the same task.
class State {
 public:
  State() = default;  // no task: every operation is a programming error

  // Records "OK" when `ok` is true (nothing otherwise); returns `ok`.
  bool CondOk(bool ok);
  // Records "Error" with `message`.
  void Error(std::string_view message);
  // Records the task's end ("Exited", mapped as above). Called from a
  // destructor while a failure unwinds the task (see ExitGuard), it records
  // "Error" with an empty text first, so the entry ends as "Exited".
  void Exit();
  // The task's stored status; empty when it has no entry.
  std::string Get() const;
  const std::string& Name() const;
  // Records "OK".
  void Ok();
  // Installs the one status callback (replacing an earlier one). It receives
  // the stored status after every change made through this handle and when
  // the watcher records "Timeout".
  void Subscribe(std::function<void(const std::string&)> callback);
  // Records "Unfinished" with `message`.
  void Unfinished(std::string_view message);
  // Records "Warn" with `message`.
  void Warn(std::string_view message);

  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend struct internal::Registry;
  explicit State(std::shared_ptr<internal::checkinState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::checkinState> s_;
};

// Calls `Exit` on the handle when the scope ends, normally or while a failure
// unwinds it (then the failure goes on to the runner):
//   checkin::State cs = checkin::StartWithTimeout("getDebugVars", 0s);
//   checkin::ExitGuard exit(cs);
class ExitGuard {
 public:
  explicit ExitGuard(State s) : s_(std::move(s)), uncaught_(std::uncaught_exceptions()) {}
  ~ExitGuard() noexcept(false);
  ExitGuard(const ExitGuard&) = delete;
  ExitGuard& operator=(const ExitGuard&) = delete;

 private:
  State s_;
  int uncaught_;
};

// Seams for tests: the clock of every timestamp and of the watcher, and the
// watcher's sleep (empty: a real sleep).
struct Options {
  const Clock* clock = nullptr;
  std::function<void(Duration)> sleep;
};

// A task registry with its agent status. The process has one (`Default`,
// which the module functions below use); tests make their own.
class Registry {
 public:
  explicit Registry(Options options = {});
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fills the agent status: process id, version, start time, and the source
  // revision, which is the part of `buildDescription` after its last blank
  // when that blank is not its first character (else empty). `client`
  // (borrowed for the life of the process) makes the check-ins.
  void Setup(std::string agentName, std::string version, std::string_view buildDescription, api_client::Client* client);
  // Stores `status` (exit-mapped) and `event` for the task `name` with the
  // current second; returns the stored status.
  std::string Update(const std::string& name, std::string_view status, std::string_view event);
  // One check-in of the whole registry for `hostId`, logged
  // ("checkin OK", "checkin failed: <err>", "checkin failed with http status
  // <code> <status>"), never retried.
  void Send(uint64_t hostId);
  // Checks in on the ticks' schedule until the tick queue is closed.
  void SendLoop(std::string_view apiToken, uint64_t hostId, polytick::TickChan* ticks);
  // A handle for `name` with "Started" recorded. A positive `timeout` starts
  // a watcher task that records "Timeout" (and logs "checkin timeout for
  // <name>" at most once a minute) while the task records nothing for that
  // long; the task's next status ends the timeout.
  State StartWithTimeout(const std::string& name, Duration timeout);

  // The stored entries, in no particular order.
  std::vector<api_client::AgentTaskStatus> Tasks() const;
  std::optional<api_client::AgentTaskStatus> Task(const std::string& name) const;
  // The agent status as the next check-in would start from.
  api_client::AgentStatus Status() const;

 private:
  std::shared_ptr<internal::Registry> r_;
};

// The process's registry.
Registry& Default();

void Setup(std::string agentName, std::string version, std::string_view buildDescription, api_client::Client* client);
std::string Update(const std::string& name, std::string_view status, std::string_view event);
void Send(uint64_t hostId);
void SendLoop(std::string_view apiToken, uint64_t hostId, polytick::TickChan* ticks);
State StartWithTimeout(const std::string& name, Duration timeout);

// The 32-bit salt of an agent's check-in second: the low 32 bits of the first
// 8 bytes (big-endian) of MD5("<token>:<hostId>").
uint32_t CheckinSalt(std::string_view apiToken, uint64_t hostId);
// The second of the next check-in after one made at `nowUnix`: a second of the
// minute after the one holding `nowUnix`, chosen by `salt`.
uint32_t NextCheckin(uint32_t nowUnix, uint32_t salt);

// "Agent Startup" event: "<agent> starting version <version>", level info,
// a fresh random identifier. Logged, never retried.
void SendStartupEvent(api_client::Client* client, uint64_t hostId, std::string_view agentName, std::string_view version,
                      const Clock& clock = RealClock());
// "Agent Shutdown" event with `message`. Logged, never retried; true when
// the backend took it.
bool SendShutdownEvent(api_client::Client* client, uint64_t hostId, std::string_view message,
                       const Clock& clock = RealClock());

}  // namespace tq::checkin
