/*
 * Checks that the agent's marker word drops a statement wherever it stands in the text, and that
 * near misses pass.
 */
#include "agents/queryagent/filter/drop_tervane_queries/drop_tervane_queries.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/test_event.h"

namespace tq::drop_tervane_queries {
namespace {

using filter::Result;

TEST(DropTervaneQueriesFilter, DropsTheAgentsOwnStatements) {
  DropTervaneQueriesFilter f;
  for (const char* text : {"explain /* tqopts=sampleexplain */ select 1",
                           "select * from t where note = 'sampleexplain'", "sampleexplain"}) {
    filter::TestEvent e;
    e.text = text;
    // Only the DROP bit is added: 0x06 becomes 0x07.
    EXPECT_EQ(f.Check(tq::Time{}, e, Result(0x06)), Result(0x07)) << text;
  }
  // The search is case-sensitive and needs the word unbroken.
  for (const char* text : {"", "select 1", "select 'sample explain'", "SAMPLEEXPLAIN"}) {
    filter::TestEvent e;
    e.text = text;
    EXPECT_EQ(f.Check(tq::Time{}, e, Result(0x06)), Result(0x06)) << text;
  }
}

}  // namespace
}  // namespace tq::drop_tervane_queries
