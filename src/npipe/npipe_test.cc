/*
 * Runs both sides of the transport inside one process, over real socket files in a scratch
 * directory. `Pair` supplies a listener and two connected ends, accepting in a second task while
 * the test thread dials, and `ReadSome` turns a read into text so that data and errors compare
 * alike. Tests that close under a waiting call first poll `Waiting()` until it is 1, so that
 * `Close` meets a call in progress. Error texts are compared in full in many places, so a change
 * of wording breaks these tests.
 */
#include "npipe/npipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "base/gofmt.h"
#include "base/testing/eventually.h"
#include "config/config_testing.h"
#include "port/unix_stream.h"

namespace tq::npipe {
namespace {

using config::testing::ScratchDir;
using std::chrono::milliseconds;
using tq::testing::Eventually;

constexpr auto kLimit = std::chrono::seconds(20);  // bounds a broken run only

// Makes a single `Read` of at most 64 bytes, without looping for more. That suffices because the
// messages read through it are at most four bytes long.
std::string ReadSome(PipeConn& c) {
  char buf[64];
  auto n = c.Read(buf);
  return n.ok() ? std::string(buf, *n) : "error: " + n.error().message();
}

// A listener with one connected pair of ends.
struct Pair {
  explicit Pair(const std::string& path) {
    auto l = Listen(path);
    EXPECT_TRUE(l.ok()) << l.error().message();
    listener = std::move(*l);
    // `Accept` waits for a client, so it needs its own task while this thread dials. The lambda
    // uses the member `listener`, which must therefore be assigned before the task starts.
    auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto c = DialTimeout(path, kLimit);
    EXPECT_TRUE(c.ok()) << c.error().message();
    client = std::move(*c);
    auto s = accepted.get();
    EXPECT_TRUE(s.ok()) << s.error().message();
    server = std::move(*s);
  }
  // Members are destroyed in reverse order: both connections go before the listener.
  std::unique_ptr<PipeListener> listener;
  std::unique_ptr<PipeConn> client, server;
};

TEST(Npipe, EchoBothWaysThenEndOfStream) {
  ScratchDir dir;
  const std::string path = dir.Path("ipc");
  Pair p(path);
  // Equality, not a subset check: the mode must be exactly 0600, so one extra group or other bit
  // fails the test.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(p.client->RemoteAddr().String(), path);
  EXPECT_EQ(p.client->RemoteAddr().Network(), "pipe");

  ASSERT_TRUE(p.client->Write("ping").ok());
  EXPECT_EQ(ReadSome(*p.server), "ping");
  ASSERT_TRUE(p.server->Write("pong").ok());
  EXPECT_EQ(ReadSome(*p.client), "pong");

  ASSERT_TRUE(p.client->Close().ok());
  char buf[8];
  // The server has already read "ping", so nothing is left in the stream ahead of the end.
  EXPECT_TRUE(p.server->Read(buf).error().Is(ErrorCode::kEOF));
  // Writing to a peer that has gone fails (and does not kill the process).
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(p.server->Write(big).ok());

  // Closing the listener takes its endpoint away.
  ASSERT_TRUE(p.listener->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Npipe, SecondListenerOnLivePathFailsAtOnce) {
  ScratchDir dir;
  const std::string path = dir.Path("ipc");
  auto first = Listen(path);
  ASSERT_TRUE(first.ok());

  auto second = Listen(path);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), Sprintf("listen unix %s: bind: address already in use", path));

  // The first one still serves; the probe of the second, a client that came
  // and went, is not handed out.
  auto accepted = std::async(std::launch::async, [&] { return (*first)->Accept(); });
  auto c = DialTimeout(path, kLimit);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Write("1").ok());
  auto s = accepted.get();
  ASSERT_TRUE(s.ok());
  // Only this client sent "1", so reading it shows which connection `Accept` returned.
  EXPECT_EQ(ReadSome(**s), "1");
}

