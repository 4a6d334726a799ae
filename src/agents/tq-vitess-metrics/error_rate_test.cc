#include "agents/tq-vitess-metrics/error_rate.h"

#include <gtest/gtest.h>

namespace tq::vitess {
namespace {

using nlohmann::json;

TEST(ErrorRateTest, Equal) {
  ErrorRate m;
  m.Store("A", {0, 0.5});
  m.Store("empty", {});
  const struct {
    json list;
    std::string_view category;
    bool want;
  } cases[] = {
      {json::array({0, 0.5}), "A", true},
      {json::array({0.0, 0.5}), "A", true},
      {json::array({0, 0.25}), "A", false},
      {json::array({0, 0.5, 0}), "A", false},
      {json::array(), "empty", true},
      {json::array({0, 0.5}), "B", false},  // not remembered
  };
  for (const auto& c : cases) {
    Result<bool> got = m.equal(c.list, c.category);
    ASSERT_TRUE(got.ok()) << c.list.dump();
    EXPECT_EQ(*got, c.want) << c.category << " " << c.list.dump();
  }
  EXPECT_FALSE(m.equal(json::array({0, "0.5"}), "A").ok());
  EXPECT_FALSE(m.equal(json::array({0, nullptr}), "B").ok());
  EXPECT_FALSE(m.equal(json(0.5), "A").ok());
  EXPECT_FALSE(m.equal(json::object(), "A").ok());
}

}  // namespace
}  // namespace tq::vitess
