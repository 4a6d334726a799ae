// Platform services behind the seam: stack traces, file locks, thread
// listings and stop-signal routing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/chan.h"
#include "base/task.h"
#include "port/fs.h"
#include "port/lock.h"
#include "port/process.h"
#include "port/signals.h"
#include "port/stack.h"

namespace tq::port {
namespace {

// Exported (and not inlined) so that the dynamic symbol table can name it.
__attribute__((noinline)) std::vector<void*> CaptureHere() {
  std::vector<void*> s = CaptureStack();
  asm volatile("");  // keep the call from becoming a tail call
  return s;
}

TEST(StackTest, FramesFormatOneLineEachWithModuleOffsets) {
  const std::vector<void*> frames = CaptureHere();
  ASSERT_GE(frames.size(), 3u);
  const std::string text = FormatStack(frames);
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), frames.size());
  EXPECT_EQ(text.rfind("#0 ", 0), 0u) << text;
  // Every frame names its module and offset, which addr2line can resolve.
  EXPECT_NE(text.find("port_test+0x"), std::string::npos) << text;
  // Functions from shared libraries are named (the C library starts threads).
  EXPECT_NE(text.find("__libc_start"), std::string::npos) << text;
}

TEST(StackTest, SkipLeavesOutInnerFrames) {
  const std::vector<void*> all = CaptureStack();
  const std::vector<void*> fewer = CaptureStack(1);
  ASSERT_FALSE(fewer.empty());
  EXPECT_EQ(fewer.size() + 1, all.size());
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir() + "/tq_port_lock_" + std::to_string(Pid());
    ASSERT_FALSE(MkdirAll(dir_, 0755));
  }
  void TearDown() override {
    (void)Remove(dir_ + "/l");
    (void)Remove(dir_);
  }
  std::string dir_;
};

TEST_F(LockTest, SecondHolderIsRefusedUntilTheFirstCloses) {
  Result<std::unique_ptr<FileLock>> a = FileLock::Open(dir_ + "/l", 0400);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(a.value()->TryLock().value_or(false), true);
  EXPECT_EQ(a.value()->TryLock().value_or(false), true) << "the holder may ask again";

  // The file was created read-only and can still be opened for the lock.
  Result<std::unique_ptr<FileLock>> b = FileLock::Open(dir_ + "/l", 0400);
  ASSERT_TRUE(b.ok()) << b.error().message();
  Result<bool> second = b.value()->TryLock();
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);

  a.value().reset();
  EXPECT_EQ(b.value()->TryLock().value_or(false), true);
}

TEST_F(LockTest, OpenErrorNamesThePath) {
  Result<std::unique_ptr<FileLock>> r = FileLock::Open(dir_ + "/missing/l", 0400);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "open " + dir_ + "/missing/l: no such file or directory");
}

TEST(ThreadsTest, ListsNamedTasks) {
  auto release = MakeSignal();
  auto started = MakeSignal();
  Go("tq-port-probe", [release, started] {
    started->Close();
    release->Recv();
  });
  started->Recv();
  bool found = false;
  for (const ThreadInfo& t : Threads()) found |= t.name == "tq-port-probe" && t.tid > 0;
  release->Close();
  EXPECT_TRUE(found);
}

// Routing is once per process, so it runs in a child of the test.
TEST(StopSignalsDeathTest, ArrivalsAreDeliveredInsteadOfEndingTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto got = MakeChan<StopSignal>(4);
        if (NotifyStopSignals([got](StopSignal s) { (void)got->TrySend(s); })) Exit(10);
        if (!NotifyStopSignals([](StopSignal) {})) Exit(11);  // only once
        if (SendStopSignal(Pid(), StopSignal::kTerminate)) Exit(12);
        StopSignal s{};
        if (got->RecvUntil(&s, After(std::chrono::seconds(10))) != ChanStatus::kOk) Exit(13);
        if (s != StopSignal::kTerminate || StopSignalName(s) != "terminated") Exit(14);
        if (SendStopSignal(Pid(), StopSignal::kInterrupt)) Exit(15);
        if (got->RecvUntil(&s, After(std::chrono::seconds(10))) != ChanStatus::kOk) Exit(16);
        Exit(s == StopSignal::kInterrupt && StopSignalName(s) == "interrupt" ? 0 : 17);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tq::port
