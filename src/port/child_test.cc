// The child-process runner. Shell scripts serve as the children here only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/testing/eventually.h"
#include "port/affinity.h"
#include "port/child.h"

namespace tq::port {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

ChildResult Sh(const std::string& script, ChildOptions opts = {}) {
  opts.argv = {"/bin/sh", "-c", script};
  if (opts.env.empty()) opts.env = ChildEnviron();
  return RunChild(opts);
}

TEST(ChildTest, ArgumentsReachTheProgramUntouchedByAnyShell) {
  ChildOptions o;
  o.argv = {"printf", "<%s>", "$(id)", "`id`", "a; rm -rf x", "two words", "*"};
  o.env = ChildEnviron();
  const ChildResult r = RunChild(o);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.out, "<$(id)><`id`><a; rm -rf x><two words><*>");
  EXPECT_EQ(r.exit_status, 0);
}

TEST(ChildTest, ExitAndSignalEndsReadAsErrors) {
  ChildResult r = Sh("echo out; echo err >&2; exit 3");
  EXPECT_EQ(r.error.message(), "exit status 3");
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");

  r = Sh("kill -KILL $$");
  EXPECT_EQ(r.error.message(), "signal: killed");
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.exit_status, -1);
}

TEST(ChildTest, ProgramsThatCannotStart) {
  ChildOptions o;
  o.argv = {"tq-no-such-program"};
  EXPECT_EQ(RunChild(o).error.message(), "exec: \"tq-no-such-program\": executable file not found in $PATH");
  o.argv = {"/nonexistent/prog"};
  EXPECT_EQ(RunChild(o).error.message(), "fork/exec /nonexistent/prog: no such file or directory");
  o.argv = {"/tmp"};
  EXPECT_EQ(RunChild(o).error.message(), "fork/exec /tmp: permission denied");
  o.argv = {"/bin/echo", std::string("a\0b", 3)};
  EXPECT_EQ(RunChild(o).error.message(), "fork/exec /bin/echo: invalid argument");
  o.argv = {"/bin/echo", std::string(128 * 1024, 'x')};  // one argument over the kernel's limit
  EXPECT_EQ(RunChild(o).error.message(), "fork/exec /bin/echo: argument list too long");
}

TEST(ChildTest, OutputIsCutAtTheLimit) {
  ChildOptions o;
  o.stdout_limit = 3;
  o.stderr_limit = 2;
  ChildResult r = Sh("printf abc; printf xyz >&2", o);
  EXPECT_EQ(r.out, "abc");
  EXPECT_FALSE(r.out_cut);
  EXPECT_EQ(r.err, "xy");
  EXPECT_TRUE(r.err_cut);
  EXPECT_TRUE(r.error.ok());
}

TEST(ChildTest, LargeOutputOnBothStreamsAtOnceDoesNotStall) {
  ChildOptions o;
  o.stdout_limit = 1 << 20;
  o.stderr_limit = 1 << 20;
  // Both writers run at the same time; reading one stream to its end first
  // would leave the other blocked on a full pipe.
  const ChildResult r =
      Sh("head -c 10000000 /dev/zero >&2 & head -c 10000000 /dev/zero; wait; echo done >&2", o);
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.out.size(), 1u << 20);
  EXPECT_EQ(r.err.size(), 1u << 20);
  EXPECT_TRUE(r.out_cut);
  EXPECT_TRUE(r.err_cut);

  o.stdout_limit = 20000000;
  const ChildResult big = Sh("head -c 20000000 /dev/zero", o);
  EXPECT_EQ(big.out.size(), 20000000u);
  EXPECT_FALSE(big.out_cut);
}

TEST(ChildTest, TimeLimitKillsTheChildAndItsChildren) {
  ChildOptions o;
  o.time_limit = milliseconds(300);
  const auto start = Clock::now();
  // The background sleep holds the pipes too: only killing the group ends it.
  const ChildResult r = Sh("sleep 100 & echo $!; sleep 100", o);
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.error.message(), "context deadline exceeded (signal: killed)");
  EXPECT_TRUE(r.error.Is(ErrorCode::kTimeout));
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, seconds(3));
  // The grandchild is gone too (or left only to be reaped by its new parent).
  const std::string stat = "/proc/" + std::to_string(std::stoi(r.out)) + "/stat";
  EXPECT_TRUE(testing::Eventually([&] {
    std::ifstream f(stat);
    std::string pid, name, state;
    return !(f >> pid >> name >> state) || state == "Z";
  }));
}

