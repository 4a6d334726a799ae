// The replaced global allocation functions below pair malloc with free;
// GCC cannot see that through inlined new-expressions.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/aggregator/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "base/gofmt.h"
#include "base/testing/counting_new.h"
#include "base/testing/eventually.h"
#include "core/aggregator/format.h"
#include "core/aggregator/pacer.h"
#include "core/aggregator/testing/decode.h"
#include "log/testing/log_capture.h"

namespace tq::aggregator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The second that samples carry by default. The binary tests set their FakeClock relative to it,
// because pacing depends on where in its second a sample arrives.
constexpr uint32_t kTs = 1700000000;

// Names are numbered and therefore distinct, so the sample holds exactly `points` entries, with
// values from 1 up. The unpadded name has 16 characters for numbers up to 999; tests use
// `name_len` to control how many records fit in a datagram.
telemetry::Sample MakeSample(int points, uint32_t ts = kTs, size_t name_len = 0, uint64_t host = 42) {
  telemetry::Sample s;
  s.Host = host;
  s.Timestamp = ts::Ts(ts);
  for (int i = 0; i < points; ++i) {
    std::string name = Sprintf("host.status.m%03d", i);
    // A `name_len` of 30 adds 14 'x' to the 16 characters; the default 0 adds nothing.
    if (name.size() < name_len) name += std::string(name_len - name.size(), 'x');
    s.Put({name, static_cast<double>(i + 1), telemetry::kDerive});
  }
  return s;
}

// Reads datagrams until none comes for a while.
std::vector<std::string> Drain(testing::Listener& l, Duration first_wait = 2s) {
  std::vector<std::string> out;
  Duration wait = first_wait;
  while (auto d = l.Next(wait)) {
    out.push_back(std::move(*d));
    // The first datagram gets the long wait because the loop's thread may still be starting. After
    // that, 200 ms of silence counts as the end.
    wait = 200ms;
  }
  return out;
}

// Runs a loop in its own task; `Finish` closes the queue and waits for `done`.
class LoopRunner {
 public:
  template <class Fn>
  explicit LoopRunner(Fn loop) : samples(telemetry::kQueueCapacity), done(1) {
    // Started in the body, when both channels already exist. The loops passed in capture test
    // locals by reference, so a test must declare its listener and options before the runner,
    // which then joins before they are destroyed.
    task_ = std::thread([this, loop] { loop(&samples, &done); });
  }
  ~LoopRunner() {
    // A failed ASSERT leaves the test without calling Finish; the loop would then wait on an open
    // queue and the join would hang. After Finish this closes the queue a second time.
    samples.Close();
    task_.join();
  }
  // Closes the queue; true when the loop signalled its end.
  bool Finish() {
    samples.Close();
    int v = 0;
    // The token comes after the exit line is logged and the client is closed, so a test may check
    // the logs once this returns true. The time limit turns a stuck loop into a failure.
    return done.RecvUntil(&v, After(5s)) == ChanStatus::kOk && v == 1;
  }
  telemetry::Queue samples;
  Chan<int> done;

 private:
  std::thread task_;
};

// Starts the binary loop's pacing without its initial random delay.
struct NoDelay : Random {
  // A draw of zero gives a zero delay, so the loop gets past its initial sleep on a clock that
  // nobody moves.
  uint64_t Uint64() override { return 0; }
} noDelay;

TEST(SelfMetricTest, CountsThePointsBeforeIt) {
  telemetry::Sample s = MakeSample(3);
  AddSelfMetric(s, SelfMetricName("x"));
  ASSERT_EQ(s.GetNumMetrics(), 4u);
  // The value is 3, not 4: the self-metric does not count itself.
  EXPECT_EQ(s.Points.at("agents.x.metrics_sent.count"), (telemetry::Specimen{"agents.x.metrics_sent.count", 3, 'c'}));
  EXPECT_EQ(SelfMetricName("tq-vitess-metrics"), "agents.tq_vitess_metrics.metrics_sent.count");

  telemetry::Sample empty = MakeSample(0);
  // A sample without points stays empty, so the self-metric alone never causes a datagram.
  AddSelfMetric(empty, SelfMetricName("x"));
  EXPECT_EQ(empty.GetNumMetrics(), 0u);
  telemetry::Sample anon = MakeSample(2);
  AddSelfMetric(anon, SelfMetricName(""));
  EXPECT_EQ(anon.GetNumMetrics(), 2u);
}

