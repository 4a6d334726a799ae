/*
 * Checks InitFeatures from two sides: the states and attributes it derives from the sampling
 * options, and the publication its task sends to the API. The first test passes a null ticker and
 * reads the results through the returned handles, through Features() and through the default list.
 * The second drives the send loop with a manual ticker against a fake backend. The first calls
 * InitFeatures once per row in one process, so a later call must also override what an earlier row
 * left behind.
 */
#include "agents/metricagent/features.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::metricagent {
namespace {

// An unknown name gives an empty map, which cannot equal the three-entry maps expected below, so a
// missing feature fails the comparison.
std::map<std::string, std::string> Attributes(const std::string& name) {
  for (const api_client::AgentFeature& f : features::Default().List()) {
    if (f.Name == name) return f.Attributes;
  }
  return {};
}

TEST(InitFeaturesTest, QuerySamplesFollowsTheOptions) {
  struct Case {
    FeatureSettings s;
    features::ServiceState state;
    std::string dflt, dyn, sdv;
  };
  auto with = [](auto set) {
    FeatureSettings s;
    set(s);
    return s;
  };
  // disableSampling alone gives Disabled; with dynSampleText as well the state stays Initializing,
  // with default still "disabled" but dyn "allowed".
  const Case cases[] = {
      {{}, features::Initializing, "enabled", "forbidden", "off"},
      {with([](auto& s) { s.disableSampling = true; }), features::Disabled, "disabled", "forbidden", "off"},
      {with([](auto& s) {
         s.disableSampling = true;
         s.dynSampleText = true;
       }),
       features::Initializing, "disabled", "allowed", "off"},
      {with([](auto& s) { s.disableSamplingText = true; }), features::Initializing, "metadata", "forbidden", "off"},
      {with([](auto& s) {
         s.queryCommentPattern = "*";
         s.securityGateway = true;
       }),
       features::Initializing, "comments", "forbidden", "on"},
  };
  for (const Case& c : cases) {
    FrameworkFeatures f = InitFeatures(nullptr, c.s);
    EXPECT_EQ(f.dbConnection.Current().state, features::Initializing);
    EXPECT_EQ(f.querySamples.Current().state, c.state);
    EXPECT_EQ(Attributes("Query Samples"),
              (std::map<std::string, std::string>{{"default", c.dflt}, {"dyn", c.dyn}, {"sdv", c.sdv}}));
    // The handles are also kept for the process: Features() must show the same state as the
    // returned struct.
    EXPECT_EQ(Features().querySamples.Current().state, c.state);
    // With dyn-sample-text an Ok report reads as Initializing.
    f.querySamples.SetState(features::Ok);
    EXPECT_EQ(f.querySamples.Current().state, c.s.dynSampleText ? features::Initializing : features::Ok);
  }
}

TEST(InitFeaturesTest, PublishesFromATaskOnTheTicker) {
  log::testing::LogCapture log(log::INFO);
  api_client::testing::Backend backend;
  api_client::SetBaseURL(backend.url());
  std::unique_ptr<api_client::Client> client = api_client::NewClient("tok");
  std::shared_ptr<polytick::ManualTicker> ticker = polytick::NewManual();
  FeatureSettings s;
  s.agentName = "tq-vitess-metrics";
  s.hostId = 42;
  s.client = client.get();
  InitFeatures(ticker.get(), s);
  EXPECT_TRUE(ticker->IsSubscribed("FeatureSendLoop"));
  // The first publication is due 15 s after the loop starts.
  // Ticks reach the loop only once it reads its queue, which the test cannot
  // see; so it ticks until the publication arrives. Every tick carries the
  // same time, so later ones fall before the next due time and add nothing.
  const Time due = RealClock().Now() + std::chrono::seconds(16);
  ASSERT_TRUE(tq::testing::Eventually([&] {
    ticker->Tick(due);
    return !backend.seen().empty();
  }));
  // Many ticks, one request. The path is built from the host id and agent name in the settings.
  ASSERT_EQ(backend.seen().size(), 1u);
  EXPECT_EQ(backend.last().target, "/v2/hosts/42/agents/tq-vitess-metrics/features");
  const nlohmann::json body = nlohmann::json::parse(backend.last().body);
  ASSERT_TRUE(body.is_array());
  std::set<std::string> names;
  for (const auto& f : body) names.insert(f["name"]);
  EXPECT_TRUE(names.count("DB Connection") && names.count("Query Samples"));

  // End the loop while the client, backend and ticker still exist; it was given the first and last
  // as raw pointers.
  ticker->Stop();
  EXPECT_EQ(ticker->FinishCh()->RecvUntil(nullptr, After(std::chrono::seconds(10))), ChanStatus::kClosed)
      << "the loop gives its subscription up when the ticker stops";
}

}  // namespace
}  // namespace tq::metricagent
