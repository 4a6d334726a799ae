/*
 * Checks how a verdict reads its own bits and how a chain of filters builds one up. The Result
 * tests fix the printed names and the predicates where one bit depends on another. The chain test
 * runs one growing chain three times; its counting filters share one counter, so the test sees
 * both the final bits and how many filters were reached.
 */
#include "agents/queryagent/filter/filter.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/test_event.h"

namespace tq::filter {
namespace {

TEST(Result, String) {
  const struct {
    uint8_t bits;
    const char* text;
  } cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x06, "[SAMPLE|IMPORTANT]"},
      {0x24, "[IMPORTANT]"},  // UNIMPORTANT does not apply beside IMPORTANT
      {0x20, "[UNIMPORTANT]"},
      {0x0E, "[SAMPLE|IMPORTANT|AUDIT]"},
      {0x08, "[]"},  // AUDIT does not apply without IMPORTANT
      {0x13, "[DROP|SAMPLE|RATELIMITED]"},
      {0x3F, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Result(c.bits).String(), c.text) << int(c.bits);
}

TEST(Result, Tests) {
  EXPECT_TRUE(Result(0x0C).Audit());
  EXPECT_FALSE(Result(0x08).Audit());
  EXPECT_TRUE(Result(0x20).Unimportant());
  EXPECT_FALSE(Result(0x24).Unimportant());
  // 0x03 is DROP|SAMPLE. Taking SAMPLE away leaves 0x01 and adding RATELIMITED gives 0x11, so DROP
  // is untouched.
  EXPECT_EQ(Result(0x03).Without(Result::kSample).With(Result::kRateLimited), Result(0x11));
}

// Adds its bits and counts its calls.
class Adds : public Filter {
 public:
  Adds(uint8_t bits, int* calls) : bits_(bits), calls_(calls) {}
  Result Check(tq::Time, const Event&, Result result) override {
    ++*calls_;
    return result.With(bits_);
  }

 private:
  uint8_t bits_;
  int* calls_;
};

TEST(FilterChain, PassesTheVerdictOnAndStopsAtDrop) {
  int calls = 0;
  FilterChain chain;
  EXPECT_EQ(chain.Check(tq::Time{}, TestEvent{}), Result());
  chain.Add(std::make_unique<Adds>(Result::kSample, &calls));
  chain.Add(std::make_unique<DummyFilter>());
  chain.Add(std::make_unique<Adds>(Result::kImportant, &calls));
  EXPECT_EQ(chain.Check(tq::Time{}, TestEvent{}), Result(0x06));
  // DummyFilter adds no bit and is not counted, so three filters give two calls.
  EXPECT_EQ(calls, 2);

  chain.Add(std::make_unique<Adds>(Result::kDrop, &calls));
  // Sits behind the DROP, so it must not run: AUDIT stays out of 0x07 and the count stops at 3.
  chain.Add(std::make_unique<Adds>(Result::kAudit, &calls));
  calls = 0;
  EXPECT_EQ(chain.Check(tq::Time{}, TestEvent{}), Result(0x07));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace tq::filter
