/*
 * Tests the shutdown at two levels. The in-process tests call `Shutdown` with an exit hook that
 * only records the status, so the call returns and its line can be compared, against a backend
 * that answers, refuses or holds requests. The process tests start this same program again with a
 * scenario in its environment. There `SignalsChild.Run` plays the agent and prints "ready", upon
 * which the parent sends SIGTERM and checks the exit status, the log and the time taken.
 */
#include "agents/signals/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "api-client/testing/backend.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"
#include "port/panic.h"

extern char** environ;

namespace tq::signals {
namespace {

using api_client::testing::Backend;
using log::testing::LogCapture;
using std::chrono::milliseconds;

// A backend that holds every request until released.
struct SlowBackend {
  SlowBackend() {
    backend.Answer([release = release](const auto&, httplib::Response& res) {
      release->RecvUntil(nullptr, After(std::chrono::seconds(30)));
      res.status = 200;
    });
  }
  // Runs before the members are destroyed, so requests still held are let go before the backend is
  // torn down.
  ~SlowBackend() { release->Close(); }
  std::shared_ptr<Signal> release = MakeSignal();
  Backend backend;
};

class ShutdownTest : public ::testing::Test {
 protected:
  // Clients outlive the test: a timed-out event task may still hold one.
  api_client::Client* ClientFor(const std::string& url) {
    static auto* kept = new std::vector<std::unique_ptr<api_client::Client>>();
    api_client::SetBaseURL(url);
    kept->push_back(api_client::NewClient("tok"));
    return kept->back().get();
  }
  ShutdownOptions Opts(Duration bound) {
    ShutdownOptions o;
    o.bound = bound;
    // Returns instead of ending the process, which lets `Shutdown` go on to return its line.
    o.exit = [this](int code) { exit_code_ = code; };
    return o;
  }
  // Starts at -1 so that a hook that was not called cannot pass for status 0.
  int exit_code_ = -1;
};

// The backend answers throughout, so only the cleanup's part of the line varies. `Stopping()` is
// shared by the whole process: from the second case on, `Shutdown` closes a signal that is already
// closed.
TEST_F(ShutdownTest, ExitLineTellsHowTheEventAndTheCleanupEnded) {
  Backend backend;
  api_client::Client* client = ClientFor(backend.url());
  struct Case {
    const char* name;
    ShutdownFunc fn;
    std::string tail;
  };
  const Case cases[] = {
      {"clean", [](Sig, Progress&) { return true; }, "[event:sent] [extra:clean]"},
      {"dirty",
       [](Sig, Progress& p) {
         // This stage must not show up in the line, as progress is printed only when the deadline
         // passes with the cleanup unfinished.
         p.Set("sendToAggrExited");
         return false;
       },
       "[event:sent] [extra:dirty]"},
      {"panic", [](Sig, Progress&) -> bool { throw Panic("telemetry queue closed twice"); },
       "[event:sent] [extra:panic]"},
      {"none", nullptr, "[event:sent]"},
  };
  for (const Case& c : cases) {
    LogCapture log(log::INFO);
    exit_code_ = -1;
    const std::string line =
        Shutdown(Sig::kTerminate, client, 42, "tq-vitess-metrics", "1.9.155", c.fn, Opts(kShutdownBound));
    EXPECT_EQ(line, "tq-vitess-metrics version 1.9.155 exiting on terminated " + c.tail) << c.name;
    EXPECT_EQ(exit_code_, 0);
    EXPECT_NE(log.Find("[INFO] pid["), "");
    EXPECT_NE(log.Find(line), "") << log.text();
    if (std::string(c.name) == "panic") {
      EXPECT_NE(log.Find("EXIT CLEANUP PANIC: telemetry queue closed twice\n#0 "), "") << log.text();
    }
  }
  const auto seen = backend.seen();
  // One event per case, including the one without a shutdown function.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[0].body.find(R"x("message":"tq-vitess-metrics 1.9.155 stopped: signal received (terminated)")x"),
            std::string::npos)
      << seen[0].body;
  EXPECT_NE(seen[0].body.find(R"("type":"Agent Shutdown")"), std::string::npos);
}

// An event the backend refuses was not sent, whatever else ended well.
TEST_F(ShutdownTest, RefusedEventIsNotReportedSent) {
  Backend backend;
  // The sending task still finishes and closes its signal, but its flag stays false, so the line
  // keeps the initial "[event:timeout]" although no deadline passed.
  backend.Answer([](const auto&, httplib::Response& res) { res.status = 503; });
  const std::string line = Shutdown(
      Sig::kTerminate, ClientFor(backend.url()), 42, "tq-vitess-metrics", "1.9.155",
      [](Sig, Progress&) { return true; }, Opts(kShutdownBound));
  EXPECT_EQ(line, "tq-vitess-metrics version 1.9.155 exiting on terminated [event:timeout] [extra:clean]");
}

// The backend holds each request, so the event is never reported sent. The first three cases also
// block the cleanup and differ in what the progress slot yields. In the last one the cleanup is
// collected first and only the event is waited for, so the extra tag stays "[extra:clean]".
TEST_F(ShutdownTest, BoundedByItsTimerWhateverHangs) {
  SlowBackend slow;
  api_client::Client* client = ClientFor(slow.backend.url());
  // Captured by value in the cleanups, because their tasks are still blocked on it after
  // `Shutdown` has returned.
  auto unblock = MakeSignal();
  auto stages = std::make_shared<int>(0);
  struct Case {
    const char* name;
    ShutdownFunc fn;
    std::string tail;
  };
  const Case cases[] = {
      {"blocked cleanup",
       [unblock](Sig, Progress& p) {
         p.Set("connectionSevered");
         unblock->Recv();
         return true;
       },
       "[event:timeout] [extra:timeout:connectionSevered]"},
      {"progress that cannot be printed",
       [unblock](Sig, Progress& p) {
         p.SetPrinter([]() -> std::string { throw Panic("no String"); });
         unblock->Recv();
         return true;
       },
       "[event:timeout] [extra:timeout:panic]"},
      {"nothing written yet",
       [unblock](Sig, Progress&) {
         unblock->Recv();
         return true;
       },
       "[event:timeout] [extra:timeout:<nil>]"},
      {"clean cleanup, event still out", [](Sig, Progress&) { return true; }, "[event:timeout] [extra:clean]"},
  };
  for (const Case& c : cases) {
    LogCapture log(log::INFO);
    const SteadyTime start = SteadyClock::now();
    const std::string line =
        Shutdown(Sig::kInterrupt, client, 42, "tq-vitess-metrics", "1.9.155", c.fn, Opts(milliseconds(300)));
    EXPECT_GE(SteadyClock::now() - start, milliseconds(300));
    EXPECT_EQ(line, "tq-vitess-metrics version 1.9.155 exiting on interrupt " + c.tail) << c.name;
  }
  // Lets the three cleanup tasks left behind run to their end.
  unblock->Close();
}

// ---- The real thing, in a child process that receives a real SIGTERM. ----

constexpr char kChildEnv[] = "TQ_SIGNALS_TEST_CHILD";

// The child's part: the handler with a backend on loopback, then waits.
TEST(SignalsChild, Run) {
  const char* scenario = std::getenv(kChildEnv);
  // An ordinary run of the test program has no scenario set and passes over this test.
  if (scenario == nullptr) GTEST_SKIP() << "runs only as the child of the process tests";
  const bool stuck = std::string(scenario) == "stuck";
  // As the agent's start-up routes the signals before its tasks exist: the
  // backend's threads, started first here, block them too.
  sigset_t stop;
  // New threads inherit the mask of the thread that starts them. A SIGTERM sent to the process may
  // be delivered to any thread that does not block it, and there the default action would end the
  // process before the handler could act.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);
  static Backend backend;
  static auto release = MakeSignal();
  if (stuck) {
    backend.Answer([](const auto&, httplib::Response&) { release->Recv(); });  // never answers
  }
  api_client::SetBaseURL(backend.url());
  static std::unique_ptr<api_client::Client> client = api_client::NewClient("tok");
  ShutdownFunc fn = [stuck](Sig, Progress& p) {
    p.Set("sendToAggrExited");
    if (stuck) {
      // Overwrites the earlier stage, so a timeout reports "connectionSevered".
      p.Set("connectionSevered");
      release->Recv();
    }
    return true;
  };
  Go("signals", [fn] { HandleStandardSignals(client.get(), 42, "tq-vitess-metrics", "1.9.155", fn); });
  // "ready" may be printed only once the signals are routed, since the parent answers it with
  // SIGTERM at once.
  ASSERT_TRUE(tq::testing::Eventually([] { return Routed(); }));
  // `std::endl` flushes; with standard output on a pipe the line could otherwise sit in the buffer
  // while the parent waits for it.
  std::cout << "ready" << std::endl;
  // The handler's task ends the process. `pause` returns after a caught signal, hence the loop.
  for (;;) pause();
}

// How the child ended: its exit code, or 128 plus the signal number if a signal killed it, or -1
// if it could not be run or did not end in time. `took` runs from just before SIGTERM is sent
// until the child has been reaped.
struct ChildResult {
  int status = -1;
  std::string err;
  Duration took{};
};

// Runs this test program as the child of `scenario`, sends it SIGTERM once it
// is ready and collects its standard error until it exits. Every wait is
// bounded: a child that does not end within a minute is killed (status -1 and
// the test fails instead of hanging). Both pipes are read together, so a
// child that writes much to standard error (sanitizer reports) never blocks
// on a full pipe, and they are close-on-exec, so no other child can hold
// them open.
ChildResult RunChild(const std::string& scenario) {
  ChildResult r;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // `dup2` leaves close-on-exec off on the new descriptor, so the child keeps just 1 and 2 of
  // these pipes.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=" + scenario);
  // A sanitizer build would otherwise pause a second at exit.
  env.push_back("TSAN_OPTIONS=atexit_sleep_ms=0");
  // The pointers refer into the strings of `env`, which must not change or go away before the
  // spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  // Limits the child to its own test, so it does not start children in turn.
  std::string filter = "--gtest_filter=SignalsChild.Run";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0 || pid <= 0) {
    ADD_FAILURE() << "posix_spawn: " << spawned;
    ::close(out[0]);
    ::close(err[0]);
    return r;
  }

