#include "core/polytick/polytick.h"

#include <gtest/gtest.h>

namespace tq::polytick {
namespace {

using namespace std::chrono_literals;

Time T(int64_t s) { return FromUnix(1700000000 + s); }

// Ticks n times; returns the indexes (1-based) of the ticks the subscriber got.
std::vector<int> TickAndCollect(ManualTicker& t, Subscriber& s, int n, int64_t first = 1) {
  std::vector<int> got;
  for (int i = 0; i < n; ++i) {
    t.Tick(T(first + i));
    Time tick;
    if (s.C()->TryRecv(&tick) == ChanStatus::kOk) got.push_back(static_cast<int>(UnixSeconds(tick) - 1700000000));
  }
  return got;
}

bool IsClosed(Signal& s) { return s.Closed(); }

TEST(PolytickTest, UnstartedSubscriberGetsNothingAndKeepsItsPlace) {
  auto t = NewManual();
  auto s = t->Subscribe("a");
  s->SetPeriod(3, 0);  // two ticks to skip
  for (int i = 1; i <= 5; ++i) t->Tick(T(i));
  EXPECT_EQ(t->Dropped(), 0);
  // The skip counter did not move while unstarted.
  s->C();
  EXPECT_EQ(TickAndCollect(*t, *s, 6, 10), (std::vector<int>{12, 15}));
}

TEST(PolytickTest, SlowSubscriberSeesOnlyTheNewestTick) {
  auto t = NewManual();
  auto s = t->Subscribe("slow");
  TickChan* ch = s->C();
  for (int i = 1; i <= 3; ++i) t->Tick(T(i));
  Time got;
  ASSERT_EQ(ch->TryRecv(&got), ChanStatus::kOk);
  EXPECT_EQ(got, T(3));
  EXPECT_EQ(ch->TryRecv(&got), ChanStatus::kWouldBlock);
  EXPECT_EQ(t->Dropped(), 2);
  EXPECT_EQ(t->DroppedDetails(), (std::unordered_map<std::string, int64_t>{{"slow", 2}, {"ticker", 2}}));
}

TEST(PolytickTest, SetPeriodThinsAndPauses) {
  auto t = NewManual();
  auto every60 = t->Subscribe("every60");
  every60->SetPeriod(60, 0);
  auto late_offset = t->Subscribe("offset7");
  late_offset->SetPeriod(5, 7);  // offset not below the period: deliver now
  auto phase = t->Subscribe("phase");
  phase->SetPeriod(10, 5);  // first after 4 ticks
  auto paused = t->Subscribe("paused");
  paused->SetPeriod(0, 0);
  for (auto* s : {every60.get(), late_offset.get(), phase.get(), paused.get()}) s->C();

  std::vector<int> g60, g7, gp, gz;
  for (int i = 1; i <= 130; ++i) {
    t->Tick(T(i));
    Time tick;
    auto take = [&](Subscriber& s, std::vector<int>& v) {
      if (s.C()->TryRecv(&tick) == ChanStatus::kOk) v.push_back(i);
    };
    take(*every60, g60);
    take(*late_offset, g7);
    take(*phase, gp);
    take(*paused, gz);
  }
  EXPECT_EQ(g60, (std::vector<int>{60, 120}));
  EXPECT_EQ(std::vector<int>(g7.begin(), g7.begin() + 3), (std::vector<int>{1, 6, 11}));
  EXPECT_EQ(std::vector<int>(gp.begin(), gp.begin() + 3), (std::vector<int>{5, 15, 25}));
  EXPECT_TRUE(gz.empty());
  EXPECT_EQ(t->Dropped(), 0);

  // A pending tick is discarded, not counted, when the period changes.
  auto s = t->Subscribe("change");
  s->C();
  t->Tick(T(200));
  s->SetPeriod(2, 0);
  Time tick;
  EXPECT_EQ(s->C()->TryRecv(&tick), ChanStatus::kWouldBlock);
  EXPECT_EQ(t->Dropped(), 0);
}

TEST(PolytickTest, ResubscribingTakesTheNameOver) {
  auto t = NewManual();
  auto first = t->Subscribe("job");
  first->C();
  t->Tick(T(1));
  t->Tick(T(2));  // one dropped
  auto second = t->Subscribe("job");
  EXPECT_TRUE(first->C()->Closed());
  first->Unsubscribe();  // must not remove the new holder
  EXPECT_TRUE(t->IsSubscribed("job"));
  second->C();
  t->Tick(T(3));
  t->Tick(T(4));
  EXPECT_EQ(t->DroppedDetails().at("job"), 2) << "the count follows the name";
  second->Unsubscribe();
  EXPECT_FALSE(t->IsSubscribed("job"));
}

TEST(PolytickTest, StopAndFinishSignals) {
  auto t = NewManual();
  EXPECT_EQ(t->DroppedDetails(), (std::unordered_map<std::string, int64_t>{{"ticker", 0}}));
  auto a = t->Subscribe("a");
  auto dry = t->DrySubscribe("missed");
  a->C();
  t->Tick(T(1));
  Time tick;
  EXPECT_EQ(dry->C()->TryRecv(&tick), ChanStatus::kClosed);
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{a(chClosed:false),missed(chClosed:true)}, stopChClosed:false, "
            "finishChClosed:false, dropped:0}");
  t->Stop();
  t->Stop();
  EXPECT_TRUE(t->Stopped());
  EXPECT_TRUE(IsClosed(*t->StopCh()));
  EXPECT_FALSE(IsClosed(*t->FinishCh()));
  // The queue is closed after its last tick is taken.
  EXPECT_EQ(a->C()->TryRecv(&tick), ChanStatus::kOk);
  EXPECT_EQ(a->C()->TryRecv(&tick), ChanStatus::kClosed);
  auto after = t->Subscribe("after");
  EXPECT_TRUE(after->C()->Closed());
  EXPECT_TRUE(t->IsSubscribed("after"));
  a->Unsubscribe();
  after->Unsubscribe();
  EXPECT_FALSE(IsClosed(*t->FinishCh())) << "the dry subscriber still holds the finish";
  dry->Unsubscribe();
  EXPECT_TRUE(IsClosed(*t->FinishCh()));

