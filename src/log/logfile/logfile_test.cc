/*
 * Runs the writer against real files in a temporary directory, with a fake clock that fixes the
 * minute in the backup names. Each test opens a writer with a small size limit, writes short texts
 * and then compares file names and contents. Time moves only when a test moves it, so retries and
 * new minutes happen at known points.
 */
#include "log/logfile/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace tq::logfile {
namespace {

namespace fs = std::filesystem;

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since `mkdtemp` replaces the X characters in place.
    char tmpl[] = "/tmp/logfile_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<logFileWriter> Open(int64_t max_size, int max_backups) {
    auto w = New(path_, max_size, max_backups, true, true, clock_);
    // EXPECT, because the ASSERT macros return without a value and so only work in void functions.
    EXPECT_TRUE(w.ok()) << w.error().message();
    return std::move(*w);
  }
  std::string Read(const std::string& p) {
    Result<std::string> s = port::ReadFile(p);
    // The marker tells an absent file from an empty one.
    return s.ok() ? *s : "<missing>";
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // 2024-05-06 10:<minute>:30 UTC
  void SetMinute(int minute) { clock_.Set(FromUnix(1714989600 + minute * 60 + 30)); }

  std::string dir_;
  std::string path_;
  FakeClock clock_{FromUnix(1714989600)};
};

// A rotation that cannot rename (here the backup name is taken by a
// directory) must not lose lines nor be retried on every line.
TEST_F(LogfileTest, FailedRotationWritesOnReportsOnceAndRetriesAMinuteLater) {
  SetMinute(8);
  auto w = Open(10, 0);
  ASSERT_TRUE(w->Write("123456789").ok());
  ASSERT_TRUE(w->Write("abc").ok());
  EXPECT_EQ(Read(path_ + ".20240506.1008"), "123456789");
  // The next backup in minute 10:08 would get index 1; a directory of that name makes the rename
  // fail.
  fs::create_directories(path_ + ".20240506.1008.1/taken");
  // 3 + 8 bytes exceed 10, so a rotation is tried and fails, yet the write itself must succeed.
  ASSERT_TRUE(w->Write("defghijk").ok());
  std::optional<std::string> notice = w->TakeNotice();
  ASSERT_TRUE(notice);
  EXPECT_NE(notice->find("cannot rotate log file " + path_ + ": "), std::string::npos) << *notice;
  EXPECT_NE(notice->find("trying again every 1m0s"), std::string::npos) << *notice;
  // Still over the limit, but the clock has not reached the retry time, so no rename is tried and
  // no new notice appears.
  ASSERT_TRUE(w->Write("lmn").ok());
  EXPECT_FALSE(w->TakeNotice()) << "reported once";
  EXPECT_EQ(Read(path_), "abcdefghijklmn");

  // Exactly one minute is enough, as the retry time itself counts as due. The clock now reads
  // 10:09:30, so the backup gets a new name that is not blocked.
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(w->Write("o").ok());
  EXPECT_EQ(Read(path_ + ".20240506.1009"), "abcdefghijklmn");
  EXPECT_EQ(Read(path_), "o");
  EXPECT_FALSE(w->TakeNotice());
}

