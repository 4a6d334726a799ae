// The explain environment: what `vtexplain` needs to simulate the cluster,
// prepared once when the explain worker starts.
//
// Both tools sit in the directory of the watched Vitess executable (the first
// element of its command line). The VSchema comes from the server's
// /debug/vschema in its running form and is reshaped into the source form
// that `vtexplain` reads; the CREATE statements come from `vtctl GetSchema`
// on every primary tablet of every cell. Nothing is refreshed afterwards: a
// schema change is seen after the agent's next start.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/tq-vitess-metrics/connect.h"
#include "agents/tq-vitess-metrics/release.h"
#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"

namespace tq::vitess {

// The schema text may hold at most this many bytes ("100 KiB" in the error).
inline constexpr size_t kMaxDBSchema = 100000;
// Each run of either tool ends after this long.
inline constexpr Duration kToolTimeLimit = std::chrono::seconds(3);
// Standard output kept of a tool run; a run that prints more fails. Standard
// error kept for the error text (the rest is read and thrown away).
inline constexpr size_t kMaxToolOutput = 4 << 20;
inline constexpr size_t kMaxToolErrorText = 4096;

struct ExplainEnv {
  std::string vtexplainPath;  // empty until found
  std::string vtctlPath;
  std::string vschema;  // the reshaped VSchema, JSON
  std::string schema;   // every table definition followed by ";\n"
  // "-topo_implementation", value, "-topo_global_server_address", value,
  // "-topo_global_root", value (with "--" for a release that takes only
  // that form).
  std::vector<std::string> topoArgs;
  // The server's release: the tools' flag form and the primary's type word.
  ReleaseProfile release;
  // Closing it kills a running tool (the agent is stopping).
  std::shared_ptr<Signal> cancel;
};

// Fills `env` from the server's command line in `snapshot` (its debug
// variables), its /debug/vschema (through `client`) and the `vtctl` runs.
// Each step fails with its own text; a tool's path is kept once it passed its
// checks.
Error initExplain(vitessDB& client, const nlohmann::json& snapshot, ExplainEnv& env);

// Reshapes the running-form VSchema in place and returns its "keyspaces"
// object as JSON.
Result<std::string> parseVschema(nlohmann::json& vschema);

// The CREATE statements of all primary tablets, each followed by ";\n".
Result<std::string> getDBSchema(const ExplainEnv& env);

// One run of either tool (`argv`, the program first) with the tool limits:
// its time, its standard output, the kept start of its standard error
// (`stderrLimit` bytes) and the agent's stop. Its error is the run's, or
// "output longer than N bytes".
struct ToolRun {
  std::string out, err;
  Error error;
};
ToolRun RunTool(const ExplainEnv& env, std::vector<std::string> argv, size_t stderrLimit);

// Runs `vtctl` with `args` (the topology arguments first, then the command)
// and returns its standard output.
Result<std::string> sendCmdToVTClient(const ExplainEnv& env, const std::vector<std::string>& args);

}  // namespace tq::vitess
