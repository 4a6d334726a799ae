#include "base/hash.h"

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(HashTest, Md5KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(Md5First64("The quick brown fox jumps over the lazy dog"), 0x9e107d9d372bb682ULL);
}

TEST(HashTest, Crc64XzCheckAndIncrementalUse) {
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64Update(Crc64("12345"), "6789"), Crc64("123456789"));
}

}  // namespace
}  // namespace tq