TEST(NewClientTest, Networks) {
  const struct {
    std::string_view network, address, error;
  } cases[] = {
      {"auto", "/tmp/agg.sock", "socket type not supported by OS"},
      {"unix", "127.0.0.1:8034", "socket type not supported by OS"},
      {"auto", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"auto", "127.0.0.1:8034", ""},
      {"udp6", "[::1]:8034", ""},
  };
  // An empty `error` marks the cases that must succeed. No datagram is sent, so nothing has to
  // listen on these addresses.
  for (const auto& c : cases) {
    auto client = NewClient(c.network, c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(client.ok()) << c.address << ": " << client.error().message();
      EXPECT_TRUE((*client)->IsPacketOriented());
      EXPECT_EQ((*client)->Addr(), c.address);
    } else {
      ASSERT_FALSE(client.ok()) << c.address;
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
  // An unknown network raises an exception instead of returning an Error like the cases above.
  EXPECT_THROW((void)NewClient("tcp", "127.0.0.1:1"), std::logic_error);
}

TEST(NewClientTest, CaptureSink) {
  auto first = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(first.ok());
  // Written so that the next NewClient has something to empty; it must be missing from the capture
  // at the end.
  ASSERT_TRUE((*first)->Write("a\n").ok());
  auto c = NewClient("unix", "STA_test_dummy");  // any network; empties the capture
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Addr(), "dummy");
  ASSERT_TRUE((*c)->Write("one").ok());
  ASSERT_TRUE((*c)->Write("two\n").ok());
  // A write without a line feed gets one in the capture, while "two\n" gets no second one.
  EXPECT_EQ(DummyCaptured(), "one\ntwo\n");
}

TEST(TextLoopTest, SmallSampleIsOneDatagramOfLines) {
  auto agg = testing::Listener::Open();
  ASSERT_NE(agg, nullptr);
  log::testing::LogCapture logs(log::INFO);
  LoopRunner run(
      [&](telemetry::Queue* q, Chan<int>* done) { SendToAggregator(q, done, agg->Address(), "x", nullptr); });
  ASSERT_TRUE(run.samples.Send(MakeSample(0)));  // skipped entirely
  ASSERT_TRUE(run.samples.Send(MakeSample(3)));
  std::vector<std::string> got = Drain(*agg);
  ASSERT_EQ(got.size(), 1u);
  // Four short lines stay under the limit, so the datagram is the remainder sent at the end, with
  // its line feed.
  EXPECT_EQ(got[0].back(), '\n');
  auto lines = testing::DecodeText(got[0]);
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  std::map<std::string, std::string> values;
  for (const auto& l : *lines) {
    EXPECT_EQ(l.host, 42u);
    values[l.name] = l.value + " " + l.kind;
  }
  EXPECT_EQ(values, (std::map<std::string, std::string>{{"agents.x.metrics_sent.count", "3 c"},
                                                        {"host.status.m000", "1 d"},
                                                        {"host.status.m001", "2 d"},
                                                        {"host.status.m002", "3 d"}}));
  // Must come before the log checks, as the exit line is written only when the queue closes.
  ASSERT_TRUE(run.Finish());
  // The default statistics interval is ten minutes, so the exit line is the only one.
  EXPECT_EQ(logs.Grep("SendToAggregator(").size(), 1u);
  // The four metrics are the three points and the self-metric; the empty sample added neither
  // metrics nor a write.
  EXPECT_THAT(logs.Find("(exiting)"),
              HasSubstr(Sprintf("SendToAggregator(%s) (exiting): cntMetrics=4  cntBytes=%d  cntWrites=1  "
                                "cntWriteErrors=0 (last error: <nil>)",
                                agg->Address(), got[0].size())));
}

TEST(TextLoopTest, SplitsRightAfterTheLineThatCrossesTheLimit) {
  auto agg = testing::Listener::Open();
  ASSERT_NE(agg, nullptr);
  LoopRunner run([&](telemetry::Queue* q, Chan<int>* done) { SendToAggregator(q, done, agg->Address(), "", nullptr); });
  // A line is "42 ", the 40-character name, the value and the kind: 47 or 48 bytes, or 49 at most
  // with its line feed. Ten lines reach at most 490 bytes and the eleventh crosses 508, so 50
  // lines make four datagrams of 11 and one of 6.
  ASSERT_TRUE(run.samples.Send(MakeSample(50, kTs, 40)));
  std::vector<std::string> got = Drain(*agg);
  ASSERT_GE(got.size(), 3u);
  size_t lines = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& d = got[i];
    auto decoded = testing::DecodeText(d);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    lines += decoded->size();
    if (i + 1 < got.size()) {
      // Full datagrams end with the line that crossed 508 bytes, no line feed.
      EXPECT_NE(d.back(), '\n');
      EXPECT_GE(d.size(), kMaxDatagram);
      // The position after the last line feed is the size before the final line was added. Below
      // the limit, it shows that the split did not come a line too late.
      EXPECT_LT(d.rfind('\n') + 1, kMaxDatagram);
    } else {
      EXPECT_EQ(d.back(), '\n');
      EXPECT_LE(d.size(), kMaxDatagram);
    }
  }
  EXPECT_EQ(lines, 50u);  // no agent name: no self-metric
  ASSERT_TRUE(run.Finish());
}

