// Digesting allocates nothing for the digest itself: once the per-thread
// storage is warm, a statement makes no heap allocation unless comments are
// collected or its tags outgrow the tag list's own storage.
// This file is its own test program because it replaces operator new.
#include <gtest/gtest.h>

#include <string>

#include "base/testing/counting_new.h"
#include "core/digest/digest.h"
#include "core/digest/mysql/mysql.h"

namespace tq::digest {
namespace {

TEST(DigestAllocationTest, StatementsDoNotAllocate) {
  const char* const statements[] = {
      "SELECT a, b FROM t WHERE id IN (1, 2, 3) AND name = 'O''Brien' -- note\n LIMIT 10",
      "INSERT INTO `audit_log` (`actor_id`, action) VALUES ('x', \"y\"), (NULL, b'101'), (0x6F, 1.5e3)",
      "UPDATE t SET a = (SELECT MAX(b) FROM u) WHERE (c=1) OR (c=2) /* plain comment */",
      "select 1; select 2; /*!40101 SET NAMES utf8 */",
      "SELECT 1 /* app=web request_id=2d9bee81 */",
      "SELECT x FROM t /*action='show',controller='api%2Fv2%2Fitems',route='%2Fapi%2Fv1%2Fcheckout%2F%3Aid'*/",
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
