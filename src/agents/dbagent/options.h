// The query-statistics options of the agent's option set (registered after
// the framework's, see metricagent/options.h), and the first steps of
// start-up that they drive: parsing, the secret help and licence switches,
// the log level and the host-id check.
//
// `Opts()` holds the values for the whole process; after start-up they are
// only read, from any task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/startup_exits.h"
#include "config/config.h"
#include "config/value.h"
#include "core/digest/delimiters.h"

namespace tq::dbagent {

struct Options {
  bool license = false;
  bool help_secret = false;
  int log_level = 4;  // log::INFO
  bool disable_tagging = false;
  bool disable_db_metrics = false;
  bool disable_user_metrics = false;
  bool disable_caller_metrics = false;
  uint64_t host_id = 0;
  bool digest_metrics = true;
  bool digest_hex_in_object_names = true;
  config::StringSlice digest_stopwords;
  int64_t max_sample_slots = 7500;
  digest::delimitersType tag_delimiters;
  int64_t max_tag_slots = 1000000;
  config::StringSlice tag_denylist{"uuid"};  // also set by tag-blacklist
  config::StringSlice tag_allowlist;
  bool enable_query_tags = true;
  bool dry_run = false;
  double max_avg_digest_rate = 10;
  bool enable_cardinality_metrics = false;
  int64_t max_cardinality_slots = 0;
  double sample_interval = 360;
  double sample_min_family_time = 1;
  int64_t sample_rate_limit = 120;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  std::string query_log;
};

// The process's query-statistics options.
Options& Opts();

extern const std::vector<std::string_view> kHiddenOptions;

// Hides kHiddenOptions and registers the table in its order, bound to `opts`.
void RegisterOptions(config::Config& cfg, Options& opts);

// Registers the table on `cfg` (bound to Opts()), parses every option source
// and handles help-secret, license, log-level and the host-id check. Ends the
// process through `exits` on a parse error (1), a help or version switch
// (the status Parse gives), help-secret and license (0), and a missing host
// id (1, "host-id flag required.").
void ConfigInit(config::Config& cfg, const common::StartupExits& exits);

}  // namespace tq::dbagent
