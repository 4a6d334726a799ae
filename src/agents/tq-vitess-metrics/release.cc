/*
 * Turns a server's debug variables into a release profile, and its command line into a short
 * account of what its query log leaves out. ReleaseOf records the flag style first, then takes the
 * major number from a published version, and only without a usable one looks for signs of a newer
 * server. FlagKey gives flag names one spelling, so QuerylogThinning finds an entry whichever way
 * the server wrote it.
 */
#include "agents/tq-vitess-metrics/release.h"

#include <algorithm>
#include <charconv>

#include "base/gofmt.h"

namespace tq::vitess {

namespace {

// Whether the command line's options are all written `--name` (and there is
// at least one).
bool DoubleDashOnly(const nlohmann::json& cmdline) {
  if (!cmdline.is_array()) return false;
  int options = 0;
  // Element 0 is the program's path, so the scan starts at 1.
  for (size_t i = 1; i < cmdline.size(); ++i) {
    if (!cmdline[i].is_string()) continue;
    const std::string& arg = cmdline[i].get_ref<const std::string&>();
    // A dash followed by a digit is the value of the flag before it: in `-port -1` the "-1" is
    // skipped, so a negative number does not count as a single-dash option. A lone "-" is skipped
    // too.
    if (arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9')) continue;  // a value
    if (!arg.starts_with("--")) return false;
    ++options;
  }
  return options > 0;
}

bool SaysPrimary(const nlohmann::json& vars) {
  if (const auto t = vars.find("TabletType"); t != vars.end() && t->is_string()) {
    std::string word = t->get<std::string>();
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word == "primary") return true;
  }
  if (const auto h = vars.find("HealthcheckConnections"); h != vars.end() && h->is_object()) {
    for (const auto& [key, value] : h->items()) {
      if (key.ends_with(".primary")) return true;
    }
  }
  return false;
}

}  // namespace

std::string ReleaseProfile::Flag(std::string_view name) const {
  // Either sign is enough: a profile still at major 10 gives "--sql" when the server's command
  // line used only double dashes.
  return (major >= 15 || doubleDashOnly ? "--" : "-") + std::string(name);
}

std::string ReleaseProfile::Describe() const {
  if (published) return version;
  return Sprintf("%d or later (not published)", major);
}

ReleaseProfile ReleaseOf(const nlohmann::json& snapshot) {
  ReleaseProfile p;
  if (!snapshot.is_object()) return p;
  if (const auto cmdline = snapshot.find("cmdline"); cmdline != snapshot.end()) {
    p.doubleDashOnly = DoubleDashOnly(*cmdline);
  }
  if (const auto v = snapshot.find("BuildVersion"); v != snapshot.end() && v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    int major = 0;
    // Parsing stops at the first non-digit, so "22.0.1" gives 22 and "20.0.0-SNAPSHOT" gives 20.
    // "unknown" yields an error and falls through to the signs below.
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), major);
    if (ec == std::errc() && ptr != text.data() && major >= 10 && major < 1000) {
      p.major = major;
      p.published = true;
      p.version = text;
      return p;
    }
  }
  if (SaysPrimary(snapshot)) p.major = 12;
  return p;
}

std::string FlagKey(std::string_view name) {
  std::string key = "-" + std::string(name);
  // Starting one past the beginning keeps the leading dash: "querylog-mode" becomes
  // "-querylog_mode".
  std::replace(key.begin() + 1, key.end(), '-', '_');
  return key;
}

std::string QuerylogThinning(const std::map<std::string, std::string>& cmdline) {
  const auto value = [&cmdline](std::string_view name) -> std::string {
    const auto it = cmdline.find(FlagKey(name));
    return it == cmdline.end() ? "" : it->second;
  };
  std::vector<std::string> parts;
  if (const std::string tag = value("querylog-filter-tag"); !tag.empty())
    parts.push_back(Sprintf("filter tag %q", tag));
  if (const std::string rows = value("querylog-row-threshold"); !rows.empty() && rows != "0") {
    parts.push_back("row threshold " + rows);
  }
  if (const std::string time = value("querylog-time-threshold"); !time.empty() && time != "0" && time != "0s") {
    parts.push_back("time threshold " + time);
  }
  if (value("querylog-mode") == "error") parts.push_back("errors only");
  // This return comes before the sample rate is read, so a rate with no filter beside it yields an
  // empty text.
  if (parts.empty()) return "";
  if (const std::string rate = value("querylog-sample-rate"); !rate.empty() && rate != "0") {
    parts.push_back("sample rate " + rate);
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

const std::vector<std::pair<std::string_view, std::string_view>>& RenamedVariables() {
  // Release 12 added the lag under its new name; 15 dropped the old one.
  static const std::vector<std::pair<std::string_view, std::string_view>> renamed = {
      {"VReplicationSecondsBehindMasterMax", "VReplicationLagSecondsMax"},
  };
  return renamed;
}

}  // namespace tq::vitess
