/*
 * Holds the framework's options for the process and ties each one to its name, help text and
 * storage. RegisterOptions gives the configuration a pointer to each field of an Options object,
 * so that object must live as long as the configuration may write to it; the one from Opts() lives
 * until the process ends. No defaults appear here: they are the field initialisers of Options.
 * Registration has to come before parsing, and the fields have no lock, so writes belong in
 * start-up, before other tasks read them.
 */
#include "agents/metricagent/options.h"

#include "base/gofmt.h"

namespace tq::metricagent {

Options& Opts() {
  // Created on first use, which the language makes thread-safe, and never freed, so tasks still
  // running at exit can read it.
  static Options* opts = new Options();
  return *opts;
}

// Tied to the registrations below by spelling alone, so a renamed option must be changed in both
// places. An entry need not belong to this table: dry-run is listed but not added below. The
// vector is built during static initialisation, so RegisterOptions must not be called from another
// file's static initialiser.
const std::vector<std::string_view> kHiddenOptions = {
    "robust-rate",
    "robust-timeout",
    "fetch-config",
    "profiling",
    "pid-dir",
    "override-os-certs",
    "skip-certs",
    "sample-batch-size",
    "strip-columns-regexp",
    "strip-columns-regexp-insert",
    "strip-columns-regexp-select",
    "strip-columns-regexp-update",
    "security-gateway",
    "dry-run",
};

std::string BindingHelp(std::string_view agent_name) {
  std::string name(agent_name);
  // 7 is the length of "metrics". A name without that word is used unchanged: "tq-agent" gives
  // "The bindings given to tq-agent for this host".
  if (size_t at = name.find("metrics"); at != std::string::npos) name.replace(at, 7, "query");
  return "The bindings given to " + name + " for this host";
}

// A new option needs a field with its default in Options and an Add here, plus an entry in
// kHiddenOptions if it is to be hidden or an AddSensitive if its value is a secret.
void RegisterOptions(config::Config& cfg, Options& o) {
  cfg.AddSensitive("api-token");
  for (std::string_view name : kHiddenOptions) cfg.AddHidden(name);

  cfg.Add(&o.credentials_file, "credentials-file",
          "JSON DB credentials file. If present, agent will use it instead of API. Supported placeholders: %h host "
          "number, %t host type");
  cfg.Add(&o.aggr_bin_proto, "aggr-bin-proto", "Use the binary protocol when sending to tq-aggregator");
  // Still registered although deprecated: without this line the name would be unknown to set-ups
  // that still give it.
  cfg.Add(&o.sample_batch_size, "sample-batch-size", "DEPRECATED");
  // With the defaults, extra data is gathered for 15 s and another fault can trigger after 120 s.
  cfg.Add(&o.fault_duration, "fault-duration", "How long to gather extra data when there is a fault");
  cfg.Add(&o.fault_interlude, "fault-interlude", "How long after a fault before triggering another");
  // The task runner does not read these two fields: SetRobustOptions copies the values, so a later
  // change here has no effect on supervised tasks by itself.
  cfg.Add(&o.robust_rate, "robust-rate", "Maximum permitted panics per second");
  cfg.Add(&o.robust_timeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  // A list, not a single value. The default names a path under {RUNDIR} first and a local host and
  // port second; the placeholder is plain text at this point.
  cfg.Add(&o.aggr_uri, "aggr-uri", "The URI of the Tervane tq-aggregator agent");
  // cfg.Name must already be set, since the help text is built from it right here and does not
  // follow a later change.
  cfg.Add(&o.binding, "binding", BindingHelp(cfg.Name));
  cfg.Add(&o.proxy_uri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  cfg.Add(&o.api_uri, "api-uri", "The URI of the Tervane API");
  cfg.Add(&o.override_os_certs, "override-os-certs",
          "Use embedded CA certificates instead of the ones supplied by the OS");
  // While this is on, TLS no longer proves who the server is; the default is off.
  cfg.Add(&o.skip_certs, "skip-certs",
          "Make TLS accept any certificate presented by the server and any host name in that certificate");
  cfg.Add(&o.api_token, "api-token", "The token to use for API communications");
  cfg.Add(&o.query_obfuscation, "query-obfuscation", Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  // "No limit" is written differently from option to option: -1 here, but zero for log-max-size
  // (no rotation) and log-max-backups.
  cfg.Add(&o.max_digest_length, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  cfg.Add(&o.log_dir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  cfg.Add(&o.log_type, "log-type", "Output type for logging (file|syslog|stderr)");
  cfg.Add(&o.log_max_size, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  cfg.Add(&o.log_max_backups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  cfg.Add(&o.profiling, "profiling", "Send runtime profiles to the API, given as type/interval (for example cpu/30s)");
  cfg.Add(&o.fetch_config, "fetch-config", "Fetch configuration from, and report it to, the API");
  cfg.Add(&o.lock_dir, "lock-dir", "Directory where this program will write its lock file");
  cfg.Add(&o.pid_dir, "pid-dir", "Directory where this program will write its PID file");
  cfg.Add(&o.run_dir, "run-dir", "Base run directory for Tervane's agents");
  cfg.Add(&o.event_resend_period, "event-resend-period", "Duration to wait between resending common events");
  cfg.Add(&o.max_query_slots, "max-query-slots", "Max number of families to simultaneously track");
  cfg.Add(&o.strip_columns_regexp, "strip-columns-regexp",
          "When digesting, strip columns from INSERT/SELECT/UPDATE when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_insert, "strip-columns-regexp-insert",
          "When digesting, strip columns from INSERT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_select, "strip-columns-regexp-select",
          "When digesting, strip columns from SELECT when query matches regexp");
  cfg.Add(&o.strip_columns_regexp_update, "strip-columns-regexp-update",
          "When digesting, strip columns from UPDATE when query matches regexp");
  cfg.Add(&o.digest_protect_regexp, "digest-protect-regexp", "When digesting, protect literals that match the regexp");
  cfg.Add(&o.top_table_limit, "top-table-limit", "Top-N limit for table/collection/column/index size metrics");
  cfg.Add(&o.top_schema_limit, "top-schema-limit", "Top-N limit for database/schema/keyspace size metrics");
  // CollectQuerySamples reads this for each record, so the samples are still taken off the
  // connection and then dropped.
  cfg.Add(&o.disable_sampling, "disable-sampling", "Do not send samples of queries to Tervane when sent");
  cfg.Add(&o.dyn_sample_text, "dyn-sample-text",
          "Allow dynamically enabling full query sampling when instructed by supervisor");
  cfg.Add(&o.query_whitelist_pattern, "query-whitelist-pattern",
          "Regular expression describing the queries that should be sampled. If not specified defaults to all "
          "queries. Operates independently of query-blacklist-pattern.");
  cfg.Add(&o.query_blacklist_pattern, "query-blacklist-pattern",
          "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
          "queries. Operates independently of query-whitelist-pattern.");
  cfg.Add(&o.disable_sampling_text, "disable-sampling-text", "Disable sending query text with samples");
  cfg.Add(&o.security_gateway, "security-gateway", "Security Gateway URI");
  // NewCommentRestriction interprets the value, so a bad regexp shows up as an error there and not
  // at registration.
  cfg.Add(&o.query_comment_pattern, "query-comment-pattern",
          "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` regexp describing desired "
          "part of comment.");
  cfg.Add(&o.sample_text_whitelist, "sample-text-whitelist",
          "A comma-separated list of query IDs to allow sample text for. Only applied if disable-sampling-text is "
          "set.");
  cfg.Add(&o.host_tags, "host-tags", "A comma-separated list of tags to be applied to the host.");
  cfg.Add(&o.tags_sync_mode, "tags-sync-mode",
          "Tags synchronization mode: 'merge' to apply tags additively, or 'mirror' to force the exact provided "
          "set.");
}

}  // namespace tq::metricagent
