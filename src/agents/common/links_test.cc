/*
 * Runs real links over sockets in scratch directories and plays the peer at the other end, so
 * accept, handler and shutdown tasks run as they do in the agent. Handlers report to the test
 * through an event channel, and the order of those events shows when the link starts and stops
 * them. Replaced `fatal` and `held` reporters keep set-up failures from ending the test process,
 * and a fake clock drives the retry pauses of active links. Tests that start a link wait for
 * `exitCompleted` before their local state goes away.
 */
#include "agents/common/links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "agents/checkin/checkin.h"
#include "base/clock.h"
#include "base/testing/eventually.h"
#include "config/config_testing.h"
#include "log/testing/log_capture.h"
#include "port/fs.h"

namespace tq::common {
namespace {

using namespace std::chrono_literals;
using Conn = std::shared_ptr<npipe::PipeConn>;
using Events = std::shared_ptr<Chan<std::string>>;

// Reached only when something is wrong: a wait that succeeds returns at once, so a generous limit
// does not slow a passing run.
constexpr auto kLimit = 20s;

// True only for a closed signal; running out of time gives false, so a link that never stops fails
// the test instead of hanging it.
bool Closes(const std::shared_ptr<Signal>& s) {
  Unit u;
  return s->RecvUntil(&u, After(kLimit)) == ChanStatus::kClosed;
}

std::string Next(const Events& events) {
  std::string e;
  return events->RecvUntil(&e, After(kLimit)) == ChanStatus::kOk ? e : "<none>";
}

// Echoes bytes until the connection ends; 0: keep serving.
CommFuncExitcode Echo(const Conn& conn) {
  char b[64];
  for (;;) {
    Result<size_t> n = conn->Read(b);
    // Only the `*n` bytes just read are sent back. A failed read or write, as when the link closes
    // the connection, is the normal way out.
    if (!n.ok() || !conn->Write(std::string_view(b, *n)).ok()) return kCommKeepServing;
  }
}

// An echo handler that reports "start N" and "end N" for its N-th run.
CommFunc Traced(const Events& events) {
  // Shared by every copy of the handler, so the count goes on across connections: the second
  // connection reports "start 2".
  auto runs = std::make_shared<std::atomic<int>>(0);
  return [events, runs](const Conn& conn, const std::shared_ptr<Signal>&) {
    const std::string n = std::to_string(++*runs);
    // Sent before the first read, so a client that has its echo knows the start event is already
    // queued.
    events->Send("start " + n);
    const CommFuncExitcode code = Echo(conn);
    events->Send("end " + n);
    return code;
  };
}

// A failed dial is recorded and gives null, so callers assert the result before they use it.
std::unique_ptr<npipe::PipeConn> Dial(const std::string& path) {
  Result<std::unique_ptr<npipe::PipeConn>> c = npipe::DialTimeout(path, kLimit);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Writes one byte and reads what comes back: the byte, "EOF" or the error.
std::string RoundTrip(npipe::PipeConn& c, char byte = 'x') {
  if (Error err = c.Write(std::string(1, byte)).error()) return err.message();
  char b;
  Result<size_t> n = c.Read(std::span<char>(&b, 1));
  return n.ok() ? std::string(1, b) : n.error().message();
}

// How a read ends once the link has closed the other end: "EOF".
std::string ReadEnd(npipe::PipeConn& c) {
  char b;
  Result<size_t> n = c.Read(std::span<char>(&b, 1));
  return n.ok() ? "read a byte" : n.error().message();
}

// The null starter selects `Go`, and the default options mean the real clock and the reporters
// that end the process.
LinkChannels Passive(const std::string& path, const std::string& checkin, std::vector<CommFunc> handlers) {
  return ConnectAgents(path, checkin, false, nullptr, std::move(handlers));
}

TEST(ConnectAgents, EmptyHandlerListStartsNothing) {
  // `ConnectAgents` calls its starter before it returns, so the flag is final by the time it is
  // checked.
  bool started = false;
  LinkChannels ch =
      ConnectAgents("/nowhere/ipc", "", false, [&](std::string_view, std::function<void()>) { started = true; }, {});
  EXPECT_TRUE(ch.exitCompleted->Closed());
  EXPECT_FALSE(started);
}

TEST(ConnectAgents, NewConnectionReplacesTheOldAfterItsHandlersEnded) {
  config::testing::ScratchDir dir;
  const std::string path = dir.Path("run/agent_1/ipc");  // the run directory is created
  // Room for 16 events lets handlers send without waiting for the test to read.
  auto events = MakeChan<std::string>(16);
  LinkChannels ch = Passive(path, "linkReplace", {Traced(events)});

  std::unique_ptr<npipe::PipeConn> first = Dial(path);
  ASSERT_TRUE(first);
  // The echo also orders the checks below: the link sets the file permissions before it accepts
  // and records "OK" before it starts handlers, so neither needs polling.
  EXPECT_EQ(RoundTrip(*first), "x");
  EXPECT_EQ(Next(events), "start 1");
  EXPECT_EQ(checkin::Default().Task("linkReplace")->Status, "OK");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  std::unique_ptr<npipe::PipeConn> second = Dial(path);
  ASSERT_TRUE(second);
  // An answer here means the first handler has already returned, because the link waits for all
  // running handlers before it starts new ones. That fixes the order "end 1", "start 2".
  EXPECT_EQ(RoundTrip(*second, 'y'), "y");
  EXPECT_EQ(Next(events), "end 1");
  EXPECT_EQ(Next(events), "start 2");
  EXPECT_EQ(ReadEnd(*first), "EOF");  // the link closed it

  ch.exitRequest->Close();
  ASSERT_TRUE(Closes(ch.exitCompleted));
  EXPECT_EQ(Next(events), "end 2");
  EXPECT_EQ(ReadEnd(*second), "EOF");
  // The exit is recorded before `exitCompleted` closes, so the status can be read straight away.
  EXPECT_EQ(checkin::Default().Task("linkReplace")->Status, "ExitedOK");
  EXPECT_FALSE(std::filesystem::exists(path));  // the listener is closed
}

// Code 1 stops this link only because its single handler was the last one left. Code 7 takes the
// same branch as 2, since everything from `kCommStopLink` up stops the link.
TEST(ConnectAgents, HandlerExitCodes) {
  struct Case {
    CommFuncExitcode code;
    bool stopsLink;
  } cases[] = {{0, false}, {1, true}, {2, true}, {7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.code));
    config::testing::ScratchDir dir;
    const std::string path = dir.Path("ipc");
    auto runs = std::make_shared<std::atomic<int>>(0);
    LinkChannels ch = Passive(path, "", {[runs, code = c.code](const Conn&, const std::shared_ptr<Signal>&) {
                                ++*runs;
                                return code;
                              }});
    std::unique_ptr<npipe::PipeConn> client = Dial(path);
    ASSERT_TRUE(client);
    EXPECT_EQ(ReadEnd(*client), "EOF");  // the link closes the connection
    if (c.stopsLink) {
      EXPECT_TRUE(Closes(ch.exitCompleted));
      continue;
    }
    // Code 0 ended the first connection but not the link, so a new dial is accepted and runs the
    // handler a second time.
    std::unique_ptr<npipe::PipeConn> again = Dial(path);
    ASSERT_TRUE(again);
    // Polled because the dial can succeed before the link has accepted the connection and started
    // the handler task.
    EXPECT_TRUE(testing::Eventually([&] { return *runs == 2; }));
    ch.exitRequest->Close();
    EXPECT_TRUE(Closes(ch.exitCompleted));
  }
}

TEST(ConnectAgents, HandlerDoneForGoodIsNotStartedAgain) {
  config::testing::ScratchDir dir;
  const std::string path = dir.Path("ipc");
  auto events = MakeChan<std::string>(16);
  auto doneRuns = std::make_shared<std::atomic<int>>(0);
  // Code 1 clears only that handler's slot and leaves the connection open, which is why the echo
  // handler beside it goes on serving.
  LinkChannels ch = Passive(path, "",
                            {[doneRuns](const Conn&, const std::shared_ptr<Signal>&) {
                               ++*doneRuns;
                               return kCommHandlerDone;
                             },
                             Traced(events)});
  std::unique_ptr<npipe::PipeConn> first = Dial(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(Next(events), "start 1");
  EXPECT_TRUE(testing::Eventually([&] { return *doneRuns == 1; }));
  EXPECT_EQ(RoundTrip(*first), "x");  // the other handler keeps serving

  std::unique_ptr<npipe::PipeConn> second = Dial(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(Next(events), "end 1");
  EXPECT_EQ(Next(events), "start 2");
  EXPECT_EQ(RoundTrip(*second), "x");
  // The empty slot was erased before the second connection's handlers started, so only the echo
  // handler ran again.
  EXPECT_EQ(*doneRuns, 1);
  ch.exitRequest->Close();
  EXPECT_TRUE(Closes(ch.exitCompleted));
}

TEST(ConnectAgents, ExitRequestEndsThePendingAcceptAndAwaitsHandlers) {
  config::testing::ScratchDir dir;
  const std::string path = dir.Path("ipc");
  auto events = MakeChan<std::string>(16);
  // Holds the handler between seeing the stop signal and returning, a window in which the link
  // must not report that it has stopped.
  auto release = MakeSignal();
  LinkChannels ch = Passive(path, "", {[events, release](const Conn&, const std::shared_ptr<Signal>& stop) {
                              events->Send("serving");
                              stop->Recv();  // ignores the connection, watches the stop signal
                              events->Send("stopping");
                              release->Recv();
                              return kCommKeepServing;
                            }});
  std::unique_ptr<npipe::PipeConn> client = Dial(path);
  ASSERT_TRUE(client);
  EXPECT_EQ(Next(events), "serving");  // and the link waits for the next client

  // The watcher closes the listener, which ends the pending accept, and the stop signal, which
  // wakes the handler.
  ch.exitRequest->Close();
  EXPECT_EQ(Next(events), "stopping");
  EXPECT_FALSE(ch.exitCompleted->Closed());  // a handler is still running
  release->Close();
  EXPECT_TRUE(Closes(ch.exitCompleted));
  EXPECT_EQ(ReadEnd(*client), "EOF");
}

TEST(ConnectAgents, SetUpFailuresAreFatal) {
  config::testing::ScratchDir dir;
  dir.Write("file", "not a directory");
  // "ipc" and the empty path have no slash, so their directory is "." and is refused; "/ipc" is
  // refused because its directory is the root. The last path runs through a regular file, so
  // creating the directory fails.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"ipc", "invalid socket path ipc"},
      {"", "invalid socket path "},
      {"/ipc", "invalid socket path /ipc"},
      {dir.Path("file/sub/ipc"), "error creating run dir: mkdir " + dir.Path("file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fatal = MakeChan<std::string>(1);
    LinkOptions opts;
    opts.fatal = [fatal](const std::string& m) { fatal->Send(m); };
    LinkChannels ch =
        ConnectAgents(c.path, "", false, nullptr,
                      {[](const Conn& conn, const std::shared_ptr<Signal>&) { return Echo(conn); }}, opts);
    EXPECT_EQ(Next(fatal), c.message);
    // The reporter returns here instead of ending the process, and the link then shuts down as if
    // asked to.
    EXPECT_TRUE(Closes(ch.exitCompleted));
  }
}

// An endpoint held by a live link (the instance before, still stopping) is
// waited for: taken when it is let go within the wait, reported after it.
TEST(ConnectAgents, AHeldEndpointIsWaitedFor) {
  config::testing::ScratchDir dir;
  const std::string path = dir.Path("run/ipc");
  const auto echo = [](const Conn& conn, const std::shared_ptr<Signal>&) { return Echo(conn); };
  LinkChannels first = ConnectAgents(path, "", false, nullptr, {echo});
  // The first link must own the endpoint before the second one starts, or the second could take it
  // without waiting.
  ASSERT_TRUE(tq::testing::Eventually([&] { return npipe::DialTimeout(path, 100ms).ok(); }));

  auto held = MakeChan<std::string>(1);
  LinkOptions opts;
  opts.held = [held](const std::string& m) { held->Send(m); };
  // With pauses of 250 ms the link listens at about 0, 250 and 500 ms: at 250 the limit of 300 has
  // not passed, at 500 it has, and the report follows.
  opts.heldWait = 300ms;
  LinkChannels kept = ConnectAgents(path, "", false, nullptr, {echo}, opts);
  EXPECT_NE(Next(held).find("another instance holds the link after 300ms"), std::string::npos);
  EXPECT_TRUE(Closes(kept.exitCompleted));

  // Long enough for the first link to stop within the wait. The options are passed by value, so
  // the earlier link is unaffected.
  opts.heldWait = 20s;
  LinkChannels next = ConnectAgents(path, "", false, nullptr, {echo}, opts);
  first.exitRequest->Close();
  EXPECT_TRUE(Closes(first.exitCompleted));
  // The first link has fully stopped, so an echo can only come from the one that was waiting.
  ASSERT_TRUE(tq::testing::Eventually([&] {
    auto c = npipe::DialTimeout(path, 100ms);
    return c.ok() && RoundTrip(**c) == "x";
  }));
  EXPECT_EQ(held->Len(), 0u);
  next.exitRequest->Close();
  EXPECT_TRUE(Closes(next.exitCompleted));
}

// Slashes and dashes become underscores, the leading slash leaves nothing behind, and outer blanks
// go first. A lone slash between blanks is refused like an empty path.
TEST(ResolveSocketName, ScrubsThePath) {
  EXPECT_EQ(*ResolveSocketName(" /var/run/tervane/tq-vitess-metrics_42/ipc\t"),
            "var_run_tervane_tq_vitess_metrics_42_ipc");
  for (const char* bad : {"", " / ", "/run/a?b/ipc"}) {
    Result<std::string> r = ResolveSocketName(bad);
    EXPECT_EQ(r.error().message(), "invalid socket name") << bad;
  }
}

TEST(ConnectAgents, ActiveLinkRetriesUntilTheListenerAppears) {
  config::testing::ScratchDir dir;
  const std::string path = dir.Path("ipc");
  // Time moves only through `Advance`, so the retry happens exactly when the test asks for it. The
  // link keeps a pointer to this clock, hence the wait for its exit at the end.
  FakeClock clock(FromUnix(1'700'000'000));
  LinkOptions opts;
  opts.clock = &clock;
  LinkChannels ch = ConnectAgents(path, "linkActive", true, nullptr,
                                  {[](const Conn& conn, const std::shared_ptr<Signal>&) { return Echo(conn); }}, opts);
  ASSERT_TRUE(clock.AwaitTimers(1));  // the first dial failed; the link pauses
  EXPECT_EQ(checkin::Default().Task("linkActive")->Status, "Error");

  // Listening starts while the link is still paused, so its second dial finds the endpoint.
  Result<std::unique_ptr<npipe::PipeListener>> listener = npipe::Listen(path);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  clock.Advance(250ms);
  // The roles are swapped: the test accepts, and the link's handler echoes on the connection it
  // dialed.
  Result<std::unique_ptr<npipe::PipeConn>> server = (*listener)->Accept();
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_EQ(RoundTrip(**server, 'a'), "a");

  ch.exitRequest->Close();
  EXPECT_TRUE(Closes(ch.exitCompleted));
  EXPECT_EQ(ReadEnd(**server), "EOF");
}

TEST(ConnectAgents, EveryTwoHundredFortiethFailureIsLogged) {
  FakeClock clock(FromUnix(1'700'000'000));
  LinkOptions opts;
  opts.clock = &clock;
  // Fails at once without touching a socket, so only the fake clock paces the attempts.
  opts.dial = [](const std::string&, Duration) -> Result<std::unique_ptr<npipe::PipeConn>> {
    return npipe::ErrDialTimeout("p");
  };
  log::testing::LogCapture log(log::WARN);
  LinkChannels ch = ConnectAgents("/run/x/ipc", "", true, nullptr,
                                  {[](const Conn& conn, const std::shared_ptr<Signal>&) { return Echo(conn); }}, opts);
  for (int failures = 1; failures < 240; ++failures) {
    // The pause must be registered before time moves, or the advance would pass it by and the link
    // would stay asleep.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(250ms);
  }
  // The link logs before it pauses, so once this timer exists the warning for failure 240 is
  // captured; the 239 before it logged nothing.
  ASSERT_TRUE(clock.AwaitTimers(1));  // the 240th failure
  EXPECT_EQ(log.Grep("[WARN]").size(), 1u);
  EXPECT_NE(log.Find("error dialing connection: Timed out waiting for pipe 'p' to come available"), "");
  ch.exitRequest->Close();  // also ends the pause
  EXPECT_TRUE(Closes(ch.exitCompleted));
}

}  // namespace
}  // namespace tq::common
