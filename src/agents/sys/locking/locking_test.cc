/*
 * Checks LockProcess against real paths in the temporary directory, once with a lock the same
 * process already holds and once with a directory that cannot be made.
 */
#include "agents/sys/locking/locking.h"

#include <gtest/gtest.h>

#include "port/fs.h"
#include "port/process.h"

namespace tq::locking {
namespace {

TEST(LockProcessTest, SecondInstanceIsRefused) {
  const std::string base = port::TempDir() + "/tq_locking_" + std::to_string(port::Pid());
  const std::string dir = base + "/a/b";
  ASSERT_FALSE(LockProcess(dir, "tq-vitess-metrics_42"));  // creates the directories
  // The first lock outlives the call that took it, so even the same process is refused here.
  const Error held = LockProcess(dir, "tq-vitess-metrics_42");
  EXPECT_EQ(held.message(), "Cannot lock file");
  EXPECT_TRUE(held.Is(ErrorCode::kBusy));
  EXPECT_FALSE(LockProcess(dir, "tq-vitess-metrics_43")) << "another host id is another instance";
  Result<port::FileInfo> st = port::Stat(dir + "/tq-vitess-metrics_42");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->size, 0);
  // Files go first, then the directories from the inside out, so each is empty when its turn
  // comes.
  for (const char* name : {"/tq-vitess-metrics_42", "/tq-vitess-metrics_43"}) (void)port::Remove(dir + name);
  (void)port::Remove(dir);
  (void)port::Remove(base + "/a");
  (void)port::Remove(base);
}

TEST(LockProcessDeathTest, DirectoryThatCannotBeCreatedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same name in the child that runs the statement.
  const std::string file = port::TempDir() + "/tq_locking_test_not_a_directory";
  // The threadsafe style runs this test again from its start in the child, so the child writes
  // this file too.
  ASSERT_FALSE(port::WriteFile(file, "x", 0644));
  EXPECT_EXIT((void)LockProcess(file + "/sub", "x"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(/.*/sub\\): .*not a directory");
  (void)port::Remove(file);
}

}  // namespace
}  // namespace tq::locking
