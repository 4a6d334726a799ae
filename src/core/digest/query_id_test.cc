/*
 * Checks identifiers against an independent hex rendering of the hash and against a fixed known
 * value, for single and batch calls.
 */
#include "core/digest/query_id.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/hash.h"

namespace tq::digest {
namespace {

TEST(QueryIDTest, FirstEightBytesOfMd5BigEndian) {
  for (const char* d : {"select * from users where id=?", "", "select ?"}) {
    // Sixteen hex digits are eight bytes, and parsing them as one number puts the first byte
    // highest.
    EXPECT_EQ(QueryID(d), std::strtoull(Md5Hex(d).substr(0, 16).c_str(), nullptr, 16)) << d;
  }
  EXPECT_EQ(QueryID("The quick brown fox jumps over the lazy dog"), 0x9e107d9d372bb682ULL);
  const std::string_view two[] = {"select ?", "The quick brown fox jumps over the lazy dog"};
  uint64_t ids[2];
  QueryIDs(two, ids);
  EXPECT_EQ(ids[0], QueryID("select ?"));
  EXPECT_EQ(ids[1], 0x9e107d9d372bb682ULL);
}

}  // namespace
}  // namespace tq::digest
