// The link to the host's traffic-capturing agent, which sends query samples:
// this agent listens at <run-dir>/<agent>_<host id>/ipc and the capture agent
// connects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/links.h"

namespace tq::metricagent {

// exitRequest: closed by the owner to stop the link; exitCompleted: closed by
// the link once it has fully stopped.
using ctsChannels = common::LinkChannels;

// The endpoint path of the capture agent's link.
std::string SnifferSocketPath(std::string_view runDir, std::string_view agentName, uint64_t hostId);

// Starts the passive link (check-in "connectToSniffer", a supervised task) at
// the path for `agentName`, the host id and the run directory of the options,
// with `handlers` on every connection. After start-up has read the options.
ctsChannels ConnectToSniffer(const std::string& agentName, std::vector<common::CommFunc> handlers);

}  // namespace tq::metricagent
