/*
 * Tests option checking by error text alone, and the profiling loop by what a local HTTP backend
 * receives. Collect runs Profile on a second thread with a fake clock, so intervals of 30 seconds
 * pass at once; it moves the clock, waits for the upload and decodes the bodies for the tests to
 * inspect.
 */
#include "agents/prof/prof.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api-client/testing/backend.h"
#include "base/json_writer.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::prof {
namespace {

TEST(ProfileOptionTest, MalformedOptionsAreRefusedBeforeAnythingHappens) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/30s/x", "prof: option 'cpu/30s/x' isn't type/duration"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': time: invalid duration \"soon\""},
      {"cpu/0s", "prof: interval in option 'cpu/0s' is below the minimum of 10s"},
      {"heap/9.9s", "prof: interval in option 'heap/9.9s' is below the minimum of 10s"},
      {"disk/30s", "prof: bad profile type in option 'disk/30s'"},
      {"mutex/30s", "prof: mutex profiles are not available on this platform"},
      {"block/5m", "prof: block profiles are not available on this platform"},
  };
  log::testing::LogCapture log(log::INFO);
  for (const auto& [option, want] : cases) {
    // The client is null, which works only because every refusal comes before the client is used.
    EXPECT_EQ(Profile(nullptr, 42, "a", option).message(), want);
  }
  // The "will send" line marks the start of the loop, so its absence shows that no option got that
  // far.
  EXPECT_EQ(log.Find("will send"), "");
}

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_client::SetBaseURL(backend_.url());
    client_ = api_client::NewClient("tok");
  }
  // Runs Profile for `n` intervals of its clock, each ended once the
  // profiler waits for it; the bytes of what reached the backend.
  std::vector<std::string> Collect(std::string_view option, size_t n) {
    auto stop = MakeSignal();
    FakeClock clock(FromUnix(1700000000));
    Error result;
    std::thread t([&] { result = Profile(client_.get(), 42, "tq-vitess-metrics", option, stop, clock); });
    for (size_t i = 1; i <= n; ++i) {
      // Advancing before Profile has set its timer would not end that wait, and the upload would
      // never come.
      EXPECT_TRUE(clock.AwaitTimers(1));
      // volatile keeps the compiler from dropping the loop, so the process really uses CPU time.
      volatile uint64_t x = 0;  // something for the CPU profiler to see
      for (int j = 0; j < 1000000; ++j) x = x + j;
      // Equals the interval in the options the tests pass; a longer interval would not end here.
      clock.Advance(std::chrono::seconds(30));
      // Lets one upload arrive before the next interval begins, so each round accounts for one
      // request.
      EXPECT_TRUE(tq::testing::Eventually([&] { return backend_.seen().size() >= i; }));
    }
    // Ends the wait of the interval after the last one counted; its profile is not sent.
    stop->Close();
    t.join();
    EXPECT_FALSE(result) << result.message();
    std::vector<std::string> out;
    for (const auto& r : backend_.seen()) {
      // The body is a JSON string with the profile in Base64.
      Result<std::string> bytes = Base64Decode(nlohmann::json::parse(r.body).get<std::string>());
      EXPECT_TRUE(bytes.ok());
      out.push_back(bytes.value_or(""));
    }
    return out;
  }
  api_client::testing::Backend backend_;
  std::unique_ptr<api_client::Client> client_;
};

#ifndef TQ_PROF_UNAVAILABLE
TEST_F(ProfileTest, CpuProfilesInPprofFormat) {
  log::testing::LogCapture log(log::INFO);
  const std::vector<std::string> profiles = Collect("cpu/30s", 2);
  ASSERT_GE(profiles.size(), 2u);
  EXPECT_EQ(backend_.seen()[0].target, "/v2/hosts/42/agents/tq-vitess-metrics/profiles/cpu");
  for (const std::string& p : profiles) {
    // The legacy CPU profile header: words 0, 3 (header words), 0 (version),
    // the sampling period in microseconds, 0.
    ASSERT_GE(p.size(), 5 * sizeof(uintptr_t));
    // The header consists of machine words, so it is read as uintptr_t rather than byte by byte.
    const auto* w = reinterpret_cast<const uintptr_t*>(p.data());
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 3u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_GT(w[3], 0u);
  }
  EXPECT_NE(log.Find("will send cpu profile every 30s"), "");
  EXPECT_NE(log.Find("sent cpu profile"), "");
}

TEST_F(ProfileTest, HeapProfiles) {
  const std::vector<std::string> profiles = Collect("heap/30s", 1);
  ASSERT_GE(profiles.size(), 1u);
#ifdef TQ_HEAP_PPROF
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(profiles[0].rfind("heap profile: ", 0), 0u) << profiles[0].substr(0, 200);
  EXPECT_NE(profiles[0].find("MAPPED_LIBRARIES:"), std::string::npos);
#else
  EXPECT_EQ(profiles[0].rfind("<malloc version=", 0), 0u) << profiles[0].substr(0, 200);
  EXPECT_NE(profiles[0].find("<system type=\"current\""), std::string::npos) << profiles[0];
#endif
}
#endif

TEST_F(ProfileTest, ThreadListsAndSendingFailures) {
  log::testing::LogCapture log(log::INFO);
  // Every upload fails, yet the backend records the requests, so Collect still sees two: a failed
  // send does not end the loop.
  backend_.Answer([](const auto&, httplib::Response& res) { res.status = 500; });
  const std::vector<std::string> profiles = Collect("threads/30s", 2);
  ASSERT_GE(profiles.size(), 2u);
  EXPECT_EQ(profiles[0].rfind("threads: ", 0), 0u) << profiles[0];
  // The header and a line for each thread, this one among them.
  EXPECT_GE(std::count(profiles[0].begin(), profiles[0].end(), '\n'), 3) << profiles[0];
  // Linux keeps only 15 characters of a thread's name, so the test program's name appears cut to
  // "agents_prof_pro".
  EXPECT_NE(profiles[0].find(" agents_prof_pro\n"), std::string::npos) << profiles[0];
  EXPECT_NE(log.Find("error sending threads profile: HTTP Status Code: 500"), "") << log.text();
}

}  // namespace
}  // namespace tq::prof
