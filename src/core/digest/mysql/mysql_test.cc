/*
 * Checks how the default option word, and per-call changes to it, show up in the digest text.
 */
#include "core/digest/mysql/mysql.h"

#include <gtest/gtest.h>

#include "core/digest/settings.h"

namespace tq::mysql {
namespace {

TEST(MysqlDigestTest, DefaultOptionWord) {
  digest::ResetSettings();
  EXPECT_EQ(DefaultOptions(), digest::MySQLDialect);
  std::string a = "SELECT `x` FROM tbl_a3f9c2 # c";
  EXPECT_EQ(Digest(a).digest, "select `x` from tbl_?");

  // With the extra bit, a3f9c2 is no longer replaced as one hex run: each digit becomes its own
  // mark, giving a?f?c?.
  SetDefaultOptions(digest::MySQLDialect | digest::NoHexInObjectNames);
  std::string b = "SELECT * FROM tbl_a3f9c2";
  EXPECT_EQ(Digest(b).digest, "select * from tbl_a?f?c?");
  SetDefaultOptions(digest::MySQLDialect);

  // The text has 23 bytes, so a limit of 10 would cut it unless the added bit lifts the limit.
  digest::SetMaxDigestLength(10);
  std::string c = "SELECT abc, defg FROM t";
  const digest::Result rc = TweakedDigest(c, digest::NoLengthLimit, 0);
  EXPECT_EQ(rc.digest, "select abc, defg from t");
  EXPECT_FALSE(rc.truncated);
  digest::ResetSettings();
  std::string d = "SELECT \"x\" # y";
  EXPECT_EQ(TweakedDigest(d, 0, digest::MySQLDialect).digest, "select \"x\" # y");
  std::string e = "/* k=v */ SELECT 1";
  EXPECT_EQ(Digest(e, ":").tags.size(), 0u);
  digest::ResetSettings();
}

}  // namespace
}  // namespace tq::mysql