TEST(Npipe, SocketLeftByDeadListenerIsReplacedOtherFilesAreNot) {
  ScratchDir dir;
  const std::string path = dir.Path("ipc");
  {
    // Move the socket file aside while its listener closes, so the file
    // outlives it as a dead process leaves it.
    auto l = Listen(path);
    ASSERT_TRUE(l.ok());
    // Closing removes the endpoint by its path. With the file renamed, the removal finds nothing
    // there and the socket file survives the listener.
    std::filesystem::rename(path, dir.Path("aside"));
  }
  std::filesystem::rename(dir.Path("aside"), path);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  Pair p(path);
  ASSERT_TRUE(p.client->Write("x").ok());
  EXPECT_EQ(ReadSome(*p.server), "x");

  dir.Write("plain", "keep me");
  auto l = Listen(dir.Path("plain"));
  ASSERT_FALSE(l.ok());
  // The address itself is well formed; the path is merely taken by another kind of file. The error
  // must differ from the invalid-address one, and the file must stay.
  EXPECT_FALSE(l.error().Is(ErrorCode::kInvalid)) << l.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.Path("plain")));
}

TEST(Npipe, InvalidAddresses) {
  ScratchDir dir;
  dir.Write("file", "");
  const std::string cases[] = {
      "", dir.Path(std::string(120, 'n')),  // beyond the socket address limit
      dir.Path("file/ipc"),                 // a file where a directory should be
  };
  for (const std::string& name : cases) {
    const std::string want = Sprintf("Invalid pipe address '%s'.", name);
    auto l = Listen(name);
    ASSERT_FALSE(l.ok()) << name;
    // Only the start is compared, because for an overlong name `Listen` adds the byte limit after
    // this text. The dial below gives the bare text in every case.
    EXPECT_TRUE(l.error().message().starts_with(want)) << l.error().message();
    if (name.size() > port::MaxUnixPathLen()) {
      EXPECT_NE(l.error().message().find("-byte limit of a socket path)"), std::string::npos) << l.error().message();
    }
    EXPECT_FALSE(l.error().Is(ErrorCode::kTimeout));
    auto c = DialTimeout(name, std::chrono::seconds(1));
    ASSERT_FALSE(c.ok()) << name;
    // Waiting cannot mend these names, so the dial must report the address and not use up its
    // second and time out.
    EXPECT_EQ(c.error().message(), want);
  }
  // Listening needs the directory; a dial waits for it (below).
  auto l = Listen(dir.Path("missing/ipc"));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), Sprintf("Invalid pipe address '%s'.", dir.Path("missing/ipc")));
}

TEST(Npipe, DialTimesOutOnAbsentEndpointAndWaitsForOneThatAppears) {
  ScratchDir dir;
  const std::string path = dir.Path("sub/ipc");
  const auto start = SteadyClock::now();
  auto c = DialTimeout(path, milliseconds(100));
  ASSERT_FALSE(c.ok());
  // One millisecond of slack below the 100 ms limit.
  EXPECT_GE(SteadyClock::now() - start, milliseconds(99));
  EXPECT_EQ(c.error().message(), Sprintf("Timed out waiting for pipe '%s' to come available", path));
  EXPECT_TRUE(c.error().Is(ErrorCode::kTimeout));

  std::atomic<bool> dialling{false};
  auto dialled = std::async(std::launch::async, [&] {
    dialling = true;
    return DialTimeout(path, kLimit);
  });
  // The flag shows that the task has started, not that its first try has failed. The dial must
  // succeed in either order.
  ASSERT_TRUE(Eventually([&] { return dialling.load(); }));
  std::filesystem::create_directories(dir.Path("sub"));
  auto l = Listen(path);
  ASSERT_TRUE(l.ok());
  // Nobody calls `Accept` here: a connect completes once the kernel has queued it on the listening
  // socket.
  auto got = dialled.get();
  ASSERT_TRUE(got.ok()) << got.error().message();
}

