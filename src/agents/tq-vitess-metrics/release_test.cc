/*
 * Checks how a profile is derived from debug variables, how renamed variables reach their metric,
 * and how query-log flags are summed up. The first and last tests are tables of input and expected
 * result. The middle one runs the vttablet catalogue through polling, the list of unpublished
 * variables and the decoder, since each of them has to know about the renaming.
 */
#include "agents/tq-vitess-metrics/release.h"

#include <gtest/gtest.h>

#include "agents/tq-vitess-metrics/debug_vars.h"

namespace tq::vitess {
namespace {

TEST(ReleaseOfTest, FromThePublishedVersionOrTheServersSigns) {
  // Each row gives the variables as JSON, then the expected major, whether it was published, the
  // spelling of the flag "sql" and the word for a primary tablet.
  const struct {
    const char* vars;
    int major;
    bool published;
    const char* flag;
    const char* primary;
  } cases[] = {
      {R"({"BuildVersion": "22.0.1", "cmdline": ["/vt/bin/vtgate", "--cell=zone1"]})", 22, true, "--sql", "primary"},
      {R"({"BuildVersion": "19.0.4"})", 19, true, "--sql", "primary"},
      {R"({"BuildVersion": "20.0.0-SNAPSHOT"})", 20, true, "--sql", "primary"},
      {R"({"BuildVersion": "unknown"})", 10, false, "-sql", "master"},
      // Release 10's signs, as a vtgate and a vttablet show them.
      {R"({"cmdline": ["/vt/bin/vtgate", "-topo_implementation", "etcd2", "--db_app_password=x", "-port", "-1"],
          "HealthcheckConnections": {"commerce.0.master": 1}})",
       10, false, "-sql", "master"},
      {R"({"TabletType": "master"})", 10, false, "-sql", "master"},
      // 12 on says "primary"; a command line of "--" flags only gets "--" flags.
      {R"({"TabletType": "PRIMARY"})", 12, false, "-sql", "primary"},
      {R"({"HealthcheckConnections": {"commerce.0.replica": 2, "commerce.0.primary": 1}})", 12, false, "-sql",
       "primary"},
      {R"({"cmdline": ["/vt/bin/vttablet", "--topo_implementation", "etcd2", "--port=15100", "-5"]})", 10, false,
       "--sql", "master"},
      {R"([])", 10, false, "-sql", "master"},
  };
  for (const auto& c : cases) {
    const ReleaseProfile p = ReleaseOf(nlohmann::json::parse(c.vars));
    EXPECT_EQ(p.major, c.major) << c.vars;
    EXPECT_EQ(p.published, c.published) << c.vars;
    EXPECT_EQ(p.Flag("sql"), c.flag) << c.vars;
    EXPECT_EQ(p.PrimaryType(), c.primary) << c.vars;
  }
  // Describe returns a published version unchanged, while a major inferred from signs is worded as
  // a lower bound.
  EXPECT_EQ(ReleaseOf(nlohmann::json::parse(R"({"BuildVersion": "22.0.1"})")).Describe(), "22.0.1");
  EXPECT_EQ(ReleaseOf(nlohmann::json::parse(R"({"TabletType": "primary"})")).Describe(), "12 or later (not published)");
}

// A vttablet of release 15 on publishes the vreplication lag only under its
// new name: the metric keeps its name; with both names (12 to 14) it is read
// once, under the old.
TEST(ReleaseOfTest, RenamedVariablesFeedTheSameMetric) {
  const Catalogue c = VttabletCatalogue();
  for (const char* vars : {R"({"VReplicationLagSecondsMax": 7})",
                           R"({"VReplicationSecondsBehindMasterMax": 7, "VReplicationLagSecondsMax": 9})"}) {
    // A fresh state for each input keeps the first poll from influencing the second.
    PollState state;
    const Poll poll = pollDebugVars(c, nlohmann::json::parse(vars), state, 42, ts::Ts(1700000000));
    ASSERT_TRUE(poll.sample.Has("host.status.vreplication_seconds_behind_master_max")) << vars;
    // The second input holds 7 under the old name and 9 under the new one, so a result of 7 shows
    // that the old name wins.
    EXPECT_EQ(poll.sample.Points.at("host.status.vreplication_seconds_behind_master_max").Value, 7) << vars;
  }
  // The one variable subtracted is the lag: it counts as published although only its new name is
  // present.
  EXPECT_EQ(Unpublished(c, nlohmann::json::parse(R"({"VReplicationLagSecondsMax": 7})")).size(),
            c.gauges.size() + c.timings.size() + c.categories.size() - 1);
  DebugVarsDecoder decoder(c);
  // The decoder drops variables the catalogue does not read. The new name has to pass that filter,
  // and it keeps its own spelling, because the mapping to the old name is not done here.
  Result<nlohmann::json> kept = decoder.Decode(R"({"VReplicationLagSecondsMax": 7, "Unrelated": 1})");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->dump(), R"({"VReplicationLagSecondsMax":7})");
}

TEST(QuerylogThinningTest, WhatTheServersCommandLineLeavesOut) {
  // Flags as a command line spells them, in either form.
  using Flags = std::vector<std::pair<std::string, std::string>>;
  // Some rows mix dashes and underscores within one command line, so they pass only if both
  // spellings end up at the same key.
  const std::pair<Flags, std::string> cases[] = {
      {{{"cell", "zone1"}}, ""},
      {{{"querylog-row-threshold", "0"}, {"querylog-format", "json"}}, ""},
      // A sample rate alone logs everything anyway.
      {{{"querylog-sample-rate", "0.1"}}, ""},
      {{{"querylog-filter-tag", "LOG_THIS"}, {"querylog_sample_rate", "0.1"}}, R"(filter tag "LOG_THIS", sample rate 0.1)"},
      {{{"querylog-row-threshold", "100"}, {"querylog_time_threshold", "2s"}, {"querylog-mode", "error"}},
       "row threshold 100, time threshold 2s, errors only"},
      {{{"querylog-mode", "all"}, {"querylog-time-threshold", "0s"}}, ""},
  };
  for (const auto& [flags, want] : cases) {
    // The program's path sits under the empty key, and the expected texts show that this entry
    // adds nothing to the result.
    std::map<std::string, std::string> cmdline{{"", "/vt/bin/vtgate"}};
    for (const auto& [name, value] : flags) cmdline[FlagKey(name)] = value;
    EXPECT_EQ(QuerylogThinning(cmdline), want) << want;
  }
}

}  // namespace
}  // namespace tq::vitess
