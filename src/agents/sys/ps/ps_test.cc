/*
 * Runs ParseBindings over a table of accepted and refused binding lists, comparing both the
 * addresses and the namespace.
 */
#include "agents/sys/ps/ps.h"

#include <gtest/gtest.h>

namespace tq::ps {
namespace {

TEST(ParseBindingsTest, ListsNamespacesAndRefusals) {
  struct Case {
    std::string_view text;
    bool resolve;
    // nullopt marks a text that must be refused; `ns` is then not looked at.
    std::optional<std::vector<std::string>> bind;
    std::string ns;
  };
  using V = std::vector<std::string>;
  const Case cases[] = {
      {"10.0.0.1:3306", false, V{"10.0.0.1:3306"}, ""},
      {"10.0.0.1:3306,[::1]:3307", false, V{"10.0.0.1:3306", "[::1]:3307"}, ""},
      {"ns@(10.0.0.1:3306)", false, V{"10.0.0.1:3306"}, "ns"},
      {"10.0.0.1:3306,localhost:3306", false, std::nullopt, ""},  // not an address
      {"@(10.0.0.1:3306)", false, std::nullopt, ""},              // empty namespace
      {"ns@(10.0.0.1:3306", false, std::nullopt, ""},             // no closing parenthesis
      {"ns@10.0.0.1:3306", false, std::nullopt, ""},              // "@" without "@("
      {"a@(b@(10.0.0.1:3306))", false, std::nullopt, ""},         // more than two parts
      {"ns@()", false, std::nullopt, ""},
      {"", false, std::nullopt, ""},
      {"10.0.0.1:3306,", false, std::nullopt, ""},
      {"localhost:3306,10.0.0.1:3306", true, V{"10.0.0.1:3306", "127.0.0.1:3306"}, ""},
  };
  for (const Case& c : cases) {
    std::optional<Bindings> got = ParseBindings(c.text, c.resolve);
    if (!c.bind) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    std::vector<std::string> bind = got->Bind;
    // The resolver may give localhost an IPv6 address as well.
    std::erase(bind, "[::1]:3306");
    // Order counts in this comparison: unresolved lists must keep the order of the text, resolved
    // ones must be sorted.
    EXPECT_EQ(bind, *c.bind) << c.text;
    EXPECT_EQ(got->Namespace, c.ns) << c.text;
  }
}

}  // namespace
}  // namespace tq::ps
