// What differs between the Vitess releases the agent reads (10 to 22), in one
// place. A profile is chosen once per connection from the server's debug
// variables and consulted where a release changed what the agent sees or
// runs:
// - the word of a primary tablet in the tools' output ("master" up to 11,
//   "primary" from 12);
// - the flag form of the tools (`-name` up to 14, where the Go flag package
//   took both forms; only `--name` from 15);
// - debug variables renamed between releases.
// The query log needs no profile: its lines tell their layout themselves
// (querylog.h).
//
// Release 19 on publishes its version ("BuildVersion"); for older servers
// the profile is told from what the server shows: "primary" in its tablet
// type or health-check keys means 12 or later, a command line written only
// with `--name` flags means 15 or later (any release reads them, so the tools
// get them too). Without such a sign the profile is release 10's.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::vitess {

struct ReleaseProfile {
  int major = 10;          // the release line, or the oldest one the signs allow
  bool published = false;  // the server said its version
  std::string version;     // as published ("22.0.1"), else empty

  // The tablet type of a primary in `vtctl ListAllTablets`.
  std::string_view PrimaryType() const { return major >= 12 ? "primary" : "master"; }
  // A flag as the tools of this release take it: "-name" or "--name".
  std::string Flag(std::string_view name) const;
  // For the log: "22.0.1" or "10 or later (not published)".
  std::string Describe() const;

  bool doubleDashOnly = false;  // the server's own command line uses only `--name` flags
};

// The profile of the server whose debug variables are `snapshot`.
ReleaseProfile ReleaseOf(const nlohmann::json& snapshot);

// The key of a flag name in the command-line map (id.h): "-" and the name
// with each '-' written as '_'. Vitess reads '-' and '_' in a flag name as
// the same (its releases from 23 on spell their flags with dashes), and so
// does the agent.
std::string FlagKey(std::string_view name);

// How the server thins its query log, from its command line (keyed by
// FlagKey, as getCmdline gives it): "filter tag \"x\", row
// threshold 100, ..."; empty when it logs every statement. A filter tag, a
// row or time threshold and the errors-only mode (22) leave statements out; a
// sample rate (20 on) adds a random share of the statements those filters
// leave out and changes nothing without one, so the counts cannot be scaled
// back to the server's traffic.
std::string QuerylogThinning(const std::map<std::string, std::string>& cmdline);

// Debug variables that a release renamed: the name the catalogue reads, and
// the name later releases publish instead. A server publishing only the new
// name is read under the old.
const std::vector<std::pair<std::string_view, std::string_view>>& RenamedVariables();

}  // namespace tq::vitess
