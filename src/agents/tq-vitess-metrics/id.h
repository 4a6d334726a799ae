// What kind of Vitess server the agent watches, and its command line.
//
// `isTablet` reads /debug/vars once at start-up and keeps it as the
// debug-variables snapshot; the command line, the cluster's topology settings
// and the host variables are all taken from that snapshot, which never
// changes afterwards (readers need no lock).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agents/tq-vitess-metrics/connect.h"
#include "agents/tq-vitess-metrics/release.h"
#include "base/error.h"

namespace tq::vitess {

// The empty key holds the process name; every other key is the FlagKey of
// an option-like argument ("-cell" for -cell, --cell and --cell=zone1,
// "-topo_global_root" for --topo_global_root and --topo-global-root), with
// its value: the text after '=', else the argument after it, else "".
using CmdlineMap = std::map<std::string, std::string>;


// What stands in logs and uploads for the value of a secret flag.
inline constexpr char kMasked[] = "<sensitive>";

// Whether a flag name (without dashes) names a secret: one of its words
// (split at '_', '-' and '.') contains password, passwd, secret or token, or
// ends in key ("ssl_key", "apikey"; not "keyspace").
bool sensitiveFlag(std::string_view name);
// The command line, or its map, with the values of secret flags masked, for
// logs and uploads.
std::vector<std::string> maskCmdline(std::vector<std::string> args);
CmdlineMap maskCmdline(CmdlineMap cmdline);

// The snapshot stored by `isTablet` (null before).
const nlohmann::json& DebugVarsSnapshot();

// True for a vttablet, false for a vtgate; stores the snapshot.
Result<bool> isTablet(vitessDB& client);

Result<std::vector<std::string>> getRawCmdline(const nlohmann::json& snapshot = DebugVarsSnapshot());
Result<CmdlineMap> getCmdline(const nlohmann::json& snapshot = DebugVarsSnapshot());
// The value of the flag `name`, in either spelling ("%s not found in cmdline"
// when absent).
Result<std::string> getCmdVariable(const CmdlineMap& cmdline, std::string_view name);

// The allow-listed descriptive variables as texts, for the backend's host
// variables; the command line with its secrets masked.
std::map<std::string, std::string> parseHostVars(const nlohmann::json& snapshot = DebugVarsSnapshot());

}  // namespace tq::vitess
