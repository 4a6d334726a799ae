/*
 * Turns the topology settings of a debug-variables snapshot into a cluster identifier, registers
 * it for the host, and reports the host's role. registerCluster runs getCmdline, clusterText and
 * clusterID in turn and returns before the API call when the command line is unusable;
 * sendClusterRole needs none of their results.
 */
#include "agents/tq-vitess-metrics/cluster.h"

#include "base/gofmt.h"
#include "base/hash.h"
#include "base/strings.h"
#include "log/log.h"

namespace tq::vitess {

std::string clusterText(const CmdlineMap& cmdline) {
  std::string text;
  // The order of the names and the comma feed the digest, so changing either gives every cluster a
  // new identifier.
  for (const char* name : {"topo_implementation", "topo_global_server_address", "topo_global_root"}) {
    const Result<std::string> value = getCmdVariable(cmdline, name);
    // One missing setting voids the whole text; a partial one would give clusters that differ only
    // in that setting the same identifier.
    if (!value.ok() || value->empty()) return "";
    if (!text.empty()) text += ',';
    text += *value;
  }
  return text;
}

std::string clusterID(const std::string& text) { return Sprintf("%016x", Md5First64(text)); }

void registerCluster(api_client::Client& api, uint64_t hostID, const nlohmann::json& snapshot) {
  Result<CmdlineMap> cmdline = getCmdline(snapshot);
  if (!cmdline.ok()) {
    log::Warnln("registerCluster:", cmdline.error());
    return;
  }
  const std::string text = clusterText(*cmdline);
  if (text.empty()) {
    log::Warnf("registerCluster: cmdline incomplete; cmdline = %#v", maskCmdline(*cmdline));
    return;
  }
  const std::string id = clusterID(text);
  api_client::ValueReply<int64_t> reply = api.Hosts.SetCluster(hostID, id);
  if (reply.error) {
    log::Warnf("registerCluster: SetCluster(%q)(%s) failed: %v", id, text, reply.error);
  } else if (reply.value != 0) {
    log::Printf("running on cluster %q (%s) with id %d", id, text, reply.value);
  } else {
    log::Printf("running standalone, cluster is %q (%s)", id, text);
  }
}

std::string sendClusterRole(api_client::Client& api, uint64_t hostID, bool vttablet, const nlohmann::json& snapshot) {
  std::string role = "vtgate";
  std::string state;
  if (vttablet) {
    role = "vttablet";
    if (snapshot.is_object()) {
      auto it = snapshot.find("TabletType");
      // A missing or non-string TabletType leaves the state empty, so the role is still sent and
      // the result is "vttablet,".
      if (it != snapshot.end() && it->is_string()) {
        state = ToLower(it->get<std::string>());
      }
    }
  }
  log::Printf("sending cluster role %q with state %q", role, state);
  api_client::Reply reply = api.Hosts.PutConfig(hostID, {{"role", role}, {"replica-state", state}});
  if (reply.error) {
    log::Warnln("error updating cluster state:", reply.error);
    return "unknown";
  }
  return role + "," + state;
}

}  // namespace tq::vitess
