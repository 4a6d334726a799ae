// Where start-up and the connection loop meet the rest of the agent
// framework: the single-instance lock, signal handling, check-ins, feature
// states, profiling and the uptime counter. Each function here is a thin call
// into the module that owns the behaviour.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/metricagent/connect.h"
#include "agents/signals/signals.h"
#include "base/error.h"

namespace tq::api_client {
class Client;
}

namespace tq::metricagent::fw {

// options::IsSupervisorChild.
bool IsSupervisorChild();
// locking::LockProcess: an exclusive lock on dir/name held until the process ends.
Error LockProcess(const std::string& dir, const std::string& name);

// The agent's shutdown function (signals::ShutdownFunc).
using ShutdownFunc = signals::ShutdownFunc;
// Starts the agent's signal handler in a task of its own.
void StartSignalHandler(api_client::Client* api, uint64_t host_id, const std::string& agent, const std::string& version,
                        ShutdownFunc shutdown);

// checkin::Setup, one checkin::Send and checkin::SendStartupEvent.
void CheckinStartup(const std::string& agent, const std::string& version, const std::string& build,
                    api_client::Client* api, uint64_t host_id);

// The profiler of option profiling (prof::Profile). It links the profilers
// and a replacement allocator into the program, so only the program's entry
// links it and hands it over here before start-up.
using Profiler =
    std::function<Error(api_client::Client* api, uint64_t host_id, std::string_view agent, std::string_view option)>;
void SetProfiler(Profiler profiler);
// Runs the profiler in a task of its own and logs its error at INFO; without
// a profiler the request is logged and ignored.
void StartProfiling(api_client::Client* api, uint64_t host_id, const std::string& agent, const std::string& option);

// The check-in "connectToDB" and the feature "DB Connection".
std::unique_ptr<ConnectReporter> NewConnectReporter(uint64_t host_id);

// The process uptime in seconds.
uint32_t Uptime();

}  // namespace tq::metricagent::fw