  auto empty = NewManual();
  empty->Stop();
  EXPECT_TRUE(IsClosed(*empty->FinishCh()));
}

TEST(PolytickTest, SuccessRateCheckClosesStarvedSubscribers) {
  for (int pct : {50, 51}) {
    auto t = NewManual();
    auto s = t->Subscribe("s");
    s->NukeOnDroppedRate(pct);
    TickChan* ch = s->C();
    Time tick;
    // Outcomes alternate taken/dropped: 16 of the last 32 taken (50%).
    for (int i = 0; i < 32; ++i) {
      EXPECT_FALSE(s->NukedByDroppedRate());
      t->Tick(T(i));
      if (i % 2 == 1) (void)ch->TryRecv(&tick);
    }
    EXPECT_EQ(s->NukedByDroppedRate(), pct == 51) << pct;
    EXPECT_EQ(ch->Closed(), pct == 51);
  }
  // A run of drops is one failure: forty missed ticks never fill the window.
  auto t = NewManual();
  auto s = t->Subscribe("run");
  s->NukeOnDroppedRate(90);
  s->C();
  for (int i = 0; i < 40; ++i) t->Tick(T(i));
  EXPECT_FALSE(s->NukedByDroppedRate());
  EXPECT_EQ(t->Dropped(), 39);
}

TEST(PolytickTest, TimedTickerFallsOnItsClocksBoundaries) {
  EXPECT_EQ(NextAlignedTick(1'500'000'000, 1'000'000'000, 1'000'000'000), 2'000'000'000);
  EXPECT_EQ(NextAlignedTick(2'000'000'000, 1'000'000'000, 1'000'000'000), 3'000'000'000);
  EXPECT_EQ(NextAlignedTick(2'000'000'000, 1'000'000'000, 0), 2'000'000'000);
  EXPECT_EQ(NextAlignedTick(2'700'000'000, 1'000'000'000, 250'000'000), 3'250'000'000);

  FakeClock clock(FromUnix(1700000000, 400'000'000));
  auto t = New(std::chrono::seconds(1), std::chrono::seconds(1), clock);
  auto s = t->Subscribe("timed");
  TickChan* ch = s->C();
  // Each step: once the ticker waits for its next instant, move the clock on
  // and see which tick comes.
  auto next_after = [&](Duration step) {
    EXPECT_TRUE(clock.AwaitTimers(1));
    clock.Advance(step);
    Time tick;
    EXPECT_EQ(ch->RecvUntil(&tick, After(10s)), ChanStatus::kOk);
    return UnixNanos(tick) - 1700000000'000'000'000;
  };
  EXPECT_EQ(next_after(600ms), 1'000'000'000) << "the first whole second";
  EXPECT_EQ(next_after(1s), 2'000'000'000);
  // After a stall the next tick is the next whole second: none made up.
  EXPECT_TRUE(clock.AwaitTimers(1));
  clock.Advance(3500ms);  // 5.5 s: the tick due at 3 s goes out late
  Time tick;
  ASSERT_EQ(ch->RecvUntil(&tick, After(10s)), ChanStatus::kOk);
  EXPECT_EQ(next_after(500ms), 6'000'000'000);

  t->Stop();
  EXPECT_EQ(ch->RecvUntil(&tick, After(10s)), ChanStatus::kClosed);
  s->Unsubscribe();
  EXPECT_EQ(t->FinishCh()->RecvUntil(nullptr, After(10s)), ChanStatus::kClosed);
}

}  // namespace
}  // namespace tq::polytick
