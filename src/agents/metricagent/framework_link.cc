/*
 * Hands calls on to the check-in, locking, signal and uptime modules, and moves signal handling,
 * profiling and the check-in after connecting into tasks of their own so that the caller carries
 * on. Two pieces do more than forward: the connection reporter, which turns connection events into
 * a check-in and a feature state, and the profiler slot, which SetProfiler must fill before
 * StartProfiling reads it.
 */
#include "agents/metricagent/framework_link.h"

#include <mutex>

#include "agents/checkin/checkin.h"
#include "agents/features/features.h"
#include "agents/metricagent/features.h"
#include "agents/options/options.h"
#include "agents/sys/locking/locking.h"
#include "base/task.h"
#include "core/uptime/uptime.h"
#include "log/log.h"

namespace tq::metricagent::fw {

bool IsSupervisorChild() { return options::IsSupervisorChild(); }

void StartSignalHandler(api_client::Client* api, uint64_t host_id, const std::string& agent, const std::string& version,
                        ShutdownFunc shutdown) {
  // The task outlives this call, so the strings are copied in and the shutdown function is moved
  // in. `api` stays a plain pointer and must remain valid while the task runs.
  Go("signals", [api, host_id, agent, version, shutdown = std::move(shutdown)] {
    signals::HandleStandardSignals(api, host_id, agent, version, shutdown);
  });
}

void CheckinStartup(const std::string& agent, const std::string& version, const std::string& build,
                    api_client::Client* api, uint64_t host_id) {
  // Setup comes first because it receives the client; Send is given the host id alone.
  checkin::Setup(agent, version, build, api);
  checkin::Send(host_id);
  checkin::SendStartupEvent(api, host_id, agent, version);
}

namespace {

class FrameworkReporter final : public ConnectReporter {
 public:
  explicit FrameworkReporter(uint64_t host_id)
      : host_id_(host_id),
        checkin_(checkin::StartWithTimeout("connectToDB", Duration::zero())),
        feature_(metricagent::Features().dbConnection) {}

  void Retrying() override {
    checkin_.Unfinished("");
    if (feature_) {
      feature_.SetStateExtra(features::SetupRequired, features::SeverityError,
                             "Can't connect to DB; check credentials");
    }
  }
  void Connected() override {
    checkin_.Ok();
    if (feature_) feature_.SetState(features::Ok);
  }
  void Exit(bool connected, bool first_call) override {
    checkin_.Exit();
    // Just the first successful connection triggers a check-in. The task gets a copy of the host
    // id rather than `this`, since the reporter may be gone before it runs.
    if (connected && first_call) {
      const uint64_t host_id = host_id_;
      Go("connectCheckin", [host_id] { checkin::Send(host_id); });
    }
  }

 private:
  uint64_t host_id_;
  checkin::State checkin_;
  features::Feature feature_;  // empty until the framework features are registered
};

}  // namespace

std::unique_ptr<ConnectReporter> NewConnectReporter(uint64_t host_id) {
  return std::make_unique<FrameworkReporter>(host_id);
}

uint32_t Uptime() { return uptime::Seconds(); }

Error LockProcess(const std::string& dir, const std::string& name) { return locking::LockProcess(dir, name); }

namespace {
std::mutex profiler_mu;
Profiler& TheProfiler() {
  // Never freed, so a task still running at process exit cannot find it destroyed.
  static Profiler* p = new Profiler();
  return *p;
}
}  // namespace

void SetProfiler(Profiler profiler) {
  std::lock_guard<std::mutex> lock(profiler_mu);
  TheProfiler() = std::move(profiler);
}

void StartProfiling(api_client::Client* api, uint64_t host_id, const std::string& agent, const std::string& option) {
  Profiler p;
  {
    std::lock_guard<std::mutex> lock(profiler_mu);
    // Copied under the lock and called outside it, so a long profiler run does not block
    // SetProfiler.
    p = TheProfiler();
  }
  if (!p) {
    log::Println("prof: no profiler in this program; ignoring profiling", option);
    return;
  }
  Go("profiling", [p, api, host_id, agent, option] {
    if (Error err = p(api, host_id, agent, option)) log::Printf("%v", err);
  });
}

}  // namespace tq::metricagent::fw
