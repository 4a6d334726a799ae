// What kind of Vitess server the agent watches, and its command line.
//
// `isTablet` reads /debug/vars once at start-up and keeps it as the
// debug-variables snapshot; the command line, the cluster's topology settings
// and the host variables are all taken from that snapshot, which never
// changes afterwards (readers need no lock).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/tq-vitess-metrics/connect.h"
#include "base/error.h"

namespace tq::vitess {

// The empty key holds the process name; every other key is an option-like
// argument as written ("-cell", "--cell"), with the argument after it or "".
using CmdlineMap = std::map<std::string, std::string>;

// The snapshot stored by `isTablet` (null before).
const nlohmann::json& DebugVarsSnapshot();

// True for a vttablet, false for a vtgate; stores the snapshot.
Result<bool> isTablet(vitessDB& client);

Result<std::vector<std::string>> getRawCmdline(const nlohmann::json& snapshot = DebugVarsSnapshot());
Result<CmdlineMap> getCmdline(const nlohmann::json& snapshot = DebugVarsSnapshot());
// The value of the option "-" + name ("%s not found in cmdline" when absent).
Result<std::string> getCmdVariable(const CmdlineMap& cmdline, std::string_view name);

// The allow-listed descriptive variables as texts, for the backend's host
// variables.
std::map<std::string, std::string> parseHostVars(const nlohmann::json& snapshot = DebugVarsSnapshot());

}  // namespace tq::vitess
