/*
 * Sets column-strip and literal-preserving expressions, then digests short statements and compares
 * the text, so each setter is judged by its effect on Digest. The settings outlive a single test,
 * so the fixture resets them before and after each one. Within a test, later steps build on the
 * settings left by earlier ones.
 */
#include "core/digest/settings.h"

#include <gtest/gtest.h>

#include "core/digest/digest.h"

namespace tq::digest {
namespace {

std::string D(std::string sql) { return std::string(Digest(sql, MySQLDialect).digest); }

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

TEST_F(SettingsTest, ColumnStripVerbsInOrder) {
  const Error err = SetColumnStripRegexp(".*", {"insert", "delete", "select"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "unsupported verb: delete");
  // insert was stored before the error, select never was.
  EXPECT_EQ(D("INSERT INTO t (a) VALUES (1)"), "insert into t (...)");
  EXPECT_EQ(D("SELECT id, name, total, created FROM t"), "select id, name, total, created from t");
}

TEST_F(SettingsTest, ColumnStripCompileErrorClearsThatVerb) {
  ASSERT_TRUE(SetColumnStripRegexp(".*").ok());
  // The bad expression stops the call at update, the first verb, so select keeps the .* set just
  // before.
  const Error err = SetColumnStripRegexp("(", {"update", "select"});
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("missing )"), std::string::npos) << err.message();
  EXPECT_EQ(D("UPDATE t SET a = 1, b = 2, c = 3"), "update t set a=?, b=?, c=?");
  EXPECT_EQ(D("SELECT id, name, total, created FROM t"), "select <columns> from t");
  // A per-verb expression overrides the common one; empty clears.
  ASSERT_TRUE(SetColumnStripRegexp("never", {"select"}).ok());
  EXPECT_EQ(D("SELECT id, name, total, created FROM t"), "select id, name, total, created from t");
  ASSERT_TRUE(SetColumnStripRegexp("").ok());
  EXPECT_EQ(D("INSERT INTO t (a) VALUES (1)"), "insert into t (a) values (?)");
}

TEST_F(SettingsTest, PreserveLiteralRegexp) {
  ASSERT_TRUE(SetPreserveLiteralRegexp("tbl_[0-9]+").ok());
  // Only digits inside a match survive: tbl_45 is kept but the 9 after the x is not, and tbl_x1
  // has no match at all.
  EXPECT_EQ(D("SELECT a1 FROM tbl_123, `tbl_45x9`, tbl_x1"), "select a? from tbl_123, `tbl_45x?`, tbl_x?");
  EXPECT_FALSE(SetPreserveLiteralRegexp("[").ok());
  EXPECT_EQ(D("SELECT tbl_123"), "select tbl_?");  // the failed expression left none
  ASSERT_TRUE(SetPreserveLiteralRegexp("*").ok());
  // A lone * is no valid expression; it is taken to mean keep every literal, though names are
  // still lower-cased.
  EXPECT_EQ(D("SELECT a1 FROM `T2`"), "select a1 from `t2`");
  ASSERT_TRUE(SetPreserveLiteralRegexp("").ok());
  EXPECT_EQ(D("SELECT a1 FROM `T2`"), "select a? from `t?`");
}

}  // namespace
}  // namespace tq::digest
