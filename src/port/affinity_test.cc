#include "port/affinity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tq::port {
namespace {

// Pinning is for good, so it runs in a child process.
TEST(AffinityTest, LimitsRunningAndLaterThreadsToOneProcessor) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int seen_early = -1;
    std::atomic<bool> go{false};
    std::thread early([&] {
      while (!go.load()) std::this_thread::yield();  // running before and after the pinning
      seen_early = AllowedProcessors();
    });
    if (LimitToOneProcessor()) ::_exit(10);
    go = true;
    early.join();
    int seen_late = -1;
    std::thread late([&] { seen_late = AllowedProcessors(); });
    late.join();
    ::_exit(AllowedProcessors() == 1 && seen_early == 1 && seen_late == 1 ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tq::port
