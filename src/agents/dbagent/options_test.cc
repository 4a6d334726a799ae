/*
 * Checks the query-statistics option table by registering it on a fresh config and comparing what
 * that config reports with a literal copy of the names, defaults, help texts and hidden marks. The
 * options are bound to a local `Options`, so the test does not touch the values the whole process
 * shares. A parse at the end then writes through one of the bindings, to show that two option
 * names fill the same field.
 */
#include "agents/dbagent/options.h"

#include <gtest/gtest.h>

#include "agents/common/testing/startup_testing.h"

namespace tq::dbagent {
namespace {

// The table as the usage shows it: defaults, help texts and hidden marks.
TEST(DbagentOptionsTest, TableDefaultsHelpAndHidden) {
  // Each row holds the name, the default as text, the help text and the hidden mark. A change to
  // any of these in the registered table must be made here as well. The tag-blacklist row shows
  // uuid because that name is bound to the list whose default is uuid.
  const agents_testing::OptionRow rows[] = {
      {"license", "false", "Print the usage terms of this program", true},
      {"help-secret", "false", "Print all configuration options", true},
      {"log-level", "4", "Logging level (DISABLED, FATAL, ... DEBUG)", false},
      {"disable-tagging", "false", "Disable query comment tagging feature", true},
      {"disable-db-metrics", "false", "Disable per-DB metrics for queries", true},
      {"disable-user-metrics", "false", "Disable per-user metrics for queries", true},
      {"disable-caller-metrics", "false", "Disable per-host metrics for queries", true},
      {"host-id", "0", "Perform work related to this host ID", false},
      {"digest-metrics", "true", "Digest numbers in database/schema/keyspace/table/collection/column/index names",
       false},
      {"digest-hex-in-object-names", "true", "Digest hex values in object names (disabling only supported in SQL dbs)",
       false},
      {"digest-stopwords", "", "List of comma separated words that trigger digest truncation", true},
      {"max-sample-slots", "7500", "Max number of families to simultaneously keep sample data for", false},
      {"tag-delimiters", "= ",
       "A 2-character string representing the delimiters between name-value pairs and tags, respectively", false},
      {"max-tag-slots", "1000000", "Max number of query tags to remember in order to avoid sending duplicates", false},
      {"tag-denylist", "uuid", "List of comma separated tags to be ignored", false},
      {"tag-blacklist", "uuid", "DEPRECATED", true},
      {"tag-allowlist", "", "List of comma separated tags to be allowed", false},
      {"enable-query-tags", "true", "Enable collecting and sending query tags to the API", false},
      {"dry-run", "false", "If enabled, writes to the API are muted", true},
      {"max-avg-digest-rate", "10", "Maximum number of digests to send on average", false},
      {"enable-cardinality-metrics", "false", "DEPRECATED", true},
      {"max-cardinality-slots", "0", "DEPRECATED", true},
      {"sample-interval", "360", "Number of seconds between mandatory sampling (per family)", false},
      {"sample-min-family-time", "1", "Minimum total family time in seconds to consider for sampling", false},
      {"sample-rate-limit", "120", "Minimum seconds between samples", false},
      {"max-sample-length", "4096", "Max length [truncation] for queries to be sampled", false},
      {"max-important-sample-length", "16384", "Max length [truncation] for important queries to be sampled", false},
      {"query-log", "",
       "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.", false},
  };
  config::Config cfg;
  cfg.Name = "tq-vitess-metrics";
  cfg.Init();
  // Has to live until the parse below is done, since the registered options write into it.
  Options opts;
  RegisterOptions(cfg, opts);
  // Compared before anything is parsed, while the fields still hold their defaults.
  agents_testing::ExpectOptionTable(cfg, rows);
  // tag-blacklist fills the same list as tag-denylist.
  ASSERT_FALSE(cfg.Parse({"--tag-blacklist=a,b"}).error());
  // The given value replaces the default uuid instead of being added to it.
  EXPECT_EQ(opts.tag_denylist.String(), "a,b");
}

}  // namespace
}  // namespace tq::dbagent
