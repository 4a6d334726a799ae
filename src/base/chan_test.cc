/*
 * Checks queues, selects, close watches, fake-clock timers and wait groups, largely with real
 * threads. Where a test needs a blocked task, it polls until the queue or clock reports one
 * parked, and only then sends, closes or moves the clock. Helper threads report through atomics,
 * whose final values are checked after the join. Closing queues and joining threads before locals
 * go out of scope matters, because the threads capture those locals by reference.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/task.h"
#include "base/testing/eventually.h"

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, BufferedKeepsOrderAndReportsFullAndEmpty) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), ChanStatus::kOk);
  EXPECT_EQ(ch.TrySend(3), ChanStatus::kWouldBlock);
  EXPECT_EQ(ch.Len(), 2u);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(&v), ChanStatus::kOk);
  EXPECT_EQ(v, 1);
  // Takes the ring's head from 1 back to 0, as (1 + 1) % 2, and leaves the count at zero.
  EXPECT_EQ(*ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv(&v), ChanStatus::kWouldBlock);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_FALSE(ch.Send("b"));
  EXPECT_EQ(ch.TrySend("b"), ChanStatus::kClosed);
  // Receives look at the count before the closed flag, so the queued value still comes out after
  // the close.
  EXPECT_EQ(*ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  std::string s;
  EXPECT_EQ(ch.TryRecv(&s), ChanStatus::kClosed);
}

TEST(ChanTest, CapacityZeroIsAHandOver) {
  Chan<int> ch(0);
  // Nobody receives: a non-waiting send cannot complete.
  EXPECT_EQ(ch.TrySend(1), ChanStatus::kWouldBlock);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  // The send either parks (right) or completes without a receiver (wrong);
  // wait for whichever comes, then tell them apart.
  EXPECT_TRUE(testing::Eventually([&] { return ch.Waiting() == 1 || sent.load(); }));
  EXPECT_FALSE(sent.load()) << "a hand-over must wait for the receiver";
  // The ring is empty, so the receive claims the parked sender, moves 7 straight out of its case
  // and wakes it.
  EXPECT_EQ(*ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, DeadlinesExpire) {
  Chan<int> ch(0);
  int v;
  const auto start = SteadyClock::now();
  EXPECT_EQ(ch.RecvUntil(&v, After(30ms)), ChanStatus::kTimeout);
  EXPECT_EQ(ch.SendUntil(1, After(30ms)), ChanStatus::kTimeout);
  // Each deadline is computed just before its own call, so the two 30ms waits add up.
  EXPECT_GE(SteadyClock::now() - start, 60ms);
  // An expired deadline still takes a ready value.
  Chan<int> ready(1);
  ASSERT_TRUE(ready.Send(5));
  EXPECT_EQ(ready.RecvUntil(&v, After(-1s)), ChanStatus::kOk);
  EXPECT_EQ(v, 5);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> in(0);
  Chan<int> out(0);
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    ts.emplace_back([&] {
      if (!in.Recv()) ++woken;
    });
    ts.emplace_back([&] {
      if (!out.Send(1)) ++woken;
    });
  }
  // All six are blocked before the close, so it is the close that wakes them.
  EXPECT_TRUE(testing::AwaitParked(in, 3));
  EXPECT_TRUE(testing::AwaitParked(out, 3));
  EXPECT_EQ(woken.load(), 0);
  in.Close();
  out.Close();
  for (auto& t : ts) t.join();
  // Three receives return nullopt and three sends return false, since the close completes each
  // parked entry with ok false.
  EXPECT_EQ(woken.load(), 6);
}

TEST(ChanTest, SelectPicksTheReadyCaseAndTimers) {
  Chan<int> a(1);
  Chan<std::string> b(1);
  Chan<int>* none = nullptr;
  ASSERT_TRUE(b.Send("x"));
  RecvCase<int> ra(&a);
  RecvCase<std::string> rb(&b);
  RecvCase<int> rn(none);
  // Queue a is empty and the null queue is never ready, so index 1 wins wherever the random start
  // falls.
  EXPECT_EQ(Select({&ra, &rb, &rn}), 1);
  EXPECT_TRUE(rb.ok);
  EXPECT_EQ(*rb.value, "x");

  // The select above took the only value from b, so now neither queue is ready.
  EXPECT_EQ(TrySelect({&ra, &rb}), -1);

  TimerCase late(After(50ms));
  TimerCase soon(After(10ms));
  RecvCase<int> ra2(&a);
  // Both timers are on the steady clock, so the select sleeps until the earlier one, at 10ms, and
  // returns its index.
  EXPECT_EQ(Select({&ra2, &late, &soon}), 2);

  // A send case completes when there is room.
  SendCase<int> sa(&a, 9);
  // Room in a decides this even if the 50ms timer has expired meanwhile, because queue cases are
  // tried before deadlines.
  EXPECT_EQ(Select({&sa, &late}), 0);
  EXPECT_TRUE(sa.ok);
  EXPECT_EQ(*a.Recv(), 9);
}

TEST(ChanTest, SelectSeesCloseAsReady) {
  auto quit = MakeSignal();
  Chan<int> data(0);
  std::atomic<int> chosen{-1};
  RecvCase<int> d(&data);
  RecvCase<Unit> q(quit);
  std::thread selector([&] { chosen = Select({&d, &q}); });
  // Parked on both queues with neither ready: only the close can end it.
  EXPECT_TRUE(testing::Eventually([&] { return quit->Waiting() == 1 || chosen.load() != -1; }));
  EXPECT_EQ(chosen.load(), -1) << "nothing was ready yet";
  quit->Close();
  selector.join();
  EXPECT_EQ(chosen.load(), 1);
  // A close makes the receive complete without a value, so the case is chosen but ok stays false.
  EXPECT_FALSE(q.ok);
}

TEST(ChanTest, SelectIsFairAmongReadyCases) {
  Chan<int> a(100);
  Chan<int> b(100);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(a.Send(i));
    ASSERT_TRUE(b.Send(i));
  }
  int counts[2] = {0, 0};
  // A hundred rounds take at most 100 values from either queue, so both are ready in every round.
  // An even choice gives about 50 each, and the bound of 20 leaves wide room for chance.
  for (int i = 0; i < 100; ++i) {
    RecvCase<int> ra(&a);
    RecvCase<int> rb(&b);
    ++counts[Select({&ra, &rb})];
  }
  EXPECT_GT(counts[0], 20);
  EXPECT_GT(counts[1], 20);
}

// Many producers and consumers, some through selects over two queues and a
// send arm: every value arrives exactly once.
TEST(ChanTest, StressNoValueLostOrDuplicated) {
  // Covers the pure hand-over, a ring that wraps on every value, and a buffer with slack.
  for (size_t cap : {0u, 1u, 16u}) {
    Chan<int> a(cap);
    Chan<int> b(cap);
    constexpr int kPerProducer = 5000;
    constexpr int kProducers = 4;
    std::vector<std::atomic<int>> seen(kPerProducer * kProducers);
    WaitGroup producers;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      producers.Add();
      threads.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Gives each producer its own range, so values are unique indexes into seen: producer 2
          // at step 5 sends 10005.
          const int v = p * kPerProducer + i;
          if (p % 2 == 0) {
            ASSERT_TRUE((v % 2 ? a : b).Send(v));
          } else {
            // The same value is offered to both queues, but one claim settles the select; if both
            // sends completed, seen would count 2.
            SendCase<int> sa(&a, v);
            SendCase<int> sb(&b, v);
            Select({&sa, &sb});
          }
        }
        producers.Done();
      });
    }
    std::atomic<int> received{0};
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&] {
        for (;;) {
          RecvCase<int> ra(&a);
          RecvCase<int> rb(&b);
          const int i = Select({&ra, &rb});
          RecvCase<int>& r = i == 0 ? ra : rb;
          // Only a closed and drained queue gives ok false, and the closes come after all 20000
          // values were counted.
          if (!r.ok) return;
          seen[*r.value]++;
          received++;
        }
      });
    }
    producers.Wait();
    // Drain before closing so consumers see everything.
    EXPECT_TRUE(testing::Eventually([&] { return received.load() == kPerProducer * kProducers; }));
    a.Close();
    b.Close();
    for (auto& t : threads) t.join();
    for (auto& s : seen) ASSERT_EQ(s.load(), 1) << "capacity " << cap;
  }
}

TEST(ChanTest, SelectRefusesMoreCasesThanItHolds) {
  std::vector<std::unique_ptr<Chan<int>>> chans;
  std::vector<RecvCase<int>> cases;
  // The inclusive bound builds 17 cases, one more than a select takes.
  for (size_t i = 0; i <= kMaxSelectCases; ++i) {
    chans.push_back(std::make_unique<Chan<int>>(1));
    cases.emplace_back(chans.back().get());
  }
  auto select_first = [&](size_t n) {
    std::vector<SelectCase*> ptrs;
    // Pointers are collected after cases has stopped growing, since growth would move its
    // elements.
    for (size_t i = 0; i < n; ++i) ptrs.push_back(&cases[i]);
    // Select takes a braced list of fixed length, so the implementation is called directly to vary
    // the count. Not blocking makes 16 empty queues return -1.
    return chan_detail::SelectImpl(ptrs.data(), ptrs.size(), false);
  };
  EXPECT_EQ(select_first(kMaxSelectCases), -1);
  EXPECT_THROW(select_first(kMaxSelectCases + 1), std::logic_error) << "also in a build without asserts";
}

// A close watch runs once when its queue closes (at once when it is closed
// already), and never after it ended.
TEST(CloseWatchTest, RunsOnCloseOnlyWhileItLasts) {
  auto sig = MakeSignal();
  int ran = 0, gone = 0;
  {
    // Leaves scope before the close and unlinks its hook, so gone stays 0.
    CloseWatch ended(sig.get(), [&] { ++gone; });
  }
  CloseWatch first(sig.get(), [&] { ++ran; });
  CloseWatch second(sig.get(), [&] { ++ran; });
  CloseWatch never(nullptr, [&] { ++ran; });
  EXPECT_EQ(ran, 0);
  // Hooks run on this thread before Close returns, so plain ints are enough for the counters.
  sig->Close();
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(gone, 0);
  CloseWatch late(sig.get(), [&] { ++ran; });
  EXPECT_EQ(ran, 3);
}

// Timers of a fake clock fire when the test moves the clock, never on the
// system's time; a select that a queue completes leaves them.
TEST(FakeClockTest, TimersFireWhenTheClockMoves) {
  FakeClock clock(FromUnix(1700000000));
  Chan<int> ch(1);
  std::atomic<int> chosen{-2};
  std::thread waiter([&] {
    TimerCase timer = clock.TimerAfter(10s);
    RecvCase<int> in(&ch);
    chosen = Select({&timer, &in});
  });
  // Waits until the timer is armed, so that the 9s and 1s steps below add up to its 10s.
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(9s);
  EXPECT_EQ(clock.ParkedTimers(), 1u) << "not due yet";
  clock.Advance(1s);
  waiter.join();
  EXPECT_EQ(chosen.load(), 0);

  std::thread sleeper([&] { chosen = clock.SleepFor(1h, nullptr) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitTimers(1));
  ASSERT_TRUE(ch.Send(7));  // not the sleeper's queue: it stays parked
  EXPECT_EQ(clock.ParkedTimers(), 1u);
  // The clock stands at 1700000010 after the two advances, so this is exactly one hour later, when
  // the sleep is due.
  clock.Set(FromUnix(1700003600 + 10));
  sleeper.join();
  EXPECT_EQ(chosen.load(), 1);

  auto stop = MakeSignal();
  std::thread stopped([&] { chosen = clock.SleepFor(1h, stop.get()) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitTimers(1));
  stop->Close();
  stopped.join();
  // The previous sleep left 1 here, so 0 shows that this one was cut short by the stop signal.
  EXPECT_EQ(chosen.load(), 0);
  EXPECT_EQ(clock.ParkedTimers(), 0u);
}

TEST(WaitGroupTest, WaitsForAllTasks) {
  WaitGroup wg;
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    // Counted before the task starts; otherwise Wait could see zero and return while tasks are
    // still to come.
    wg.Add();
    Go("worker", [&] {
      // Raised before Done, so all four increments have happened once Wait returns.
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  // The group is used again after reaching zero: one open task makes the timed wait fail, and its
  // Done lets the next succeed.
  wg.Add();
  EXPECT_FALSE(wg.WaitUntil(After(10ms)));
  wg.Done();
  EXPECT_TRUE(wg.WaitUntil(After(10ms)));
}

}  // namespace
}  // namespace tq
