/*
 * Classifies a server as vttablet or vtgate from its debug variables, and turns the command line
 * found there into a flag map, masked copies and host variables. isTablet fills one process-wide
 * snapshot that the readers use by default, so it has to run before they are called without an
 * argument. getRawCmdline checks the shape of the list, and getCmdline then pairs flags with
 * values. Masking shares one name test between its two forms.
 */
#include "agents/tq-vitess-metrics/id.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "log/log.h"

namespace tq::vitess {

namespace {

// Allocated on first use and never deleted, so the reference stays valid even during static
// destruction at exit.
nlohmann::json& Snapshot() {
  static nlohmann::json* snapshot = new nlohmann::json();
  return *snapshot;
}

// "-cell" and "--cell" are option-like; "-5" and "-" are values.
bool OptionLike(std::string_view arg) { return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9'); }

// An option-like argument as its name without dashes and, for "name=value",
// the value written with it.
struct Flag {
  std::string_view name;
  std::optional<std::string_view> value;
};

// Only the first '=' splits: "--expr=a=b" gives "expr" and "a=b". Both views point into the
// caller's text and die with it.
Flag SplitFlag(std::string_view arg) {
  // For an argument of dashes alone the search returns npos; the clamp then leaves an empty name.
  arg.remove_prefix(std::min(arg.find_first_not_of('-'), arg.size()));
  const size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return {arg, std::nullopt};
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

}  // namespace

bool sensitiveFlag(std::string_view name) {
  const std::string lower = ToLower(name);
  size_t start = 0;
  // With "ssl_key" the words are "ssl" and, from index 4, "key". Start may equal the size after a
  // trailing separator; that empty word matches nothing and ends the loop.
  while (start <= lower.size()) {
    size_t end = lower.find_first_of("_-.", start);
    if (end == std::string::npos) end = lower.size();
    const std::string_view word = std::string_view(lower).substr(start, end - start);
    for (std::string_view secret : {"password", "passwd", "secret", "token"}) {
      if (word.find(secret) != std::string_view::npos) return true;
    }
    // "key" and "apikey", but not "keyspace".
    if (word.ends_with("key")) return true;
    start = end + 1;
  }
  return false;
}

std::vector<std::string> maskCmdline(std::vector<std::string> args) {
  bool maskNext = false;
  // Argument 0 is the process name and is never masked.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string& arg = args[i];
    if (!OptionLike(arg)) {
      if (maskNext) arg = kMasked;
      maskNext = false;
      continue;
    }
    const Flag f = SplitFlag(arg);
    // An option after a secret flag is not its value: in "--vault_token --cell z1" nothing is
    // masked.
    maskNext = false;
    if (!sensitiveFlag(f.name)) continue;
    if (f.value) {
      // The value is the tail of arg, so cutting its 7 characters from "--db_password=hunter2"
      // leaves "--db_password=". f views arg and must not be used after this.
      arg.resize(arg.size() - f.value->size());
      arg += kMasked;
    } else {
      maskNext = true;
    }
  }
  return args;
}

CmdlineMap maskCmdline(CmdlineMap cmdline) {
  for (auto& [key, value] : cmdline) {
    // An empty value stays empty, showing that the flag had none.
    if (!key.empty() && !value.empty() && sensitiveFlag(SplitFlag(key).name)) value = kMasked;
  }
  return cmdline;
}

const nlohmann::json& DebugVarsSnapshot() { return Snapshot(); }

Result<bool> isTablet(vitessDB& client) {
  nlohmann::json vars;
  Error err = client.JsonRequest("/debug/vars", &vars);
  // Stored before the checks, so a failed or unusable answer also replaces the earlier snapshot.
  Snapshot() = vars;
  if (err) return err;
  if (!vars.is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                  vars.is_array()     ? "array"
                  : vars.is_string()  ? "string"
                  : vars.is_boolean() ? "bool"
                                      : "number");
  }
  TQ_ASSIGN_OR_RETURN(CmdlineMap cmdline, getCmdline(vars));
  // getCmdline has succeeded, so this entry exists and is not empty.
  const std::string& name = cmdline[""];
  // A substring match accepts full paths; vttablet goes first, so "vtgate-vttablet" counts as a
  // tablet.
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
    // One component that is not a string fails the whole list. On success the list has at least
    // one element, which getCmdline relies on.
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
  // Keys are "-" + the name, however many dashes it was written with, and a
  // value may follow the name after '=' or as the next argument: current
  // servers write --name=value, older ones -name value.
  std::optional<std::string> pending;
  for (size_t i = 1; i < raw.size(); ++i) {
    const std::string& arg = raw[i];
    if (OptionLike(arg)) {
      // The waiting flag got no value before this option. Writing by key also means the last of
      // repeated flags wins.
      if (pending) m[*pending] = "";
      const Flag f = SplitFlag(arg);
      std::string key = FlagKey(f.name);
      if (f.value) {
        m[std::move(key)] = std::string(*f.value);
        pending.reset();
      } else {
        pending = std::move(key);
      }
    } else if (pending) {
      m[*pending] = arg;
      pending.reset();
    } else {
      // No flag is waiting, as for "zone1" in "vtgate zone1 -cell", so the value stays out of the
      // map.
      log::Debugf("orphan cmdline value %q in %#v", arg, maskCmdline(raw));
    }
  }
  if (pending) m[*pending] = "";
  return m;
}

Result<std::string> getCmdVariable(const CmdlineMap& cmdline, std::string_view name) {
  auto it = cmdline.find(FlagKey(name));
  if (it == cmdline.end()) return Errorf("%s not found in cmdline", name);
  return it->second;
}

std::map<std::string, std::string> parseHostVars(const nlohmann::json& snapshot) {
  static const char* const kAllowed[] = {
      "BufferSize",
      "BuildGitBranch",
      "BuildGitRev",
      "BuildHost",
      "BuildNumber",
      "BuildTimestamp",
      "BuildUser",
      "GoArch",
      "GoOS",
      "GoVersion",
      "GrpcVersion",
      "MaxFds",
      "MaxResultSize",
      "QueryPlanCacheCapacity",
      "SchemaReloadTime",
      "StreamBufferSize",
      "TabletShard",
      "TabletType",
      "cmdline",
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
      if (std::string_view(name) == "cmdline") {
        // Sent only as a list of texts, with its secrets masked.
        Result<std::vector<std::string>> raw = getRawCmdline(snapshot);
        // A malformed command line drops just this variable; the others are still returned.
        if (!raw.ok()) continue;
        w.Value(nlohmann::json(maskCmdline(std::move(*raw))));
      } else {
        w.Value(v);
      }
      if (w.error().ok()) out[name] = w.Take();
    } else if (v.is_number()) {
      // Shortest form by way of a double: 65536 stays "65536", but 1048576 becomes "1.048576e+06".
      out[name] = FormatFloat(v.get<double>(), 'g', -1);
    } else {
      log::Warnf("unknown type for host var %q: %T", name, v);
    }
  }
  return out;
}

}  // namespace tq::vitess
