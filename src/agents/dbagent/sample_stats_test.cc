/*
 * Checks the sample capture as a whole and in parts. The first two tests go through Capture, which
 * runs SampleStats on the calling thread over one batch sent by a feeder thread, then closes the
 * output queues and reads them out, so a test compares finished lists. The other two call
 * BuildFilterChain and QueryLogLine directly, for the filters the options lead to and the exact
 * bytes of a log line.
 */
#include "agents/dbagent/sample_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "agents/dbagent/test_event.h"
#include "config/config_testing.h"
#include "log/testing/log_capture.h"
#include "port/fs.h"

namespace tq::dbagent {
namespace {

using namespace std::chrono_literals;
using log::testing::LogCapture;

// `textBytes` is the length of the whole text: 100 gives the 7 bytes of "select " and 93 of x. It
// must be at least 7, as the unsigned subtraction would wrap below that.
std::shared_ptr<TestEvent> Event(uint64_t id, Duration d, size_t textBytes) {
  auto e = std::make_shared<TestEvent>();
  e->id = id;
  e->duration = d;
  e->text = "select " + std::string(textBytes - 7, 'x');
  return e;
}

// Records the digests offered; never posts (its sender gets no tick).
struct NoApi : queries::ApiClient {
  api_client::Reply BulkCreate(const std::vector<api_client::Query>&) override { return {}; }
};

struct Captured {
  std::vector<SampleRef> samples;
  std::vector<Outcome> outcomes;
};

// Runs the capture over `events` to their end.
Captured Capture(const std::vector<std::shared_ptr<TestEvent>>& events, const SampleSettings& settings,
            queries::DigestQueue* digests = nullptr, bool markTruncated = false) {
  query::EventQueue in(1);
  // Nothing reads the queues until the run is over, and a full sample queue loses samples, so one
  // call must not make more than kSampleQueueSize of them.
  SampleQueue samples(kSampleQueueSize);
  OutcomeQueue outcomes(1024);
  std::thread feeder([&] {
    query::EventBatch batch(events.begin(), events.end());
    (void)in.Send(std::move(batch));
    in.Close();
  });
  EXPECT_FALSE(SampleStats(in, digests, &samples, &outcomes, markTruncated, settings));
  feeder.join();
  // Closing lets the Recv loops hand out what is queued and then end; on an open queue they would
  // wait for more.
  samples.Close();
  outcomes.Close();
  Captured r;
  while (auto s = samples.Recv()) r.samples.push_back(*s);
  while (auto o = outcomes.Recv()) r.outcomes.push_back(*o);
  return r;
}

TEST(SampleStatsTest, TextLimitsOfOrdinaryAndImportantSamples) {
  const struct {
    Duration duration;  // above 1 s: important
    size_t bytes;
    bool digestTruncated;
    size_t wantBytes;
    bool wantTruncated;
  } cases[] = {
      {500ms, 5000, false, 4096, true},   // ordinary: cut to 4096
      {1500ms, 5000, false, 5000, false},  // important: up to 16384
      {500ms, 4096, false, 4096, false},  // exactly the limit: whole
      {1500ms, 20000, false, 16384, true},
      {500ms, 100, true, 100, false},  // a truncated digest counts only when asked to
  };
  std::vector<std::shared_ptr<TestEvent>> events;
  for (size_t i = 0; i < std::size(cases); ++i) {
    events.push_back(Event(100 + i, cases[i].duration, cases[i].bytes));
    events.back()->truncated = cases[i].digestTruncated;
  }
  SampleSettings settings;
  settings.host = 42;
  const Captured run = Capture(events, settings);
  ASSERT_EQ(run.samples.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const api_client::QuerySample& s = *run.samples[i];
    EXPECT_EQ(s.Query, 100 + i);
    EXPECT_EQ(s.Host, 42u);
    EXPECT_EQ(s.Text.size(), cases[i].wantBytes) << i;
    EXPECT_EQ(s.Truncated, cases[i].wantTruncated) << i;
    EXPECT_DOUBLE_EQ(s.Latency, std::chrono::duration<double>(cases[i].duration).count());
  }
  // The last event again, at 100 bytes far below the 4096 limit: only its truncated digest can set
  // the mark, and the text stays whole.
  const auto marked = Capture({events.back()}, settings, nullptr, true);
  ASSERT_EQ(marked.samples.size(), 1u);
  EXPECT_TRUE(marked.samples[0]->Truncated);
  EXPECT_EQ(marked.samples[0]->Text.size(), 100u);
}

TEST(SampleStatsTest, DigestsOfferedOnceAndLoggedWhenFirstQueued) {
  config::testing::ScratchDir dir;
  polytick::TickChan ticks(1);
  std::shared_ptr<Signal> senderDone = MakeSignal();  // the sender borrows `ticks`
  auto queue =
      queries::NewDigestQueue(2000, 20000, 0, std::make_shared<NoApi>(), &ticks, [senderDone] { senderDone->Close(); });
  ASSERT_TRUE(queue.ok());
  SampleSettings settings;
  settings.queryLog = dir.Path("queries.csv");
  auto a = Event(1, 10ms, 20), b = Event(2, 10ms, 20);
  b->text = "select \"x\", 1";
  b->blacklisted = false;
  auto hidden = Event(3, 10ms, 20);
  hidden->blacklisted = true;  // ignored altogether
  // The second `a` repeats a queued digest and `hidden` is ignored, so four events give two queued
  // digests and two CSV lines.
  const Captured run = Capture({a, b, a, hidden}, settings, queue->get());
  EXPECT_EQ(std::count(run.outcomes.begin(), run.outcomes.end(), Outcome::kDigestQueued), 2);
  Result<std::string> csv = port::ReadFile(settings.queryLog);
  ASSERT_TRUE(csv.ok());
  EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 2);
  // The search starts at the identifier because the time before it depends on the local zone.
  // Comma and quotes make the field quoted, with each inner quote doubled.
  EXPECT_NE(csv->find(",2,\"select \"\"x\"\", 1\",\"select \"\"x\"\", 1\"\n"), std::string::npos) << *csv;

