// The common start-up of the framework's agents.
//
// The agent's entry puts its identity into a configuration, registers its own
// options, sets the host type and its shutdown function, and calls
// `ConfigInit` once. ConfigInit registers the framework and query-statistics
// options, parses every option source, and brings up the process-wide
// services in a fixed order: log level, host-id and token checks, one
// processor, the backend client, the network, the remote configuration, log
// target, single-instance lock, signal handling, configuration report,
// start-up check-in and event, the digest and sampling settings, the shared
// ticker and the host tag syncer. Any failure ends the process:
//
//   status 1  configuration parse error, missing host-id, bad log-type or log
//             file, bad tags-sync-mode, bad binding namespace, bad regular
//             expressions or sample patterns (logged at FATAL)
//   status 3  "api-token flag required."
//   status 4  "bad proxy:" and the error
//   status 5  "another instance appears to be running" (standard error only)
//   status 7  "failed to get config from the API:" and the error
//   status 0  help, version, help-secret and license output
//
// After it returns the options are final and only read, and the objects
// below exist for the life of the process. Runs on the start-up path, before
// the agent's tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/common/startup_exits.h"
#include "agents/metricagent/features.h"
#include "agents/metricagent/framework_link.h"
#include "agents/tags/tags.h"
#include "base/error.h"
#include "config/config.h"
#include "core/polytick/polytick.h"

namespace tq::api_client {
class Client;
}

namespace tq::metricagent {

// The database type of the agent ("vitess"): the credential type asked of
// the backend and the %t of option credentials-file. Set before ConfigInit.
void SetHostType(std::string type);
const std::string& HostType();

// The agent's shutdown function, handed to the signal handler; registered
// before ConfigInit.
void SetShutdownFunction(fw::ShutdownFunc fn);

// The profiler for option profiling (prof::Profile), set by the program's
// entry before ConfigInit.
inline void SetProfiler(fw::Profiler profiler) { fw::SetProfiler(std::move(profiler)); }

// What start-up does that a test run in-process must replace.
struct StartupHooks {
  common::StartupExits exits = common::DefaultStartupExits();
  // Starts signal handling; the default starts the agent's handler.
  std::function<void()> start_signals;
};

// The start-up sequence on `cfg`, whose identity (Name, Version, ...) and
// command line are set.
void ConfigInit(config::Config& cfg, const StartupHooks& hooks = StartupHooks{});

// The backend client created by ConfigInit (null before).
api_client::Client* API();
// The shared one-second ticker (ticks on whole seconds) created by ConfigInit.
std::shared_ptr<polytick::Ticker> SharedTicker();
// The host tag syncer created by ConfigInit.
std::shared_ptr<tags::Syncer> HostTagSyncer();

// What the framework features (InitFeatures, features.h) are made from, after
// ConfigInit: the agent's name and host, the backend client and the sample
// options.
FeatureSettings FrameworkFeatureSettings(const std::string& agent_name);

// Derived values, in the order start-up settles them.

// max-sample-length and max-important-sample-length: below 1 or above 63488
// becomes 63488; then the important length is raised to the other.
inline constexpr int64_t kMaxSampleLength = 63488;
void ClampSampleLengths(int64_t& max_sample_length, int64_t& max_important_sample_length);
// max-digest-length: below 1 or above 65000 becomes 65000.
int64_t ClampDigestLength(int64_t n);
// credentials-file: every "%h" becomes the host id in decimal, every "%t" the host type.
std::string ReplaceCredentialsPlaceholders(std::string path, uint64_t host_id, const std::string& host_type);

}  // namespace tq::metricagent
