/*
 * Runs CollectQuerySamples in a thread on a scripted connection and checks the queue, the log and
 * the check-in. Encoded bytes go in through a channel; a reader waiting on that channel is the
 * sign that it has worked through what was sent, and only then are results compared. Closing the
 * channel ends the stream and lets the thread be joined.
 */
#include "agents/metricagent/intake.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "agents/checkin/checkin.h"
#include "agents/metricagent/options.h"
#include "base/testing/eventually.h"
#include "core/gob/gob_testing.h"
#include "log/testing/log_capture.h"

namespace tq::metricagent {
namespace {

using namespace tq::gob::testing;
using log::testing::LogCapture;

// A connection whose bytes the test hands over piece by piece; closed: the
// peer went away.
class Pieces : public gob::Source {
 public:
  Result<size_t> Read(char* buf, size_t n) override {
    // A loop, so that an empty piece is skipped instead of giving a read of zero bytes. Recv
    // without a value means the channel was closed, which the decoder sees as end of file.
    while (at_ == current_.size()) {
      std::optional<std::string> next = parts_.Recv();
      if (!next) return ErrEOF();
      current_ = std::move(*next);
      at_ = 0;
    }
    // A piece longer than n is handed out over several reads; at_ marks how far it has got.
    const size_t k = std::min(n, current_.size() - at_);
    current_.copy(buf, k, at_);
    at_ += k;
    return k;
  }
  Chan<std::string> parts_{64};

 private:
  std::string current_;
  size_t at_ = 0;
};

std::string Sample(uint64_t query, double latency = 0.25) {
  return ValueMsg(kSample, Struct({{0, U(query)}, {7, F(latency)}, {8, S("select 1")}}));
}

class IntakeTest : public ::testing::Test {
 protected:
  void Start(SampleQueue& queue) {
    task_ = std::thread([this, &queue] { CollectQuerySamples(conn_, queue, false, nullptr); });
  }
  // The close must precede the join, or a reader waiting for more would never return. The option
  // is process-wide, so it is reset for the next test.
  void TearDown() override {
    conn_.parts_.Close();
    if (task_.joinable()) task_.join();
    Opts().disable_sampling = false;
  }
  Pieces conn_;
  std::thread task_;
};

TEST_F(IntakeTest, QueuesSamplesAndSaysOnceWhenTheQueueIsFullAndWhenItRecovers) {
  LogCapture log(log::INFO);
  // Room for two: samples 1 and 2 fit, 3 and 4 are dropped with one warning, so the count stands
  // at 2 when sample 5 gets in.
  SampleQueue queue(2);
  Start(queue);
  // The type definitions go once, ahead of the first value; a gob stream describes a type before
  // using it, and Sample(5) relies on that.
  ASSERT_TRUE(conn_.parts_.Send(SampleTypes() + Sample(1) + Sample(2) + Sample(3) + Sample(4)));
  // Read all: the reader waits for more.
  ASSERT_TRUE(tq::testing::Eventually([&] { return conn_.parts_.Waiting() == 1; }));
  EXPECT_EQ(log.Grep("cannot queue sample").size(), 1u);
  EXPECT_EQ(checkin::Default().Task(kIntakeCheckin)->Status, "Error");
  std::shared_ptr<api_client::QuerySample> s;
  ASSERT_EQ(queue.TryRecv(&s), ChanStatus::kOk);
  EXPECT_EQ(s->Query, 1u);
  EXPECT_EQ(s->Text, "select 1");
  EXPECT_DOUBLE_EQ(s->Latency, 0.25);
  ASSERT_EQ(queue.TryRecv(&s), ChanStatus::kOk);
  EXPECT_EQ(s->Query, 2u);

  ASSERT_TRUE(conn_.parts_.Send(Sample(5)));
  ASSERT_TRUE(tq::testing::Eventually([&] {
    return log.Grep("collectQuerySamples: queued sample successfully after discarding 2").size() == 1;
  }));
  ASSERT_EQ(queue.TryRecv(&s), ChanStatus::kOk);
  EXPECT_EQ(s->Query, 5u);
  EXPECT_EQ(log.Grep("cannot queue sample").size(), 1u);

  // The peer goes away: the reader says so and ends.
  conn_.parts_.Close();
  task_.join();
  EXPECT_EQ(log.Grep("error reading sample:").size(), 1u);
}

TEST_F(IntakeTest, DropsWhatCannotBeSentAndEverythingWithSamplingOff) {
  LogCapture log(log::WARN);
  SampleQueue queue(16);
  Start(queue);
  ASSERT_TRUE(conn_.parts_.Send(SampleTypes() + Sample(1, std::nan("")) + Sample(2, INFINITY) + Sample(3)));
  ASSERT_TRUE(tq::testing::Eventually([&] { return conn_.parts_.Waiting() == 1; }));
  EXPECT_EQ(queue.Len(), 1u);
  EXPECT_EQ(log.Grep("latency is not a number").size(), 1u);

  // Changed while the reader waits for bytes; it looks at the option after decoding, so sample 4
  // is already dropped.
  Opts().disable_sampling = true;
  ASSERT_TRUE(conn_.parts_.Send(Sample(4)));
  conn_.parts_.Close();
  task_.join();
  EXPECT_EQ(queue.Len(), 1u);
}

}  // namespace
}  // namespace tq::metricagent