TEST(BinaryLoopTest, SendsDecodableDatagramsAndCountsThem) {
  auto agg = testing::Listener::Open();
  ASSERT_NE(agg, nullptr);
  log::testing::LogCapture logs(log::INFO);
  // 800 ms into the samples' second: late arrivals go at once.
  FakeClock clock(FromUnix(kTs, 800000000));
  SenderOptions opt;
  opt.clock = &clock;
  opt.rng = &noDelay;
  LoopRunner run([&](telemetry::Queue* q, Chan<int>* done) {
    SendGobsToAggregator(q, done, agg->Address(), "tq-vitess-metrics", nullptr, opt);
  });
  ASSERT_TRUE(run.samples.Send(MakeSample(30, kTs, 30)));
  std::vector<std::string> got = Drain(*agg);
  ASSERT_EQ(got.size(), 3u);  // 31 records of 40 or 53 bytes: 12 + 12 + 7
  std::set<std::string> names;
  int64_t bytes = 0;
  for (const std::string& d : got) {
    auto dg = testing::DecodeBinary(d);
    ASSERT_TRUE(dg.ok()) << dg.error().message();
    EXPECT_EQ(dg->host, 42u);
    EXPECT_EQ(dg->ts, kTs);
    for (const auto& r : dg->records) names.insert(r.name);
    bytes += static_cast<int64_t>(d.size());
  }
  // The set has 30 points and the self-metric, so nothing was lost or repeated across the three
  // datagrams.
  EXPECT_EQ(names.size(), 31u);
  EXPECT_TRUE(names.count("agents.tq_vitess_metrics.metrics_sent.count"));

  // A sample of this second arriving early waits for the pacer, which sends
  // it on its next tick.
  clock.Set(FromUnix(kTs + 1, 100000000));
  ASSERT_TRUE(run.samples.Send(MakeSample(2, kTs + 1)));
  // The empty queue shows that the loop took the sample, and the parked timer that it is waiting
  // on the clock again. Moving the clock earlier could race with the loop setting its pacing
  // deadline.
  ASSERT_TRUE(tq::testing::Eventually([&] { return run.samples.Len() == 0 && clock.ParkedTimers() == 1; }));
  EXPECT_FALSE(agg->Next(0ms).has_value()) << "held back until the pacer's tick";
  // One whole interval brings the clock to or past the next instant of the pacing grid, wherever
  // the clock stood between two of them.
  clock.Advance(kPacingInterval);
  got = Drain(*agg);
  ASSERT_EQ(got.size(), 1u);
  bytes += static_cast<int64_t>(got[0].size());
  ASSERT_TRUE(run.Finish());
  // The totals cover both samples: 31 + 3 metrics, the second being 2 points and a self-metric, in
  // 3 + 1 writes.
  EXPECT_THAT(logs.Find("(exiting)"),
              HasSubstr(Sprintf("sendGobsToAggregatorPacket(%s) (exiting): cntMetrics=34  cntBytes=%d  cntWrites=4  "
                                "cntWriteErrors=0 (last error: <nil>)",
                                agg->Address(), bytes)));
}

