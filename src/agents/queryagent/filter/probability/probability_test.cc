#include "agents/queryagent/filter/probability/probability.h"

#include <gtest/gtest.h>

#include <vector>

#include "agents/queryagent/filter/test_event.h"

namespace tq::probability {
namespace {

using filter::Result;

// Hands out the given draws in [0, 1) in turn; a draw too many fails the test.
class ScriptedRandom : public tq::Random {
 public:
  uint64_t Uint64() override {
    EXPECT_LT(next_, draws_.size()) << "unexpected draw";
    const double r = next_ < draws_.size() ? draws_[next_] : 0;
    ++next_;
    return static_cast<uint64_t>(r * 9007199254740992.0) << 11;
  }
  void Expect(std::vector<double> draws) {
    draws_ = std::move(draws);
    next_ = 0;
  }
  size_t Used() const { return next_; }

 private:
  std::vector<double> draws_;
  size_t next_ = 0;
};

class ProbabilityFilterTest : public ::testing::Test {
 protected:
  static constexpr int64_t kT0 = 1700000000;

  // Checks query `id` at second kT0 + offset, with the verdict so far `in`.
  Result At(int64_t offset, uint64_t id, Result in = Result()) {
    filter::TestEvent e;
    e.id = id;
    return filter_->Check(FromUnix(kT0 + offset, 400000000), e, in);
  }

  ScriptedRandom random_;
  std::unique_ptr<ProbabilityFilter> filter_ = *New(100, 1000, random_);
};

TEST_F(ProbabilityFilterTest, ChanceGrowsWithTheTimeSinceThePreviousExecution) {
  const Result sampled(Result::kSample);
  // Never seen: sampled whatever the draw.
  random_.Expect({0});
  EXPECT_EQ(At(0, 1), sampled);
  // Once per second: no draw, no change.
  random_.Expect({});
  EXPECT_EQ(At(0, 1, Result(Result::kImportant)), Result(Result::kImportant));
  // 50 s of 100: sampled when 0.5 >= 1 - r.
  random_.Expect({0.25});
  EXPECT_EQ(At(50, 1), Result());
  random_.Expect({0.5});
  EXPECT_EQ(At(100, 1), sampled);  // 50 s after the unsampled check, which was recorded
  // A whole interval or more: always.
  random_.Expect({0});
  EXPECT_EQ(At(200, 1), sampled);
  EXPECT_EQ(random_.Used(), 1u);
}

TEST_F(ProbabilityFilterTest, UnimportantWaitsForAWholeInterval) {
  const Result unimportant(Result::kUnimportant);
  random_.Expect({0});
  EXPECT_EQ(At(0, 1), Result(Result::kSample));
  // Within the interval: unchanged, no draw and nothing recorded...
  random_.Expect({});
  EXPECT_EQ(At(99, 1, unimportant), unimportant);
  // ...so an ordinary execution in the same second is still considered.
  random_.Expect({0});
  EXPECT_EQ(At(99, 1), Result());  // 0.99 < 1 - 0
  EXPECT_EQ(random_.Used(), 1u);
  random_.Expect({0});
  EXPECT_EQ(At(199, 1, unimportant), unimportant.With(Result::kSample));
}

TEST_F(ProbabilityFilterTest, AtMostFiveSamplesASecond) {
  random_.Expect({0, 0, 0, 0, 0, 0});
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_EQ(At(0, id), Result(Result::kSample)) << id;
  EXPECT_EQ(At(0, 6), Result());
  // The sixth was recorded all the same.
  random_.Expect({});
  EXPECT_EQ(At(0, 6), Result());
  // A new second, a new allowance.
  random_.Expect({0});
  EXPECT_EQ(At(1, 7), Result(Result::kSample));
}

TEST(ProbabilityFilter, RefusedSketchSize) {
  const auto f = New(360, 2000000);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace tq::probability
