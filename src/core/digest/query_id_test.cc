#include "core/digest/query_id.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/hash.h"

namespace tq::digest {
namespace {

TEST(QueryIDTest, FirstEightBytesOfMd5BigEndian) {
  for (const char* d : {"select * from users where id=?", "", "select ?"}) {
    EXPECT_EQ(QueryID(d), std::strtoull(Md5Hex(d).substr(0, 16).c_str(), nullptr, 16)) << d;
  }
  EXPECT_EQ(QueryID("The quick brown fox jumps over the lazy dog"), 0x9e107d9d372bb682ULL);
  EXPECT_EQ(QueryIDs("select ?", "The quick brown fox jumps over the lazy dog"),
            std::make_pair(QueryID("select ?"), uint64_t{0x9e107d9d372bb682ULL}));
}

}  // namespace
}  // namespace tq::digest