TEST(Npipe, CloseEndsPendingAcceptAndLaterAcceptsFail) {
  ScratchDir dir;
  auto l = Listen(dir.Path("ipc"));
  ASSERT_TRUE(l.ok());
  PipeListener& listener = **l;
  auto accepted = std::async(std::launch::async, [&] { return listener.Accept(); });
  // Without this wait `Close` could come first, and `Accept` would then give "invalid argument"
  // instead of the text expected below.
  ASSERT_TRUE(Eventually([&] { return listener.Waiting() == 1; }));
  ASSERT_TRUE(listener.Close().ok());
  ASSERT_EQ(accepted.wait_for(kLimit), std::future_status::ready);
  auto first = accepted.get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "Pipe has been closed.");
  EXPECT_FALSE(first.error().Is(ErrorCode::kTimeout));

  auto later = listener.Accept();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "invalid argument");
  EXPECT_TRUE(listener.Close().ok());  // a second close does nothing
}

TEST(Npipe, CloseWakesBlockedReadAndPeerSeesEnd) {
  ScratchDir dir;
  Pair p(dir.Path("ipc"));
  auto read = std::async(std::launch::async, [&] { return ReadSome(*p.server); });
  ASSERT_TRUE(Eventually([&] { return p.server->Waiting() == 1; }));
  ASSERT_TRUE(p.server->Close().ok());
  ASSERT_EQ(read.wait_for(kLimit), std::future_status::ready);
  // A closed connection reports the platform's own text, unlike the listener's "Pipe has been
  // closed."
  EXPECT_EQ(read.get(), Sprintf("error: read unix %s: use of closed network connection", dir.Path("ipc")));
  char buf[8];
  EXPECT_TRUE(p.client->Read(buf).error().Is(ErrorCode::kEOF));
}

TEST(Npipe, DeadlinesEndReadsAndWrites) {
  ScratchDir dir;
  const std::string path = dir.Path("ipc");
  Pair p(path);
  const std::string want = Sprintf("Pipe IO timed out waiting for '%s'", path);

  p.server->SetReadDeadline(SteadyClock::now() + milliseconds(20));
  EXPECT_EQ(ReadSome(*p.server), "error: " + want);
  p.server->SetReadDeadline(SteadyClock::now() - milliseconds(1));  // already past: at once
  char buf[8];
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(ErrorCode::kTimeout));

  // Nobody reads the server's end: a large write fills the socket and waits.
  p.client->SetDeadline(SteadyClock::now() + milliseconds(20));
  // 16 MiB is far more than a socket buffers by default, so the write cannot finish before its
  // deadline.
  auto w = p.client->Write(std::string(16 << 20, 'x'));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), want);
  EXPECT_TRUE(w.error().Is(ErrorCode::kTimeout));

  // Cleared deadlines: the connection carries on.
  p.server->SetDeadline(std::nullopt);
  // Only the server-to-client direction is tried again. The other one still holds an unknown part
  // of the cancelled write, so a read there would return 'x' bytes.
  ASSERT_TRUE(p.server->Write("ok").ok());
  // `SetDeadline` above also set the client's read deadline, which has passed by now; left in
  // place, it would fail the next read at once.
  p.client->SetReadDeadline(std::nullopt);
  EXPECT_EQ(ReadSome(*p.client), "ok");
}

TEST(Npipe, ClientGoneBeforeAcceptIsSkipped) {
  ScratchDir dir;
  const std::string path = dir.Path("ipc");
  auto l = Listen(path);
  ASSERT_TRUE(l.ok());
  // Succeeds before any `Accept`, leaving the connection queued. After the second dial the queue
  // holds the closed client first and the live one behind it.
  auto gone = DialTimeout(path, kLimit);
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE((*gone)->Close().ok());
  auto next = DialTimeout(path, kLimit);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE((*next)->Write("2").ok());

  auto s = (*l)->Accept();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(ReadSome(**s), "2");
}

}  // namespace
}  // namespace tq::npipe
