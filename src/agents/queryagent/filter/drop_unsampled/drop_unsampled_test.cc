/*
 * Checks that a verdict without SAMPLE gains DROP and others pass unchanged.
 */
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"

#include <gtest/gtest.h>

#include "agents/queryagent/filter/test_event.h"

namespace tq::drop_unsampled {
namespace {

using filter::Result;

TEST(DropUnsampledFilter, DropsWhatNothingSampled) {
  DropUnsampledFilter f;
  const filter::TestEvent e;
  EXPECT_EQ(f.Check(tq::Time{}, e, Result()), Result(Result::kDrop));
  // 0x14 is IMPORTANT and RATELIMITED without SAMPLE, so it is dropped too.
  EXPECT_EQ(f.Check(tq::Time{}, e, Result(0x14)), Result(0x15));
  EXPECT_EQ(f.Check(tq::Time{}, e, Result(0x06)), Result(0x06));
}

}  // namespace
}  // namespace tq::drop_unsampled