TEST(BinaryLoopTest, ClosingFlushesWhatWaits) {
  auto agg = testing::Listener::Open();
  ASSERT_NE(agg, nullptr);
  // 5 ms into the second, on a clock that never moves: the pacer never ticks.
  FakeClock clock(FromUnix(kTs, 5000000));
  SenderOptions opt;
  opt.clock = &clock;
  opt.rng = &noDelay;
  LoopRunner run(
      [&](telemetry::Queue* q, Chan<int>* done) { SendGobsToAggregator(q, done, agg->Address(), "", nullptr, opt); });
  // Different hosts tell the samples apart after decoding. A binary datagram carries one host in
  // its header, so the three samples cannot share one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run.samples.Send(MakeSample(1, kTs, 0, 100 + i)));
  // Waits until all three are with the pacer; closing sooner could pass without showing that
  // waiting samples are flushed.
  ASSERT_TRUE(tq::testing::Eventually([&] { return run.samples.Len() == 0 && clock.ParkedTimers() == 1; }));
  EXPECT_FALSE(agg->Next(0ms).has_value());
  ASSERT_TRUE(run.Finish());
  std::vector<uint64_t> hosts;
  // Read after the loop has ended: the datagrams wait in the listener's socket buffer meanwhile.
  for (const std::string& d : Drain(*agg)) hosts.push_back(testing::DecodeBinary(d)->host);
  // The flush keeps the order of arrival.
  EXPECT_THAT(hosts, ElementsAre(100, 101, 102));
}

TEST(LoopTest, StatisticsLineEveryPeriodThenReset) {
  log::testing::LogCapture logs(log::INFO);
  SenderOptions opt;
  // No clock is set, so the loops use the real one; the short interval brings several statistics
  // lines within the test.
  opt.stats_interval = 50ms;
  for (bool binary : {false, true}) {
    // Without this, lines from the first form would remain while the second is checked.
    logs.Clear();
    LoopRunner run([&](telemetry::Queue* q, Chan<int>* done) {
      if (binary) {
        SendGobsToAggregator(q, done, "STA_test_dummy", "", nullptr, opt);
      } else {
        SendToAggregator(q, done, "STA_test_dummy", "", nullptr, opt);
      }
    });
    ASSERT_TRUE(run.samples.Send(MakeSample(2, kTs - 10)));
    // The colon right after "(dummy)" keeps the exit line from matching, since that one has "
    // (exiting)" in between.
    const std::string head = binary ? "sendGobsToAggregatorPacket(dummy): " : "SendToAggregator(dummy): ";
    // A line with zeros shows a period without traffic; together with the line of 2 metrics
    // checked below, it shows that totals do not carry over.
    ASSERT_TRUE(tq::testing::Eventually([&] { return !logs.Grep(head + "cntMetrics=0").empty(); }));
    ASSERT_TRUE(run.Finish());
    EXPECT_FALSE(logs.Grep(head + "cntMetrics=2  cntBytes=").empty()) << binary;
    EXPECT_FALSE(
        logs.Grep(head + "cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 (last error: <nil>)").empty())
        << binary;
  }
}

