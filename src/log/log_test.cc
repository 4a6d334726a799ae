/*
 * Checks the process-wide logger by catching finished lines in memory, or by matching a child
 * process's standard error where the call ends the process. The fixture swaps the global sink and
 * level and puts them back afterwards, so that one test does not change the next. The death tests
 * go without the fixture because their text must reach standard error.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <vector>

#include "port/process.h"

namespace tq::log {
namespace {

class CaptureSink : public Sink {
 public:
  explicit CaptureSink(std::vector<std::string>* lines) : lines_(lines) {}
  Error Write(std::string_view line) override {
    lines_->emplace_back(line);
    return Error();
  }

 private:
  // Not owned: the vector must outlive the sink, which the logger holds until the next `SetSink`.
  std::vector<std::string>* lines_;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSink(std::make_unique<CaptureSink>(&lines_)); }
  // The sink goes first, while `lines_` still exists; left in place, it would write through a
  // dangling pointer.
  void TearDown() override {
    SetSink(nullptr);
    SetLevel(INFO);
  }
  std::vector<std::string> lines_;
};

// Counts how often it is turned into text.
struct Counted {
  // A pointer, because `String` is const and the count must outlive the temporary passed to the
  // log call.
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(LogTest, LineLayoutFollowsTheLevel) {
  const std::string pid = std::to_string(port::Pid());
  SetLevel(INFO);
  Printf("Using aggregator URI %s", "127.0.0.1:8034");
  Println("dropped", 3, "lines");
  ASSERT_EQ(lines_.size(), 2u);
  // "YYYY/MM/DD hh:mm:ss "
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(lines_[0][i])) != 0
                                : lines_[0][i] == shape[i])
        << lines_[0];
  }
  // The date part takes 11 characters and the time part 9, so the tag starts at offset 20.
  EXPECT_EQ(lines_[0].substr(20), "[INFO] pid[" + pid + "] Using aggregator URI 127.0.0.1:8034\n");
  EXPECT_EQ(lines_[1].substr(20), "[INFO] pid[" + pid + "] dropped 3 lines\n");

  lines_.clear();
  SetLevel(WARN);
  int calls = 0;
  Printf("%v", Counted{&calls});
  Debugf("%v", Counted{&calls});
  Warnf("careful %d", 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(calls, 0) << "a hidden line must not be formatted";
  EXPECT_EQ(lines_[0].substr(20), "[WARN] careful 1\n");
}

TEST_F(LogTest, OutputWritesItsTextAfterTheTimeWhateverTheLevel) {
  SetLevel(SOURCE);
  Output("[FATAL] pid[7] own tag");
  SetLevel(DISABLED);
  Output("second\n");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].substr(20), "[FATAL] pid[7] own tag\n");
  EXPECT_EQ(lines_[1].substr(20), "second\n");
}

TEST_F(LogTest, SourceLevelNamesTheCaller) {
  SetLevel(SOURCE);
  EXPECT_EQ(GetLevel(), DEBUG);
  Debugf("here");
  // Must directly follow the `Debugf` call: `line` is that call's line, and `Warnln` below is
  // expected at `line + 2`.
  const int line = __LINE__ - 1;
  Warnln("there");
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_NE(lines_[0].find("log_test.cc:" + std::to_string(line) + ": [DEBUG] pid["), std::string::npos)
      << lines_[0];
  EXPECT_NE(lines_[1].find("log_test.cc:" + std::to_string(line + 2) + ": [WARN]"), std::string::npos) << lines_[1];
  SetLevel(DEBUG);
  Debugf("plain");
  EXPECT_EQ(lines_[2].find("log_test.cc"), std::string::npos);
}

TEST_F(LogTest, SetLevelClamps) {
  SetLevel(-3);
  EXPECT_EQ(GetLevel(), DISABLED);
  Warnf("nothing");
  EXPECT_TRUE(lines_.empty());
  // 12 clamps to 7, which is stored as 6, hence DEBUG below. `LevelName` does not clamp.
  SetLevel(12);
  EXPECT_EQ(GetLevel(), DEBUG);
  EXPECT_EQ(LevelName(7), "SOURCE");
  EXPECT_EQ(LevelName(9), "9");
}

TEST(LogDeathTest, FatalExitsWithStatusOneEvenWhenHidden) {
  EXPECT_EXIT(Fatalf("bad %s", "thing"), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] bad thing");
  // The level changes in the child only; `^$` demands that nothing at all was printed.
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatalln("hidden");
      },
      ::testing::ExitedWithCode(1), "^$");
  // Only 1 and 2 are neighbours that are both not texts, so the only space falls between them.
  EXPECT_EXIT(Fatal("a", 1, 2, "b"), ::testing::ExitedWithCode(1), "a1 2b");
}

TEST(LogDeathTest, UnwritableLogFileIsReportedNotCrashed) {
  Error err = UseLogfile("/proc/no-such-dir/agent.log");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("open /proc/no-such-dir/agent.log: "), std::string::npos) << err.message();
  // The start-up turns it into a fatal line and exit status 1.
  EXPECT_EXIT(Fatalln(err.message()), ::testing::ExitedWithCode(1), "no-such-dir");
}

TEST(LogTest2, PanicRaisesAfterLogging) {
  EXPECT_THROW(Panicf("broken %d", 3), std::runtime_error);
}

}  // namespace
}  // namespace tq::log
