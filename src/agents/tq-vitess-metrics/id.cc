#include "agents/tq-vitess-metrics/id.h"

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "log/log.h"

namespace tq::vitess {

namespace {

nlohmann::json& Snapshot() {
  static nlohmann::json* snapshot = new nlohmann::json();
  return *snapshot;
}

// "-cell" and "--cell" are option-like; "-5" and "-" are values.
bool OptionLike(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

}  // namespace

const nlohmann::json& DebugVarsSnapshot() { return Snapshot(); }

Result<bool> isTablet(vitessDB& client) {
  nlohmann::json vars;
  Error err = client.JsonRequest("/debug/vars", &vars);
  Snapshot() = vars;
  if (err) return err;
  if (!vars.is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                  vars.is_array() ? "array" : vars.is_string() ? "string" : vars.is_boolean() ? "bool" : "number");
  }
  TQ_ASSIGN_OR_RETURN(CmdlineMap cmdline, getCmdline(vars));
  const std::string& name = cmdline[""];
  if (name.find("vttablet") != std::string::npos) return true;
  if (name.find("vtgate") != std::string::npos) return false;
  return Errorf("cannot tell vtgate/vttablet, cmdline=%q", name);
}

Result<std::vector<std::string>> getRawCmdline(const nlohmann::json& snapshot) {
  if (!snapshot.is_object()) return Error::New("getRawCmdline: no cmdline");
  auto it = snapshot.find("cmdline");
  if (it == snapshot.end() || it->is_null()) return Error::New("getRawCmdline: no cmdline");
  if (!it->is_array() || it->empty()) return Error::New("getRawCmdline: invalid or blank cmdline");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const nlohmann::json& e : *it) {
    if (!e.is_string()) return Errorf("getRawCmdline: invalid component type %T", e);
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<CmdlineMap> getCmdline(const nlohmann::json& snapshot) {
  TQ_ASSIGN_OR_RETURN(std::vector<std::string> raw, getRawCmdline(snapshot));
  CmdlineMap m;
  m[""] = raw[0];
  if (raw[0].empty()) return Error::New("getCmdline: blank processname");
  std::optional<std::string> pending;
  for (size_t i = 1; i < raw.size(); ++i) {
    const std::string& arg = raw[i];
    if (pending) {
      if (OptionLike(arg)) {
        m[*pending] = "";
        pending = arg;
      } else {
        m[*pending] = arg;
        pending.reset();
      }
    } else if (OptionLike(arg)) {
      pending = arg;
    } else {
      log::Debugf("orphan cmdline value %q in %#v", arg, raw);
    }
  }
  if (pending) m[*pending] = "";
  return m;
}

Result<std::string> getCmdVariable(const CmdlineMap& cmdline, std::string_view name) {
  auto it = cmdline.find("-" + std::string(name));
  if (it == cmdline.end()) return Errorf("%s not found in cmdline", name);
  return it->second;
}

std::map<std::string, std::string> parseHostVars(const nlohmann::json& snapshot) {
  static const char* const kAllowed[] = {
      "BufferSize",     "BuildGitBranch", "BuildGitRev",      "BuildHost",  "BuildNumber",
      "BuildTimestamp", "BuildUser",      "GoArch",           "GoOS",       "GoVersion",
      "GrpcVersion",    "MaxFds",         "MaxResultSize",    "QueryPlanCacheCapacity",
      "SchemaReloadTime", "StreamBufferSize", "TabletShard",  "TabletType", "cmdline",
  };
  std::map<std::string, std::string> out;
  if (!snapshot.is_object()) return out;
  for (const char* name : kAllowed) {
    auto it = snapshot.find(name);
    if (it == snapshot.end()) continue;
    const nlohmann::json& v = *it;
    if (v.is_string()) {
      out[name] = v.get<std::string>();
    } else if (v.is_array()) {
      JsonWriter w;
      w.Value(v);
      if (w.error().ok()) out[name] = w.Take();
    } else if (v.is_number()) {
      out[name] = FormatFloat(v.get<double>(), 'g', -1);
    } else {
      log::Warnf("unknown type for host var %q: %T", name, v);
    }
  }
  return out;
}

}  // namespace tq::vitess
