// Digesting allocates nothing for the digest itself: a statement without
// comment tags, collected comments or subqueries makes no heap allocation.
// This file is its own test program because it replaces operator new.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/counting_new.h"
#include "core/digest/digest.h"
#include "core/digest/mysql/mysql.h"

namespace tq::digest {
namespace {

TEST(DigestAllocationTest, PlainStatementsDoNotAllocate) {
  const char* const statements[] = {
      "SELECT a, b FROM t WHERE id IN (1, 2, 3) AND name = 'O''Brien' -- note\n LIMIT 10",
      "INSERT INTO `audit_log` (`actor_id`, action) VALUES ('x', \"y\"), (NULL, b'101'), (0x6F, 1.5e3)",
      "UPDATE t SET a = (SELECT MAX(b) FROM u) WHERE (c=1) OR (c=2) /* plain comment */",
      "select 1; select 2; /*!40101 SET NAMES utf8 */",
  };
  std::string buf;
  buf.reserve(4096);
  for (int round = 0; round < 2; ++round) {  // the first round warms the per-thread storage up
    for (const char* s : statements) {
      buf.assign(s);
      const int64_t before = tq::testing::ThreadAllocations();
      const Result res = mysql::Digest(buf);
      EXPECT_FALSE(res.digest.empty());
      if (round == 1) {
        EXPECT_EQ(tq::testing::ThreadAllocations() - before, 0) << s;
      }
    }
  }
}

}  // namespace
}  // namespace tq::digest
