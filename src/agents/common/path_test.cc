/*
 * Checks the path helpers on small input tables and the text form that LoggingDSN gives a set of
 * connection settings.
 */
#include "agents/common/path.h"

#include <gtest/gtest.h>

#include "agents/common/logging_dsn.h"

namespace tq::common {
namespace {

TEST(PathTest, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/", "a/b"},
      {"/a/./b/../c", "/a/c"},
      {"../../a", "../../a"},
      {"/../a", "/a"},
      {"a/..", "."},
      {"/var/run/tervane/", "/var/run/tervane"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(PathTest, ReplacePathPartSlice) {
  // In the third entry only the first occurrence is replaced, and the rooted replacement lands
  // behind "x/", where its doubled slashes collapse.
  const std::vector<std::string> in = {"{RUNDIR}/tq-aggregator/ipc.gob", "127.0.0.1:8034", "x/{RUNDIR}/y/{RUNDIR}"};
  EXPECT_EQ(ReplacePathPartSlice(in, "{RUNDIR}", "/var/run/tervane/"),
            (std::vector<std::string>{"/var/run/tervane/tq-aggregator/ipc.gob", "127.0.0.1:8034",
                                      "x/var/run/tervane/y/{RUNDIR}"}));
  // Cleaning covers the text around the part too: "run//a/../b/" becomes "run/b".
  EXPECT_EQ(ReplacePathPartSlice({"{RUNDIR}/a/../b/"}, "{RUNDIR}", "run"), (std::vector<std::string>{"run/b"}));
  // All three pieces are empty, so the result is "" and not ".".
  EXPECT_EQ(ReplacePathPartSlice({"{RUNDIR}"}, "{RUNDIR}", ""), (std::vector<std::string>{""}));
}

// An empty password and an absent one give the same mask, and the separators stay when their parts
// are missing.
TEST(LoggingDSNTest, NeverShowsThePassword) {
  EXPECT_EQ(LoggingDSN({{"user", "mon"}, {"pass", "s3cret"}, {"host", "db1"}, {"port", "3306"}, {"db", "app"}}),
            "mon:****@db1:3306/app");
  EXPECT_EQ(LoggingDSN({{"user", "mon"}, {"pass", ""}}), "mon:***@:/");
  EXPECT_EQ(LoggingDSN({}), ":***@:/");
}

}  // namespace
}  // namespace tq::common
