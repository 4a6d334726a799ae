// Cluster registration: every agent of a Vitess cluster derives the same
// cluster identifier from the cluster's topology settings and registers it for
// its host, and tells the backend which role its host plays. Both run once at
// start-up; failures are logged and never stop the agent.
#pragma once

#include <cstdint>
#include <string>

#include "agents/tq-vitess-metrics/id.h"
#include "api-client/client.h"

namespace tq::vitess {

// "-topo_implementation", "-topo_global_server_address" and
// "-topo_global_root" joined with ","; empty when one of them is missing or
// empty.
std::string clusterText(const CmdlineMap& cmdline);
// The identifier of a cluster text: the first 8 bytes of its MD5 digest,
// big-endian, as 16 hexadecimal digits.
std::string clusterID(const std::string& text);

// Computes and registers the cluster identifier of the command line in the
// debug-variables snapshot.
void registerCluster(api_client::Client& api, uint64_t hostID, const nlohmann::json& snapshot = DebugVarsSnapshot());

// Sends the role record and returns "role,replica-state", or "unknown" when
// the backend refused it.
std::string sendClusterRole(api_client::Client& api, uint64_t hostID, bool vttablet,
                            const nlohmann::json& snapshot = DebugVarsSnapshot());

}  // namespace tq::vitess
