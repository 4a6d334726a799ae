/*
 * Checks how a family is drained into a sample and how the capped tables create, refuse and purge
 * families. The first test compares the complete set of written metrics, so an extra or absent
 * name fails as much as a wrong value. The table tests use all three key types, looking text and
 * tag keys up through views.
 */
#include "agents/dbagent/family.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace tq::dbagent {
namespace {

using std::chrono::nanoseconds;

// Drains the family as a side effect, so a second call shows what is left after the reset. The map
// allows one comparison of all names and values.
std::map<std::string, double> Written(familyStats& f, std::string_view label) {
  telemetry::Sample s;
  addSpecimens("p", label, f, s);
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(sp.Type, telemetry::kCount) << name;
    out[name] = sp.Value;
  }
  return out;
}

TEST(AddSpecimens, WritesEachSumUnderItsSuffixAndResets) {
  // The row and byte sums all differ, so a value written under the wrong suffix would show.
  const auto everything = [](familyStats& f) {
    f.Count = 2;
    f.Duration = nanoseconds(4'001'100);
    f.LockTime = nanoseconds(2'500);
    f.Warnings = 3;
    f.AffectedRows = 4;
    f.ExaminedRows = 5;
    f.SentRows = 6;
    f.RequestLen = 7;
    f.NoIndexFlag = 1;
    f.NoGoodIndexFlag = 1;
    f.SlowFlag = 1;
    f.addError("vt_unsupported");
    f.addError("x");
    f.addError("vt_unsupported");
    f.Quantiles.Insert(1e6);
  };
  // 4'001'100 ns becomes 4001 us, 2'500 ns becomes 2 and the 1e6 ns quantile 1000. The three
  // errors split into 2 and 1 by code.
  const std::map<std::string, double> common = {
      {"p.tput", 2},
      {"p.lock_time_us", 2},
      {"p.time_us", 4001},
      {"p.p99_latency_us", 1000},
      {"p.warnings.tput", 3},
      {"p.affected_rows.tput", 4},
      {"p.rows_examined.tput", 5},
      {"p.rows_sent.tput", 6},
      {"p.sql_bytes", 7},
      {"p.no_index.tput", 1},
      {"p.no_good_index.tput", 1},
      {"p.slow.tput", 1},
      {"p.errors.tput", 3},
      {"p.errors.vt_unsupported.tput", 2},
      {"p.errors.x.tput", 1},
  };
  std::map<std::string, double> perType = common;
  perType.insert(
      {{"p.errors.vitess.tput", 3}, {"p.errors.vitess.vt_unsupported.tput", 2}, {"p.errors.vitess.x.tput", 1}});

  struct Case {
    const char* name;
    std::function<void(familyStats&)> fill;
    std::string_view label;
    std::map<std::string, double> want;
  };
  const Case cases[] = {
      {"everything, per database type", everything, "vitess", perType},
      {"everything", everything, "", common},
      // Without timed executions only the other sums are written.
      {"untimed",
       [](familyStats& f) {
         f.AffectedRows = 3;
         f.Warnings = 1;
       },
       "vitess",
       {{"p.affected_rows.tput", 3}, {"p.warnings.tput", 1}}},
      // No lock time, no quantile: neither is written.
      {"timed, nothing else",
       [](familyStats& f) {
         f.Count = 1;
         f.Duration = nanoseconds(999);
       },
       "vitess",
       {{"p.tput", 1}, {"p.time_us", 0}}},
      {"nothing", [](familyStats&) {}, "vitess", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    familyStats f;
    c.fill(f);
    // Has to run before the family is written, which empties it. It ties empty() to the output:
    // true exactly when no metric is expected.
    EXPECT_EQ(f.empty(), c.want.empty());
    EXPECT_EQ(Written(f, c.label), c.want);
    EXPECT_TRUE(f.empty());
    // Without this reset, old durations would leak into the next sample's quantile.
    EXPECT_EQ(f.Quantiles.Query(0.99), 0);
    EXPECT_EQ(Written(f, c.label), (std::map<std::string, double>{}));
  }
}

TEST(FamilyTable, CapsNewKeysButKeepsFindingOldOnes) {
  nameFamilies t(2);
  familyStats* a = t.Get(std::string_view("a"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(t.Get(std::string_view("b")), nullptr);
  EXPECT_EQ(t.Get(std::string_view("c")), nullptr);
  EXPECT_EQ(t.Get(std::string_view("c")), nullptr);
  // A full table still returns the existing family, at the same address, and does not count the
  // call as refused.
  EXPECT_EQ(t.Get(std::string_view("a")), a);
  EXPECT_EQ(t.Find(std::string_view("c")), nullptr);
  EXPECT_EQ(t.size(), 2u);
  // Only the two refused Get calls count, not the failed Find; taking the number sets it back to
  // 0.
  EXPECT_EQ(t.TakeRefused(), 2u);
  EXPECT_EQ(t.TakeRefused(), 0u);

  tagFamilies tags(1);
  familyStats* web = tags.Get(tagRef{"app", "web"});
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(tags.Find(tagRef{"app", "web"}), web);
  EXPECT_EQ(tags.Get(tagRef{"app", "cron"}), nullptr);
  // "ap" + "pweb" spells the same text as "app" + "web", so this fails if the two parts are
  // compared as one string.
  EXPECT_EQ(tags.Find(tagRef{"ap", "pweb"}), nullptr);

  // Converted to unsigned without the clamp, -1 would be a huge cap and the family would be
  // created.
  EXPECT_EQ(nameFamilies(-1).Get(std::string_view("a")), nullptr);
}

TEST(FamilyTable, PurgeKeepsFamiliesWithSumsToWrite) {
  struct Case {
    const char* name;
    std::function<void(familyStats&)> fill;
    bool kept;
  };
  // Each filled case sets a single kind of sum, and most leave Count at 0: a family without timed
  // executions must survive the purge while it has something to write.
  const Case cases[] = {
      {"nothing", [](familyStats&) {}, false},
      {"timed", [](familyStats& f) { f.Count = 1; }, true},
      {"rows", [](familyStats& f) { f.SentRows = 1; }, true},
      {"warnings", [](familyStats& f) { f.Warnings = 1; }, true},
      {"error", [](familyStats& f) { f.addError("e"); }, true},
      {"lock time", [](familyStats& f) { f.LockTime = nanoseconds(1); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queryFamilies t(10);
    // Get can be dereferenced at once, because an empty table with a cap of 10 has room.
    c.fill(*t.Get(uint64_t{7}));
    t.Purge();
    EXPECT_EQ(t.Find(uint64_t{7}) != nullptr, c.kept);
  }
}

}  // namespace
}  // namespace tq::dbagent