  // With dry-run nothing is offered, and samples are still made.
  settings.dryRun = true;
  // Identifier 4 is new to the queue, so only dry-run keeps its digest out; 1500 ms is above the 1
  // s family time.
  const Captured dry = Capture({Event(4, 1500ms, 20)}, settings, queue->get());
  EXPECT_EQ(std::count(dry.outcomes.begin(), dry.outcomes.end(), Outcome::kDigestQueued), 0);
  EXPECT_EQ(dry.samples.size(), 1u);
  (*queue)->Close();
  // The sender uses `ticks`, a local of this test, so the test waits for `senderDone` before it
  // returns.
  ticks.Close();
  (void)senderDone->Recv();
}

TEST(SampleStatsTest, ChainFromTheOptions) {
  LogCapture log(log::WARN);
  const struct {
    double minFamilyTime, sampleInterval;
    int64_t slots, rateLimit;
    size_t filters;
  } cases[] = {
      {1, 360, 7500, 120, 7},            // every filter
      {0, 0.5, 7500, 0, 4},              // no long-running, probability or limit filter
      {1, 360, 0, 120, 6},               // no slots: no probability filter
      {1, 360, int64_t{1} << 40, int64_t{1} << 40, 7},  // sizes too large for a sketch: cut, with a WARN
  };
  for (const auto& c : cases) {
    SampleSettings s;
    s.minFamilyTime = c.minFamilyTime;
    s.sampleInterval = c.sampleInterval;
    s.maxSampleSlots = c.slots;
    s.rateLimit = c.rateLimit;
    Result<filter::FilterChain> chain = BuildFilterChain(s);
    ASSERT_TRUE(chain.ok()) << chain.error().message();
    EXPECT_EQ(chain->Size(), c.filters);
  }
  // 1099511627776 is the 1 << 40 of the last row, so one WARN is due for each of the two options.
  EXPECT_EQ(log.Grep("max-sample-slots 1099511627776 is more than the sample sketches take; using 1048588").size(), 1u);
  EXPECT_EQ(log.Grep("sample-rate-limit 1099511627776 is more than").size(), 1u);
}

TEST(SampleStatsTest, QueryLogLineTimeAndQuoting) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  TestEvent e;
  e.id = 5;
  e.text = "select 'a,b'";
  // Half a second prints as .5, without trailing zeros, and the comma in the text forces the
  // quotes.
  e.timestamp = FromUnix(1714979289, 500000000);
  EXPECT_EQ(QueryLogLine(e), "2024-05-06 07:08:09.5 +0000 UTC,5,\"select 'a,b'\",\"select 'a,b'\"\n");
  // With zero nanoseconds the fraction and its point are left out.
  e.timestamp = FromUnix(1714979289, 0);
  e.text = "select 1";
  EXPECT_EQ(QueryLogLine(e), "2024-05-06 07:08:09 +0000 UTC,5,select 1,select 1\n");
}

}  // namespace
}  // namespace tq::dbagent
