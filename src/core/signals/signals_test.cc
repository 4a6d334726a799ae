#include "core/signals/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/task.h"
#include "port/panic.h"
#include "port/process.h"

namespace tq::signals {
namespace {

// The queue lives once per process: each scenario runs in a child.
class SignalsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsDeathTest, SelfInterruptAndRealTerminateReachTheHandler) {
  EXPECT_EXIT(
      {
        auto handled = MakeChan<Sig>(4);
        Go("sig", [handled] {
          HandleStandardSignals([handled](Sig s) {
            port::WriteStderr("handled " + std::string(port::StopSignalName(s)) + "\n");
            (void)handled->TrySend(s);
          });
        });
        // Until the queue exists, a self-interrupt has nowhere to go.
        while (!SelfInterrupt()) {
        }
        handled->Recv();
        try {
          HandleStandardSignals([](Sig) {});
        } catch (const Panic& p) {
          port::WriteStderr(p.message() + "\n");
        }
        (void)port::SendStopSignal(port::Pid(), Sig::kTerminate);
        handled->Recv();
        port::Exit(0);
      },
      ::testing::ExitedWithCode(0), "handled interrupt\nHandleStandardSignals called twice\nhandled terminated\n");
}

TEST_F(SignalsDeathTest, OneRequestPendingAtATime) {
  EXPECT_EXIT(
      {
        EXPECT_FALSE(SelfInterrupt());  // no queue yet
        EXPECT_FALSE(Routed());
        auto handling = MakeChan<Sig>(4);
        auto release = MakeSignal();
        Go("sig", [handling, release] {
          HandleStandardSignals([handling, release](Sig s) {
            (void)handling->TrySend(s);
            release->Recv();  // a shutdown in progress
          });
        });
        while (!SelfInterrupt()) {
        }
        handling->Recv();
        // The handler is busy: one more request waits, a further one is dropped.
        const bool second = SelfInterrupt();
        const bool third = SelfInterrupt();
        port::Exit(second && !third && Routed() && handling->Len() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The test's main thread keeps the stop signals unblocked, as every thread
// started before the routing does, and sleeps while another process signals
// it: each arrival races between the main thread's handler and the routing
// task's signalfd, and must reach the handler whichever wins.
TEST_F(SignalsDeathTest, EveryArrivalReachesTheHandlerWhicheverThreadTakesIt) {
  EXPECT_EXIT(
      {
        auto handled = MakeChan<Sig>(1);
        Go("sig", [handled] { HandleStandardSignals([handled](Sig s) { (void)handled->Send(s); }); });
        while (!Routed()) {
        }
        for (int i = 0; i < 200; ++i) {
          const pid_t sender = ::fork();
          if (sender == 0) {
            ::kill(::getppid(), SIGTERM);
            ::_exit(0);
          }
          RecvCase<Sig> arrival(handled.get());
          TimerCase late(After(std::chrono::seconds(5)));
          if (Select({&arrival, &late}) != 0) {
            port::WriteStderr("arrival " + std::to_string(i) + " lost\n");
            port::Exit(1);
          }
          ::waitpid(sender, nullptr, 0);
        }
        port::Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tq::signals
