#include "agents/tq-vitess-metrics/querystats.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "base/gofmt.h"
#include "base/testing/eventually.h"
#include "core/digest/query_id.h"
#include "log/testing/log_capture.h"

namespace tq::vitess {
namespace {

using namespace std::chrono_literals;

// A vtgate "Execute" line of `sql` that ended at Unix second `s`.
std::string VtgateLine(int64_t s, const std::string& sql) {
  const std::time_t t = s;
  std::tm tm{};
  gmtime_r(&t, &tm);  // a server at UTC: the pipeline learns the offset 0
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::vector<std::string> a(19);
  a[0] = "10.0.0.9:40312";
  a[1] = "app";
  a[5] = std::string(when) + ".000000";
  a[6] = "0.002";
  a[11] = "\"" + sql + "\"";
  a[12] = "map[]";
  a[14] = "1";
  a[15] = "\"\"";
  std::string line = "Execute";
  for (const std::string& f : a) line += "\t" + f;
  return line + "\t\n";
}

// The statistics pipeline on a scripted log, with a fake clock, fed as the
// reader feeds it.
class Pipeline {
 public:
  Pipeline() {
    stats_.telemetry = &samples_;
    stats_.clock = &clock_;
    stats_.settings.host = 42;
    stats_.settings.clock = &clock_;
    pipeline_ = std::make_unique<QueryPipeline>(false, *ticker_, stats_);
  }
  void Send(std::initializer_list<std::string> lines) {
    for (const std::string& l : lines) ASSERT_TRUE(pipeline_->Line(l));
    ASSERT_TRUE(pipeline_->Flush());
  }
  // The next sample, stamped `second`, holding the query count of `sql`.
  double Next(int64_t second, const std::string& sql) {
    telemetry::Sample s;
    EXPECT_EQ(samples_.RecvUntil(&s, After(20s)), ChanStatus::kOk);
    EXPECT_EQ(s.Timestamp, ts::Ts(static_cast<uint32_t>(second)));
    const auto it = s.Points.find(Sprintf("host.queries.q.%016x.tput", digest::QueryID(sql)));
    return it == s.Points.end() ? 0 : it->second.Value;
  }
  FakeClock clock_{FromUnix(1700000000)};
  telemetry::Queue samples_{telemetry::kQueueCapacity};
  std::unique_ptr<QueryPipeline> pipeline_;

 private:
  std::shared_ptr<polytick::ManualTicker> ticker_ = polytick::NewManual();
  QueryStats stats_;
};

// The metrics follow the log's own seconds: each new second is announced
// before its first event, a line up to two seconds late counts in the second
// under way without a word, one further back is reported and still counted,
// and the first second is not announced on its own.
TEST(QueryStatsTest, TheEventClockFollowsTheLog) {
  log::testing::LogCapture log(log::WARN);
  Pipeline p;
  const std::string sql = "select * from t";
  const int64_t t0 = 1700000100;
  p.Send({VtgateLine(t0, sql), VtgateLine(t0, sql), VtgateLine(t0 + 1, sql), VtgateLine(t0, sql),
          VtgateLine(t0 - 1, sql), VtgateLine(t0 + 3, sql), VtgateLine(t0, sql), VtgateLine(t0 + 4, sql)});
  EXPECT_EQ(p.Next(t0 + 1, "select * from t"), 2);  // the events of t0
  EXPECT_EQ(p.Next(t0 + 3, "select * from t"), 3);  // t0+1 and the two late ones
  EXPECT_EQ(p.Next(t0 + 4, "select * from t"), 2);  // t0+3, and one three seconds back
  EXPECT_TRUE(tq::testing::Eventually([&] { return !log.Find("sampleMetricsVT: ts decreased from").empty(); }));
  EXPECT_NE(log.Find(Sprintf("ts decreased from %d to %d", t0 + 3, t0)), "") << log.text();
  EXPECT_EQ(log.Find(Sprintf("ts decreased from %d to %d", t0 + 1, t0)), "") << log.text();
}

// A log that falls quiet still has its last second written, after about two
// seconds of the agent's time, under the next second; the events of that
// next second count with it.
TEST(QueryStatsTest, AQuietLogClosesItsLastSecond) {
  Pipeline p;
  const int64_t t0 = 1700000200;
  p.Send({VtgateLine(t0, "select 1"), VtgateLine(t0 + 1, "select 1")});
  EXPECT_EQ(p.Next(t0 + 1, "select ?"), 1);
  ASSERT_EQ(p.pipeline_->Due(), p.clock_.Monotonic() + kQuietSecond);
  p.clock_.Advance(kQuietSecond - 1ms);
  ASSERT_TRUE(p.pipeline_->Flush());
  p.clock_.Advance(1ms);
  ASSERT_TRUE(p.pipeline_->Flush());
  EXPECT_EQ(p.Next(t0 + 2, "select ?"), 1);
  EXPECT_EQ(p.pipeline_->Due(), std::nullopt);
  p.Send({VtgateLine(t0 + 2, "select 1"), VtgateLine(t0 + 3, "select 1")});
  EXPECT_EQ(p.Next(t0 + 3, "select ?"), 1);
}

// Lines of one second arrive in many reads; a stop writes the second under
// way instead of losing it.
TEST(QueryStatsTest, AStopWritesTheSecondUnderWay) {
  Pipeline p;
  const int64_t t0 = 1700000300;
  for (int read = 0; read < 3000; ++read) p.Send({VtgateLine(t0, "select 1")});
  p.pipeline_->Close();
  EXPECT_EQ(p.Next(t0 + 1, "select ?"), 3000);
}

}  // namespace
}  // namespace tq::vitess
