// Helpers for tests of the agents' start-up code (tests only): checking an
// option table as the usage shows it, and picking requests a backend on
// loopback received.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "api-client/testing/backend.h"
#include "config/config.h"

namespace tq::agents_testing {

struct OptionRow {
  const char* name;
  const char* def;  // the default's text form
  const char* help;
  bool hidden;
};

// Every row is registered on `cfg` with that default, help text and hidden mark.
inline void ExpectOptionTable(config::Config& cfg, std::span<const OptionRow> rows) {
  const nlohmann::json usage = nlohmann::json::parse(cfg.UsageJSONText(true, false));
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& o : usage["options"]) by_name[o["name"]] = o;
  for (const OptionRow& r : rows) {
    ASSERT_TRUE(by_name.count(r.name)) << r.name;
    const nlohmann::json& o = by_name[r.name];
    EXPECT_EQ(o["default"], r.def) << r.name;
    EXPECT_EQ(o["description"], r.help) << r.name;
    EXPECT_EQ(o["scope"], r.hidden ? "hidden" : "public") << r.name;
  }
}

// The requests with `method` whose target holds `part`, in arrival order.
inline std::vector<api_client::testing::SeenRequest> Requests(const api_client::testing::Backend& backend,
                                                              const std::string& method, const std::string& part) {
  std::vector<api_client::testing::SeenRequest> out;
  for (const api_client::testing::SeenRequest& r : backend.seen()) {
    if (r.method == method && r.target.find(part) != std::string::npos) out.push_back(r);
  }
  return out;
}

}  // namespace tq::agents_testing
