#include "port/affinity.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace tq::port {
namespace {

// A thread pinned to one processor is open while the guard lives and pinned
// again after it.
TEST(AffinityTest, UnpinnedThreadOpensTheMaskAndPutsItBack) {
  std::thread t([] {
    const int all = AllowedProcessors();
    if (all < 2) GTEST_SKIP() << "needs two processors";
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    ASSERT_EQ(AllowedProcessors(), 1);
    {
      const UnpinnedThread unpinned;
      EXPECT_EQ(AllowedProcessors(), all);
    }
    EXPECT_EQ(AllowedProcessors(), 1);
  });
  t.join();
}

}  // namespace
}  // namespace tq::port
