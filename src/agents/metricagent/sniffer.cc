/*
 * Derives the socket path from the run directory, agent name and host id, and starts the capture
 * link there under GoRobust.
 */
#include "agents/metricagent/sniffer.h"

#include "agents/common/path.h"
#include "agents/dbagent/options.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/robust.h"
#include "base/gofmt.h"

namespace tq::metricagent {

std::string SnifferSocketPath(std::string_view runDir, std::string_view agentName, uint64_t hostId) {
  // Agent "a" on host 42 gets the directory "a_42", so agents and hosts that share a run directory
  // keep separate endpoints.
  return common::JoinPath({runDir, Sprintf("%s_%d", agentName, hostId), "ipc"});
}

ctsChannels ConnectToSniffer(const std::string& agentName, std::vector<common::CommFunc> handlers) {
  return common::ConnectAgents(SnifferSocketPath(Opts().run_dir, agentName, dbagent::Opts().host_id),
                               "connectToSniffer", false, GoRobust, std::move(handlers));
}

}  // namespace tq::metricagent