TEST(LoopTest, QueueClosedAtOnce) {
  log::testing::LogCapture logs(log::INFO);
  for (bool binary : {false, true}) {
    logs.Clear();
    telemetry::Queue q(1);
    Chan<int> done(1);
    q.Close();
    if (binary) {
      // Runs in the test's own thread and returns because the queue is already closed. With
      // default options it first sleeps for a random delay under 29 ms.
      SendGobsToAggregator(&q, &done, "STA_test_dummy", "x", nullptr);
    } else {
      SendToAggregator(&q, &done, "STA_test_dummy", "x", nullptr);
    }
    int v = 0;
    // The loop has returned, so the token must be there without waiting.
    EXPECT_EQ(done.TryRecv(&v), ChanStatus::kOk);
    EXPECT_EQ(v, 1);
    const std::string head = binary ? "sendGobsToAggregatorPacket(dummy)" : "SendToAggregator(dummy)";
    // Exactly one line is expected: a loop that received nothing still reports on exit.
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr(head + " (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
                                                           "cntWriteErrors=0 (last error: <nil>)\n")));
  }
}

// The token tells the shutdown that the last samples went out: a run that
// failed part-way leaves none, and a second end never waits on the first.
TEST(LoopTest, DoneTokenOnlyOnceTheQueueIsDrained) {
  struct Failing : Random {
    // Thrown while the initial delay is drawn: the client and its guard exist by then, but the
    // queue has not been read.
    uint64_t Uint64() override { throw std::runtime_error("no randomness"); }
  } failing;
  SenderOptions opt;
  opt.rng = &failing;
  telemetry::Queue q(1);
  Chan<int> done(1);
  EXPECT_THROW(SendGobsToAggregator(&q, &done, "STA_test_dummy", "x", nullptr, opt), std::runtime_error);
  int v = 0;
  // The guard ran during unwinding with `drained` still false, so the channel is empty.
  EXPECT_EQ(done.TryRecv(&v), ChanStatus::kWouldBlock);
  q.Close();
  SendToAggregator(&q, &done, "STA_test_dummy", "x", nullptr);
  // The channel has room for one token and the first run has filled it. A waiting send would block
  // here forever.
  SendToAggregator(&q, &done, "STA_test_dummy", "x", nullptr);
  EXPECT_EQ(done.TryRecv(&v), ChanStatus::kOk);
  // The second run's token was discarded, not queued behind the first.
  EXPECT_EQ(done.TryRecv(&v), ChanStatus::kWouldBlock);
}

TEST(LoopDeathTest, ClientThatCannotBeCreatedIsFatal) {
  telemetry::Queue q(1);
  const log::Logger logger;
  // The statement runs in a child process, so the fatal exit does not end the test program. A
  // socket path makes client creation fail without any network.
  EXPECT_EXIT(SendToAggregator(&q, nullptr, "/tmp/agg.sock", "x", &logger), ::testing::ExitedWithCode(1),
              "unable to create client for/tmp/agg.sock:socket type not supported by OS");
  // Without a logger the same failure is an exception, which this process can catch.
  EXPECT_THROW(SendGobsToAggregator(&q, nullptr, "/tmp/agg.sock", "x", nullptr), std::runtime_error);
}

