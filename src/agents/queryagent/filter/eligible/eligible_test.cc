/*
 * Runs one filter over a table of events, each differing in action, cursor flag, text or tags, and
 * compares the flags it adds. Each event is checked twice, from an empty verdict and from one
 * already holding SAMPLE.
 */
#include "agents/queryagent/filter/eligible/eligible.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/test_event.h"

namespace tq::eligible {
namespace {

using filter::Result;

TEST(EligibleFilter, Verdicts) {
  const struct {
    const char* name;
    std::string action;
    bool cursor;
    std::string text;
    // The marker tag stands second in one case, so a filter that looked only at the first tag
    // would fail.
    std::vector<digest::Tag> tags;
    // The flags the filter adds, not the whole verdict.
    uint8_t want;
  } cases[] = {
      {"query", "query", false, "select 1", {}, 0},
      {"execute", "execute", false, "select 1", {}, 0},
      {"other action", "begin", false, "select 1", {}, Result::kDrop},
      {"action in capitals", "Query", false, "select 1", {}, Result::kDrop},
      {"cursor", "query", true, "select 1", {}, Result::kDrop},
      {"no text", "query", false, "", {}, Result::kUnimportant},
      {"own explain", "query", false, "explain select 1", {{"app", "x"}, {"tqopts", "sampleexplain"}}, Result::kDrop},
      {"own explain without text", "query", false, "", {{"tqopts", "sampleexplain"}},
       Result::kDrop | Result::kUnimportant},
      {"other tag value", "query", false, "select 1", {{"tqopts", "other"}}, 0},
  };
  // Shared by all cases, as the filter keeps no state between events.
  EligibleFilter f;
  for (const auto& c : cases) {
    filter::TestEvent e;
    e.action = c.action;
    e.cursor_op = c.cursor;
    e.text = c.text;
    e.tags = c.tags;
    EXPECT_EQ(f.Check(tq::Time{}, e, Result()), Result(c.want)) << c.name;
    // Flags already set stay set.
    EXPECT_EQ(f.Check(tq::Time{}, e, Result(Result::kSample)), Result(c.want | Result::kSample)) << c.name;
  }
}

}  // namespace
}  // namespace tq::eligible
