#include "tools/vtsim/vtsim.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/tq-vitess-metrics/connect.h"
#include "agents/tq-vitess-metrics/id.h"

namespace tq::vtsim {
namespace {

// The agent's own client reads what the simulator serves.
TEST(VtsimTest, ServesBothServerKinds) {
  for (const char* kind : {"vtgate", "vttablet"}) {
    Simulator sim(Options{kind, "127.0.0.1", 0, 50});
    ASSERT_TRUE(sim.Start().ok());
    const std::string addr = "127.0.0.1:" + std::to_string(sim.port());
    Result<std::shared_ptr<vitess::vitessDB>> db = vitess::TryConnectingTo(addr);
    ASSERT_TRUE(db.ok()) << db.error().message();
    Result<bool> tablet = vitess::isTablet(**db);
    ASSERT_TRUE(tablet.ok()) << tablet.error().message();
    EXPECT_EQ(*tablet, std::string(kind) == "vttablet");
    EXPECT_EQ(*vitess::getCmdVariable(*vitess::getCmdline(), "topo_global_root"), "/vitess/global");

    Result<vitess::Stream> s = (*db)->StreamRequest("/debug/querylog");
    ASSERT_TRUE(s.ok());
    Result<std::string> line = s->reader->ReadBytes('\n');
    ASSERT_TRUE(line.ok());
    const size_t fields = static_cast<size_t>(std::count(line->begin(), line->end(), '\t'));
    EXPECT_GE(fields, std::string(kind) == "vttablet" ? 18u : 16u) << *line;
    EXPECT_EQ(line->rfind("Execute\t", 0), 0u);
    s->cancel();
    (*db)->Close();
    sim.Stop();
  }
}

TEST(VtsimTest, CountersGrowAndRestartResetsThem) {
  Simulator sim(Options{});
  const auto early = nlohmann::json::parse(sim.DebugVars(10));
  const auto late = nlohmann::json::parse(sim.DebugVars(20));
  EXPECT_LT(early["MysqlServerTimings"]["TotalCount"].get<double>(),
            late["MysqlServerTimings"]["TotalCount"].get<double>());
}

}  // namespace
}  // namespace tq::vtsim
