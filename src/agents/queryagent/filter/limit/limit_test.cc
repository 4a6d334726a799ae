/*
 * Drives a limit of two samples a minute through a fixed clock and compares each returned verdict.
 * The fixture builds the filter through New and sends debug log lines into a vector, so a test can
 * also see when the limiter reported a refusal. State carries over between the At calls of one
 * test, so their order matters. A last test covers the choices New makes.
 */
#include "agents/queryagent/filter/limit/limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "agents/queryagent/filter/test_event.h"
#include "log/log.h"

namespace tq::limit {
namespace {

using filter::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class Lines : public log::Sink {
 public:
  explicit Lines(std::vector<std::string>* lines) : lines_(lines) {}
  Error Write(std::string_view line) override {
    // Copies the text, since the view need not outlive the call.
    lines_->emplace_back(line);
    return Error();
  }

 private:
  std::vector<std::string>* lines_;
};

class LimitFilterTest : public ::testing::Test {
 protected:
  static constexpr int64_t kMinute0 = 1700000040;  // a whole minute

  void SetUp() override {
    log::SetSink(std::make_unique<Lines>(&lines_));
    log::SetLevel(log::DEBUG);
  }
  void TearDown() override {
    // The sink holds a pointer to lines_, so it is taken out before the fixture is destroyed.
    log::SetSink(nullptr);
    log::SetLevel(log::INFO);
  }

  // Checks query `id` `seconds` after kMinute0 with the verdict so far `in`.
  Result At(int64_t seconds, uint64_t id, Result in = Result(kImportantSample)) {
    filter::TestEvent e;
    e.id = id;
    return filter_->Check(FromUnix(kMinute0 + seconds), e, in);
  }

  static constexpr uint8_t kImportantSample = Result::kImportant | Result::kSample;
  static constexpr Result kPassed{kImportantSample};
  static constexpr Result kHeld{Result::kImportant | Result::kRateLimited};

  std::vector<std::string> lines_;
  std::unique_ptr<filter::Filter> filter_ = std::move(*New(2));
};

TEST_F(LimitFilterTest, MaxImportantSamplesAMinute) {
  EXPECT_EQ(At(0, 1), kPassed);
  EXPECT_EQ(At(1, 2), kPassed);
  // Queries 1 and 2 used both places, so query 3 is refused although it was not sampled before.
  // Only this refusal logs a line; the id is printed as 16 hex digits.
  EXPECT_EQ(At(2, 3), kHeld);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0], HasSubstr("rate limiting sample for 0000000000000003/query"));
  // A new minute, a new allowance.
  EXPECT_EQ(At(60, 3), kPassed);
}

TEST_F(LimitFilterTest, OneSampleAQueryAMinute) {
  EXPECT_EQ(At(0, 1), kPassed);
  EXPECT_EQ(At(1, 1), kHeld);  // does not use up the allowance
  EXPECT_EQ(At(2, 2), kPassed);
  // Queries 1 and 2 have spent the allowance; second 59 still belongs to the same minute.
  EXPECT_EQ(At(59, 3), kHeld);
  EXPECT_EQ(At(60, 1), kPassed);
}

TEST_F(LimitFilterTest, AuditsHaveTheirOwnAllowanceAndRepeat) {
  const Result audit(kImportantSample | Result::kAudit);
  EXPECT_EQ(At(0, 1, audit), audit);
  EXPECT_EQ(At(0, 1, audit), audit);
  // The third audit of one query fails on the allowance of 2, not on being a repeat.
  EXPECT_EQ(At(0, 1, audit), Result(Result::kImportant | Result::kAudit | Result::kRateLimited));
  // The audits of query 1 left no mark in the sketch and took nothing from the ordinary allowance.
  EXPECT_EQ(At(1, 1), kPassed);
  EXPECT_EQ(At(1, 2), kPassed);
}

TEST_F(LimitFilterTest, OnlyImportantSamplesCount) {
  // None of these has both SAMPLE and IMPORTANT. Fifteen checks must leave the allowance of 2
  // whole for the samples below.
  for (uint8_t bits : {0x00, 0x02, 0x04, 0x20, 0x22}) {
    for (uint64_t id = 1; id <= 3; ++id) EXPECT_EQ(At(0, id, Result(bits)), Result(bits));
  }
  EXPECT_EQ(At(0, 1), kPassed);
  EXPECT_EQ(At(0, 2), kPassed);
}

TEST(LimitNew, SwitchedOffOrRefused) {
  for (int64_t n : {0, -1}) {
    auto f = New(n);
    ASSERT_TRUE(f.ok());
    EXPECT_NE(dynamic_cast<filter::DummyFilter*>(f->get()), nullptr);
  }
  EXPECT_NE(dynamic_cast<LimitFilter*>(New(120)->get()), nullptr);
  const auto refused = New(5000000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace tq::limit
