/*
 * Keeps the agent's settings and its query tag lists as two process-wide objects, and fills the
 * settings from the configuration at startup. ConfigInit binds each option to a field of the
 * shared Options, parses, and then either ends the program or leaves the fields ready for readers
 * through Opts(). The tag lists are separate state: parsing only stores the option text, and the
 * lists change only through SetQueryTagLists.
 */
#include "agents/dbagent/options.h"

#include "agents/common/licence.h"
#include "agents/dbagent/tag_lists.h"
#include "base/gofmt.h"
#include "log/log.h"

namespace tq::dbagent {

// Created on first use and never deleted, so the reference stays valid even while other static
// objects are being destroyed at exit.
Options& Opts() {
  static Options* opts = new Options();
  return *opts;
}

namespace {
// File-local, so other code gets only the const view from QueryTagLists and has to go through
// SetQueryTagLists to change anything.
TagLists& MutableTagLists() {
  static TagLists* lists = new TagLists();
  return *lists;
}
}  // namespace

const TagLists& QueryTagLists() { return MutableTagLists(); }

// Replaces both lists rather than merging: an empty vector clears its list, and duplicates
// collapse in the set. The sets are assigned in place without a lock, so no other thread may be
// reading them during the call.
void SetQueryTagLists(const std::vector<std::string>& deny, const std::vector<std::string>& allow) {
  TagLists& l = MutableTagLists();
  l.deny = std::unordered_set<std::string>(deny.begin(), deny.end());
  l.allow = std::unordered_set<std::string>(allow.begin(), allow.end());
}

// Each name must match the spelling used in RegisterOptions, where these options are still
// registered like the rest.
const std::vector<std::string_view> kHiddenOptions = {
    "license",
    "help-secret",
    "disable-tagging",
    "disable-db-metrics",
    "disable-user-metrics",
    "disable-caller-metrics",
    "digest-stopwords",
    "enable-cardinality-metrics",
    "max-cardinality-slots",
    "dry-run",
    "tag-blacklist",
};

// The configuration receives pointers into `o`, so `o` must stay alive until parsing is done.
void RegisterOptions(config::Config& cfg, Options& o) {
  for (std::string_view name : kHiddenOptions) cfg.AddHidden(name);

  cfg.Add(&o.license, "license", "Print the usage terms of this program");
  cfg.Add(&o.help_secret, "help-secret", "Print all configuration options");
  cfg.Add(&o.log_level, "log-level",
          Sprintf("Logging level (%s, %s, ... %s)", log::LevelName(log::DISABLED), log::LevelName(log::FATAL),
                  log::LevelName(log::DEBUG)));
  cfg.Add(&o.disable_tagging, "disable-tagging", "Disable query comment tagging feature");
  cfg.Add(&o.disable_db_metrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  cfg.Add(&o.disable_user_metrics, "disable-user-metrics", "Disable per-user metrics for queries");
  cfg.Add(&o.disable_caller_metrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  cfg.Add(&o.host_id, "host-id", "Perform work related to this host ID");
  cfg.Add(&o.digest_metrics, "digest-metrics",
          "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  cfg.Add(&o.digest_hex_in_object_names, "digest-hex-in-object-names",
          "Digest hex values in object names (disabling only supported in SQL dbs)");
  cfg.Add(&o.digest_stopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  cfg.Add(&o.max_sample_slots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  cfg.Add(&o.tag_delimiters, "tag-delimiters",
          "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  cfg.Add(&o.max_tag_slots, "max-tag-slots",
          "Max number of query tags to remember in order to avoid sending duplicates");
  cfg.Add(&o.tag_denylist, "tag-denylist", "List of comma separated tags to be ignored");
  // Shares its field with tag-denylist, so the old spelling still works but the two cannot hold
  // separate lists.
  cfg.Add(&o.tag_denylist, "tag-blacklist", "DEPRECATED");
  cfg.Add(&o.tag_allowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  cfg.Add(&o.enable_query_tags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  cfg.Add(&o.dry_run, "dry-run", "If enabled, writes to the API are muted");
  cfg.Add(&o.max_avg_digest_rate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  cfg.Add(&o.enable_cardinality_metrics, "enable-cardinality-metrics", "DEPRECATED");
  cfg.Add(&o.max_cardinality_slots, "max-cardinality-slots", "DEPRECATED");
  cfg.Add(&o.sample_interval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  cfg.Add(&o.sample_min_family_time, "sample-min-family-time",
          "Minimum total family time in seconds to consider for sampling");
  cfg.Add(&o.sample_rate_limit, "sample-rate-limit", "Minimum seconds between samples");
  cfg.Add(&o.max_sample_length, "max-sample-length", "Max length [truncation] for queries to be sampled");
  cfg.Add(&o.max_important_sample_length, "max-important-sample-length",
          "Max length [truncation] for important queries to be sampled");
  cfg.Add(&o.query_log, "query-log",
          "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
}

void ConfigInit(config::Config& cfg, const common::StartupExits& exits) {
  Options& o = Opts();
  RegisterOptions(cfg, o);
  Result<config::ParseOutcome> parsed = cfg.Parse();
  // The code below relies on this call not returning, since a failed parse has no outcome to read.
  if (!parsed.ok()) exits.Fatal(1, parsed.error().message());
  // Tests whether a code is present, not its value, so an exit code of 0 ends the program too.
  if (parsed->exit_code) exits.Exit(*parsed->exit_code, "");
  if (o.help_secret) {
    cfg.Usage(true);
    exits.Exit(0, "");
  }
  if (o.license) {
    exits.Out(common::LicenceText(cfg.Name, cfg.Version.str()));
    exits.Exit(0, "");
  }
  log::SetLevel(o.log_level);
  // Zero counts as not given. Checked last so that the help and licence options work without a
  // host ID.
  if (o.host_id == 0) exits.Fatal(1, "host-id flag required.");
}

}  // namespace tq::dbagent