TEST_F(LogfileTest, RotatesBySizeWithoutSplittingWrites) {
  SetMinute(8);
  auto w = Open(10, 0);
  ASSERT_TRUE(w->Write("12345").ok());
  ASSERT_TRUE(w->Write("6789").ok());
  ASSERT_TRUE(w->Write("abc").ok());  // 9 + 3 > 10: rotate first
  EXPECT_EQ(Read(path_ + ".20240506.1008"), "123456789");
  EXPECT_EQ(Read(path_), "abc");
  // A write larger than the limit lands whole in a fresh file.
  ASSERT_TRUE(w->Write("0123456789ABCDEF").ok());
  EXPECT_EQ(Read(path_), "0123456789ABCDEF");
  EXPECT_EQ(Read(path_ + ".20240506.1008.1"), "abc");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogfileTest, SameMinuteSuffixesThenANewMinute) {
  SetMinute(8);
  auto w = Open(4, 0);
  // The limit is 4, so "aaaa" just fits and each later line first moves its predecessor away:
  // "aaaa" gets the bare minute, "bbbb" .1 and "cccc" .2.
  for (const char* line : {"aaaa", "bbbb", "cccc", "dddd"}) ASSERT_TRUE(w->Write(line).ok());
  SetMinute(9);
  // The name comes from the minute of the rotation, not of the writing: "dddd" was written at
  // 10:08 but lands in the 10:09 backup.
  ASSERT_TRUE(w->Write("eeee").ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"agent.log", "agent.log.20240506.1008", "agent.log.20240506.1008.1",
                                               "agent.log.20240506.1008.2", "agent.log.20240506.1009"}));
  EXPECT_EQ(Read(path_ + ".20240506.1008.2"), "cccc");
  EXPECT_EQ(Read(path_ + ".20240506.1009"), "dddd");
}

TEST_F(LogfileTest, PrunesOldestBackupsAndIgnoresForeignNames) {
  // Three proper backups, then three names that must be left alone: one digit short in the date,
  // an index that is not a number, and an index too large for 64 bits.
  for (const char* name : {".20240506.1000", ".20240506.1001", ".20240506.1002", ".2024056.0708", ".20240506.0708.x",
                           ".20240506.0700.99999999999999999999999"}) {
    ASSERT_TRUE(port::WriteFile(path_ + name, "old", 0640).ok());
  }
  SetMinute(3);
  auto w = Open(3, 3);
  ASSERT_TRUE(w->Write("xyz").ok());
  // With three kept at most, 10:00 is deleted to make room for 10:03.
  ASSERT_TRUE(w->Write("next").ok());
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"agent.log", "agent.log.20240506.0700.99999999999999999999999",
                                      "agent.log.20240506.0708.x", "agent.log.20240506.1001", "agent.log.20240506.1002",
                                      "agent.log.20240506.1003", "agent.log.2024056.0708"}));
}

TEST_F(LogfileTest, DeletedFileIsRecreatedAndZeroSizeNeverRotates) {
  auto w = Open(0, 0);
  ASSERT_TRUE(w->Write(std::string(1000, 'x')).ok());
  ASSERT_TRUE(w->Write("more").ok());
  EXPECT_EQ(Names(), std::vector<std::string>{"agent.log"});
  // The writer still holds the deleted file open; it must notice that the path is gone and create
  // it anew.
  fs::remove(path_);
  ASSERT_TRUE(w->Write("after delete\n").ok());
  EXPECT_EQ(Read(path_), "after delete\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"agent.log"});
}

TEST_F(LogfileTest, FailedRenameKeepsEveryLine) {
  // A file name so long that no backup name fits: every rename fails.
  path_ = dir_ + "/" + std::string(250, 'n');
  // The backup suffix adds 14 characters to 250, beyond the usual 255-byte limit for a file name.
  auto w = Open(5, 2);
  ASSERT_TRUE(w->Write("11111").ok());
  ASSERT_TRUE(w->Write("22222").ok());
  ASSERT_TRUE(w->Write("33333").ok());
  EXPECT_EQ(Read(path_), "111112222233333");
}

TEST_F(LogfileTest, OpenAndCloseErrors) {
  auto bad = New(dir_ + "/missing/agent.log", 0, 0, false, false, clock_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrorCode::kNotFound)) << bad.error().message();
  auto w = Open(0, 0);
  EXPECT_TRUE(w->Close().ok());
  EXPECT_FALSE(w->Close().ok());
  // Closing is not final: the next write opens the file again.
  ASSERT_TRUE(w->Write("reopened").ok());
  EXPECT_EQ(Read(path_), "reopened");
}

}  // namespace
}  // namespace tq::logfile
