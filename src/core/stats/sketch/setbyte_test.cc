/*
 * Checks that byte strings are keyed by their CRC-64, that a repeated string is seen while its
 * prefix is not, and that counter and capacity come through.
 */
#include "core/stats/sketch/setbyte.h"

#include <gtest/gtest.h>

namespace tq::setbyte {
namespace {

TEST(SetByteSketch, KeysAreTheCrc64OfTheBytes) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAull);
  auto s = NewSketch(100);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Update("123456789"), sketch::kNeverSeen);
  EXPECT_EQ(s->Update("123456789"), sketch::kSeen);
  EXPECT_EQ(s->Lookup("12345678"), sketch::kNeverSeen);
  EXPECT_EQ(s->UsedLower(), 1u);
  EXPECT_EQ(s->Capacity(), 105u);  // first row 149 (ceil(1000 / 7) = 143): (149 * 7 + 9) / 10
}

}  // namespace
}  // namespace tq::setbyte