// A destination that fails or cuts writes on request.
class FlakyClient : public Client {
 public:
  std::string Addr() const override { return "flaky"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  Result<size_t> Write(std::string_view data) override {
    // Incremented before the comparisons, so writes are numbered from 1 and the default 0 in
    // `fail_at` or `short_at` matches none.
    ++writes;
    // Includes the bytes of failed and short writes, as the writers' own counters do.
    bytes += data.size();
    if (writes == fail_at) return Error::New("write udp: connection refused");
    if (writes == short_at) return data.size() - 1;
    return data.size();
  }
  int fail_at = 0, short_at = 0, writes = 0, resets = 0;
  size_t bytes = 0;
};

TEST(WriterTest, FailedAndShortWritesAreCountedNotRetried) {
  {
    FlakyClient c;
    c.fail_at = 1;
    c.short_at = 2;
    Counters n;
    BinarySampleWriter w(&c, &n);
    // The first write fails, the second is one byte short and the third succeeds, which shows that
    // the writer goes on after both kinds of error.
    w.Send(MakeSample(30, kTs, 30));  // three datagrams
    EXPECT_EQ(c.writes, 3);
    EXPECT_EQ(c.resets, 2);
    EXPECT_EQ(n.cntWrites, 3);
    // All 30 count although two datagrams did not fully arrive: the counter means handed to a
    // write, not delivered.
    EXPECT_EQ(n.cntMetrics, 30);
    EXPECT_EQ(n.cntBytes, static_cast<int64_t>(c.bytes));
    EXPECT_EQ(n.cntWriteErrors, 2);
    // The later error replaces the first. The size follows from the format: a 16-byte header and
    // 12 records of 10 + 30 bytes make 496.
    EXPECT_EQ(n.lastError.message(), "error sending gob (12 obs 496 bytes) to aggregator: sent 495 bytes");
  }
  {
    FlakyClient c;
    c.fail_at = 2;
    Counters n;
    TextSampleWriter w(&c, &n);
    // Lines take at most 39 bytes with their line feed, so the fourteenth crosses the limit: 14 +
    // 14 + 2 lines in three writes, of which the second fails.
    w.Send(MakeSample(30, kTs, 30));
    EXPECT_EQ(n.cntWriteErrors, 1);
    EXPECT_EQ(n.lastError.message(), "write udp: connection refused");
    // Unlike the binary writer, the text writer leaves the client as it is after an error.
    EXPECT_EQ(c.resets, 0);
    // Write 4 is the single datagram of the next sample, as the first sample used three.
    c.short_at = 4;
    w.Send(MakeSample(1));
    EXPECT_EQ(n.cntWriteErrors, 2);
    // "42 host.status.m000 1 d" has 23 characters, and its line feed makes 24.
    EXPECT_EQ(n.lastError.message(), "error sending packet (24 bytes) to aggregator: sent 23 bytes");
    EXPECT_EQ(n.cntMetrics, 31);
    EXPECT_EQ(n.cntWrites, c.writes);
  }
}

// The buffers of a writer are reused: once warmed up, encoding and sending a
// sample allocates nothing.
TEST(WriterTest, SteadyStateAllocatesNothing) {
  FlakyClient c;
  Counters n;
  BinarySampleWriter bin(&c, &n);
  TextSampleWriter text(&c, &n);
  telemetry::Sample s = MakeSample(120, kTs, 40);
  // Multiplying by 1.25 leaves some values whole, such as 4 to 5, and gives others a fraction,
  // such as 1 to 1.25, so both ways of printing a number are covered.
  for (auto& [k, p] : s.Points) p.Value *= 1.25;  // some values with fractions
  // These rounds let the observation arrays, their name strings and the datagram buffers grow to
  // the size this sample needs.
  for (int i = 0; i < 3; ++i) {
    bin.Send(s);
    text.Send(s);
  }
  const int64_t before = tq::testing::ThreadAllocations();
  for (int i = 0; i < 50; ++i) {
    bin.Send(s);
    text.Send(s);
  }
  EXPECT_EQ(tq::testing::ThreadAllocations() - before, 0);
  // Makes sure that the zero above comes from rounds that really wrote datagrams.
  EXPECT_GT(c.writes, 100);
}

}  // namespace
}  // namespace tq::aggregator
