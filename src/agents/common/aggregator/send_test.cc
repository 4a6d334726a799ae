/*
 * Tests the choice of an aggregator address and the task built on it. The selection tests run on a
 * fake clock that moves only through the recorded sleeps, so retries cost no real time. The task
 * test uses a real thread and a local listener, and the last test checks the fatal end in a child
 * process.
 */
#include "agents/common/aggregator/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/aggregator/testing/decode.h"
#include "log/testing/log_capture.h"

namespace tq::common::aggregator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Selection with a fake clock that the sleeps move.
struct FakeTime {
  FakeClock clock{FromUnix(1700000000)};
  std::vector<Duration> sleeps;
  Options options() {
    Options o;
    o.clock = &clock;
    // Captures this object, so it must stay in place for as long as the returned options are used.
    o.sleep = [this](Duration d) {
      sleeps.push_back(d);
      clock.Advance(d);
    };
    return o;
  }
};

TEST(SelectURITest, LocalStreamPathsArePassedOverAtOnce) {
  log::testing::LogCapture logs(log::INFO);
  FakeTime t;
  auto agg = tq::aggregator::testing::Listener::Open();
  ASSERT_NE(agg, nullptr);
  // The listener comes second, so reaching it shows that the first path was given up rather than
  // ending the search.
  EXPECT_EQ(SelectURI({"/tmp/agg.sock", agg->Address()}, t.options()), agg->Address());
  EXPECT_TRUE(t.sleeps.empty());
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("Ignoring aggregator URI /tmp/agg.sock: socket type not supported by OS"),
                                        HasSubstr("Using aggregator URI " + agg->Address())));
  // The probe is an empty datagram.
  EXPECT_EQ(agg->Next(2s), "");
}

TEST(SelectURITest, OtherFailuresAreRetriedWithinOneBudget) {
  log::testing::LogCapture logs(log::INFO);
  FakeTime t;
  // Nothing listens on the last address: UDP probes still work.
  const std::vector<std::string> uris = {"run/tq-aggregator/ipc.gob", "127.0.0.1", "127.0.0.1:9"};
  EXPECT_EQ(SelectURI(uris, t.options()), "127.0.0.1:9");
  // Tries at 0, 0.3, ... 4.2 s for the first URI; the budget is then spent,
  // so the second gets one try.
  EXPECT_EQ(t.sleeps.size(), 14u);
  for (Duration d : t.sleeps) EXPECT_EQ(d, 300ms);
  EXPECT_THAT(logs.lines(),
              ElementsAre(HasSubstr("Ignoring aggregator URI run/tq-aggregator/ipc.gob: address "
                                    "run/tq-aggregator/ipc.gob: missing port in address"),
                          HasSubstr("Ignoring aggregator URI 127.0.0.1: address 127.0.0.1: missing port in address"),
                          HasSubstr("Using aggregator URI 127.0.0.1:9")));

  // This selection measures its own budget from the current fake time. Both paths are of the
  // unsupported kind, so the list runs out without a pause.
  EXPECT_EQ(SelectURI({"/a", "/b"}, t.options()), std::nullopt);
}

TEST(SendToAggregatorTest, RunsTheChosenLoopWithItsCheckin) {
  log::testing::LogCapture logs(log::INFO);
  for (bool binary : {true, false}) {
    auto agg = tq::aggregator::testing::Listener::Open();
    ASSERT_NE(agg, nullptr);
    telemetry::Queue q(telemetry::kQueueCapacity);
    // Room for one value lets the loop report its end without waiting for the receiver.
    Chan<int> done(1);
    std::vector<std::string> checkins;
    Options o;
    // The returned action copies the name, since it runs long after this call has returned.
    o.startCheckin = [&](const std::string& name) {
      checkins.push_back("start " + name);
      return [&checkins, name] { checkins.push_back("exit " + name); };
    };
    std::thread task([&] { SendToAggregator({"/tmp/agg.sock", agg->Address()}, binary, "x", &q, &done, o); });

    telemetry::Sample s;
    s.Host = 5;
    s.Timestamp = ts::Ts(1000);  // long past: sent at once
    s.Put({"host.status.a", 2, telemetry::kGauge});
    ASSERT_TRUE(q.Send(std::move(s)));
    EXPECT_EQ(agg->Next(2s), "");  // the probe
    std::optional<std::string> d = agg->Next(2s);
    ASSERT_TRUE(d.has_value());
    if (binary) {
      auto dg = tq::aggregator::testing::DecodeBinary(*d);
      ASSERT_TRUE(dg.ok()) << dg.error().message();
      EXPECT_EQ(dg->records.size(), 2u);
    } else {
      auto lines = tq::aggregator::testing::DecodeText(*d);
      ASSERT_TRUE(lines.ok()) << lines.error().message();
      EXPECT_EQ(lines->size(), 2u);
    }
    // Closing the queue is what makes the sender loop finish.
    q.Close();
    int v = 0;
    EXPECT_EQ(done.RecvUntil(&v, After(5s)), ChanStatus::kOk);
    // The loop reports on `done` before the task function has returned, so only the join
    // guarantees that the exit entry is in `checkins` and that reading the vector is free of a
    // race.
    task.join();
    EXPECT_THAT(checkins, ElementsAre("start aggregator.SendToAggregator", "exit aggregator.SendToAggregator"));
  }
}

TEST(SendToAggregatorDeathTest, NoValidURIsIsFatal) {
  telemetry::Queue q(1);
  // No sender loop is reached, so `done` may be null here.
  EXPECT_EXIT(SendToAggregator({"/tmp/a.sock"}, true, "x", &q, nullptr), ::testing::ExitedWithCode(1),
              "No valid aggregator URIs");
}

}  // namespace
}  // namespace tq::common::aggregator