TEST(ChildTest, CancelKillsTheChildAtOnce) {
  char tmpl[] = "/tmp/tq_child_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string fifo = std::string(tmpl) + "/ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto cancel = MakeSignal();
  ChildOptions o;
  o.cancel = cancel;
  ChildResult r;
  std::thread runner([&] { r = Sh("echo up > " + fifo + "; exec sleep 100", o); });
  {
    std::ifstream ready(fifo);  // opens once the child opens its end
    std::string line;
    ASSERT_TRUE(std::getline(ready, line));
  }
  const auto start = Clock::now();
  cancel->Close();
  runner.join();
  EXPECT_LT(Clock::now() - start, seconds(2));
  EXPECT_TRUE(r.error.Is(ErrorCode::kCanceled));
  EXPECT_EQ(r.error.message(), "context canceled (signal: killed)");
  ::unlink(fifo.c_str());
  ::rmdir(tmpl);

  // Closed before the start: the child does not run on.
  const auto again = Clock::now();
  EXPECT_TRUE(Sh("sleep 100", o).error.Is(ErrorCode::kCanceled));
  EXPECT_LT(Clock::now() - again, seconds(2));
}

TEST(ChildTest, NoSecretsInTheEnvironment) {
  ASSERT_EQ(::setenv("TQ_API_TOKEN", "secret", 1), 0);
  ASSERT_EQ(::setenv("CHILD_TEST_KEEP", "kept", 1), 0);
  ChildOptions o;
  o.argv = {"env"};
  o.env = ChildEnviron();
  o.env.push_back("TQ_OTHER=given");
  o.env.push_back("EXTRA=1");
  const ChildResult r = RunChild(o);
  ::unsetenv("TQ_API_TOKEN");
  ::unsetenv("CHILD_TEST_KEEP");
  EXPECT_EQ(r.out.find("TQ_"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos);
  EXPECT_NE(r.out.find("CHILD_TEST_KEEP=kept\n"), std::string::npos);
  EXPECT_NE(r.out.find("EXTRA=1\n"), std::string::npos);
}

// A caller pinned to one processor (an agent started under a CPU mask) does
// not hand its mask on: the child may run on every processor.
TEST(ChildTest, ChildrenStartWithoutTheCallersProcessorMask) {
  std::thread caller([] {
    const int all = AllowedProcessors();
    if (all < 2) GTEST_SKIP() << "needs two processors";
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    ChildOptions o;
    o.argv = {"nproc"};  // counts the processors it may use
    const ChildResult r = RunChild(o);
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.out, std::to_string(all) + "\n");
    EXPECT_EQ(AllowedProcessors(), 1) << "the caller keeps its own mask";
  });
  caller.join();
}

TEST(ChildTest, OnlyTheThreeStandardDescriptorsAndNullInput) {
  // A descriptor left open across exec by mistake must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ChildOptions o;
  o.argv = {"ls", "/proc/self/fd"};
  const ChildResult r = RunChild(o);
  ::close(leaked);
  // 3 is the directory ls itself opens to list.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
  // An inherited input would leave cat waiting; it must see an empty file.
  EXPECT_EQ(Sh("readlink /proc/self/fd/0; cat; echo end").out, "/dev/null\nend\n");
}

TEST(ChildTest, SignalsAreUnblockedAndDefaultInTheChild) {
  // As in the agent: stop signals blocked in every thread, SIGPIPE ignored.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  struct sigaction ign {}, prev {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &prev), 0);
  ChildOptions o;
  o.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  const ChildResult r = RunChild(o);
  ::sigaction(SIGPIPE, &prev, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(r.out.rfind("SigBlk:\t0000000000000000\nSigIgn:\t", 0), 0u) << r.out;
  // The C library keeps its own two internal signals (32, 33) ignored in a
  // spawned child; every classic signal must be back at its default.
  const unsigned long long ignored = std::stoull(r.out.substr(r.out.rfind('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << r.out;
}

}  // namespace
}  // namespace tq::port