  const SteadyTime deadline = SteadyClock::now() + std::chrono::minutes(1);
  std::string stdout_text;
  std::optional<SteadyTime> sent;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&stdout_text, &r.err};
  // Pipes not yet at end of file. That end can come because the parent has closed its own copies
  // of the write ends.
  int open = 2;
  while (open > 0 && SteadyClock::now() < deadline) {
    // Searches all the text so far, as "ready" may arrive split over two reads; `sent` makes sure
    // the signal goes out once.
    if (!sent && stdout_text.find("ready\n") != std::string::npos) {
      sent = SteadyClock::now();
      EXPECT_FALSE(port::SendStopSignal(pid, Sig::kTerminate));
    }
    // Wakes at least every 100 ms or so, so that a silent child cannot hold the loop past the
    // deadline.
    const int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up may be reported without POLLIN, and it too must lead to a read, which then finds
      // the end of the file.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        // `poll` ignores negative descriptors, so the closed pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int wstatus = 0;
  pid_t done = 0;
  // Closed pipes do not yet mean an ended child, so this polls without blocking, under the same
  // deadline as the reading.
  while ((done = ::waitpid(pid, &wstatus, WNOHANG)) == 0 && SteadyClock::now() < deadline) {
    ::poll(nullptr, 0, 10);
  }
  if (done != pid) {
    ADD_FAILURE() << "the child did not end within a minute\n---- stdout ----\n"
                  << stdout_text << "---- stderr ----\n"
                  << r.err;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    return r;
  }
  r.took = sent ? SteadyClock::now() - *sent : Duration::zero();
  // A child killed by an unhandled SIGTERM gives 128 + 15 = 143, which cannot be mistaken for the
  // handler's status 0.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return r;
}

TEST(SignalsProcessTest, TerminateShutsDownCleanly) {
  const ChildResult r = RunChild("clean");
  std::cout << "---- child output ----\n" << r.err << "----------------------" << std::endl;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("sending shutdown event"), std::string::npos);
  EXPECT_NE(r.err.find("] tq-vitess-metrics version 1.9.155 exiting on terminated [event:sent] [extra:clean]\n"),
            std::string::npos);
  EXPECT_LT(r.took, kShutdownBound);
}

// The event gives up after 4.5 s, but the cleanup stays blocked, so the child should use the whole
// 5.5 s. The lower limit of 5.4 s leaves 100 ms of tolerance.
TEST(SignalsProcessTest, HangingBackendAndCleanupEndWithinTheBound) {
  const ChildResult r = RunChild("stuck");
  std::cout << "---- child output ----\n" << r.err << "----------------------" << std::endl;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("] tq-vitess-metrics version 1.9.155 exiting on terminated [event:timeout] "
                       "[extra:timeout:connectionSevered]\n"),
            std::string::npos);
  EXPECT_GE(r.took, milliseconds(5400));
  EXPECT_LT(r.took, std::chrono::seconds(30)) << "well within the time a supervisor would wait";
}

}  // namespace
}  // namespace tq::signals
