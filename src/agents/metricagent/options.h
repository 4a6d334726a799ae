// The options shared by the agents of the framework (the first table of the
// agent's option set; the query-statistics options are dbagent's).
//
// `Opts()` holds the values for the whole process. `RegisterOptions` binds
// them to a configuration; start-up (startup.h) then parses and settles them,
// after which they are only read, from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "config/config.h"
#include "config/value.h"

#ifndef TQ_DEFAULT_API_URI
// The production backend's address is supplied by the build (CMake cache
// variable TQ_DEFAULT_API_URI); this stands in for builds that give none.
#define TQ_DEFAULT_API_URI "https://api.tervane.example"
#endif

namespace tq::metricagent {

inline constexpr char kDefaultAPIURI[] = TQ_DEFAULT_API_URI;

struct Options {
  std::string credentials_file;  // credentials-file (placeholders %h, %t replaced at start-up)
  bool aggr_bin_proto = true;
  int64_t sample_batch_size = 0;
  Duration fault_duration = std::chrono::seconds(15);
  Duration fault_interlude = std::chrono::seconds(120);
  double robust_rate = 1;
  Duration robust_timeout = std::chrono::seconds(5);
  config::StringSlice aggr_uri{"{RUNDIR}/tq-aggregator/ipc.gob", "127.0.0.1:8034"};
  std::string binding;
  std::string proxy_uri;
  std::string api_uri = kDefaultAPIURI;
  bool override_os_certs = false;
  bool skip_certs = false;
  std::string api_token;
  int64_t query_obfuscation = 0;
  int64_t max_digest_length = 2048;
  std::string log_dir = "/var/log/tervane/";
  std::string log_type = "file";
  int64_t log_max_size = 50;
  int64_t log_max_backups = 5;
  std::string profiling;
  bool fetch_config = true;
  std::string lock_dir = "/var/lock/tervane";
  std::string pid_dir = "/var/run";
  std::string run_dir = "/var/run/tervane";
  Duration event_resend_period = std::chrono::seconds(3600);
  int64_t max_query_slots = 20000;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int64_t top_table_limit = 50;
  int64_t top_schema_limit = 50;
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  std::string query_whitelist_pattern;
  std::string query_blacklist_pattern;
  bool disable_sampling_text = false;
  std::string security_gateway;
  std::string query_comment_pattern;
  std::string sample_text_whitelist;
  config::StringSlice host_tags;
  std::string tags_sync_mode = "merge";
};

// The process's framework options.
Options& Opts();

// The framework's hidden options, added to the configuration before the
// table is registered.
extern const std::vector<std::string_view> kHiddenOptions;

// The help text of `binding` for an agent: its name with the first "metrics"
// turned into "query" ("tq-vitess-metrics" gives tq-vitess-query).
std::string BindingHelp(std::string_view agent_name);

// Marks api-token sensitive, hides kHiddenOptions and registers the table in
// its order, bound to `opts`.
void RegisterOptions(config::Config& cfg, Options& opts);

}  // namespace tq::metricagent
