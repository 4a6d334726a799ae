/*
 * Tests dialing over loopback sockets: successful connects, error texts and their debug log lines,
 * cancellation, and the dial and read timeouts. EchoServer plays the peer that answers, while
 * FullListener keeps its accept queue full so that a dial hangs until something ends it.
 * FullListener also counts half-open connects, which lets the cancellation test act only once its
 * dial has really started.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"
#include "xnet/conn.h"
#include "xnet/testing/echo_server.h"

namespace tq::xnet {
namespace {

using namespace std::chrono_literals;
using testing::EchoServer;
using testing::FreePort;

TEST(DialTest, ConnectsByAddressAndByName) {
  // The name goes through the resolver, the literal does not. Should localhost yield several
  // addresses, a refused one is skipped and the next is tried.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    EchoServer server(/*once=*/true);
    Result<std::unique_ptr<Conn>> c = Dial(nullptr, "tcp", host + ":" + std::to_string(server.port()), 30s, 0s);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ((*c)->RemoteAddr(), server.addr());
    ASSERT_FALSE((*c)->Write("ping"));
    char buf[4];
    ASSERT_FALSE(ReadFull(**c, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "ping");
    // The server was created with once set, so after the single echo the connection ends and a
    // further read reports EOF.
    char more;
    EXPECT_TRUE((*c)->Read(&more, 1).error().Is(ErrorCode::kEOF));
  }
}

TEST(DialTest, FailuresAreReturnedAndLoggedAtDebug) {
  log::testing::LogCapture logs;
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  Result<std::unique_ptr<Conn>> c = Dial(nullptr, "tcp", addr, 30s, 0s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
  const std::string line =
      logs.Find("Dial(false, tcp, " + addr + ", 30s, 0s) failed: dial tcp " + addr + ": connect: connection refused");
  EXPECT_NE(line.find("[DEBUG]"), std::string::npos) << logs.text();

  // This context has neither a cancel signal nor a deadline set, yet the log line must show true,
  // since it records only whether a context was passed.
  Context ctx;
  c = Dial(&ctx, "tcp", "no-such-host.invalid:80", 1500ms, 0s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "dial tcp: lookup no-such-host.invalid: no such host");
  EXPECT_NE(logs.Find("Dial(true, tcp, no-such-host.invalid:80, 1.5s, 0s) failed"), "");

  const std::pair<std::string, std::string> bad[] = {
      {"udp", "dial udp: unknown network udp"},
      {"tcp", "dial tcp: address 127.0.0.1: missing port in address"},
  };
  EXPECT_EQ(Dial(nullptr, bad[0].first, "127.0.0.1:80", 1s, 0s).error().message(), bad[0].second);
  EXPECT_EQ(Dial(nullptr, bad[1].first, "127.0.0.1", 1s, 0s).error().message(), bad[1].second);
  // Five digits pass the parser's length check, so this case exercises the range check.
  EXPECT_EQ(Dial(nullptr, "tcp", "127.0.0.1:99999", 1s, 0s).error().message(),
            "dial tcp: address 127.0.0.1:99999: invalid port");
}

// A loopback listener whose accept queue is full: further connects hang
// (their handshakes go unanswered).
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one; getsockname then writes it back into sa,
    // which the filler connects below reuse.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    addr_ = "127.0.0.1:" + std::to_string(port_);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because connects beyond the queue's capacity would otherwise hang the
      // constructor. The sockets stay open until the destructor so that the queue remains full.
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      fillers_.push_back(c);
    }
    // With a backlog of 0 one queued connection fills the queue.
    pollfd queued{fd_, POLLIN, 0};
    ::poll(&queued, 1, 10000);
  }
  ~FullListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }

  // Connects to it still waiting for the handshake's answer (SYN_SENT), as
  // the kernel lists them: how a test sees that a dial is under way.
  int Connecting() const {
    char port[16];
    // The kernel's table prints ports as four uppercase hex digits after a colon, so port 8080 is
    // matched as ":1F90".
    std::snprintf(port, sizeof port, ":%04X", port_);
    std::ifstream tcp("/proc/net/tcp");
    std::string line, slot, local, remote, state;
    std::getline(tcp, line);  // the column names
    int n = 0;
    // Only the first four columns matter; the getline drops the rest of each row so that the next
    // read starts at a new slot. State 02 is SYN_SENT.
    while (tcp >> slot >> local >> remote >> state && std::getline(tcp, line)) {
      if (remote.ends_with(port) && state == "02") ++n;
    }
    return n;
  }

 private:
  int fd_;
  int port_ = 0;
  std::string addr_;
  std::vector<int> fillers_;
};

TEST(DialTest, ContextCancelAndDeadlineEndADial) {
  FullListener full;
  // Fillers that did not fit in the queue may themselves be counted, so this baseline is needed to
  // tell the dial's own connect from theirs.
  const int fillers = full.Connecting();
  Context ctx;
  ctx.cancel = MakeSignal();
  // Cancelled while the dial's own connect hangs.
  std::thread canceller([&] {
    // A non-fatal check, so the signal is closed even if the wait fails and the dial need not run
    // to its 30s limit.
    EXPECT_TRUE(tq::testing::Eventually([&] { return full.Connecting() > fillers; }));
    ctx.cancel->Close();
  });
  const auto start = SteadyClock::now();
  Result<std::unique_ptr<Conn>> c = Dial(&ctx, "tcp", full.addr(), 30s, 0s);
  // Join before any ASSERT: a fatal one returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrorCode::kCanceled));
  EXPECT_EQ(c.error().message(), "dial tcp " + full.addr() + ": operation was canceled");
  // Far below the 30s dial timeout, so it was the cancellation that ended the dial.
  EXPECT_LT(SteadyClock::now() - start, 5s);

  // A lone address gets the whole budget as its deadline, so the 2s minimum per address does not
  // stretch these 150ms.
  c = Dial(nullptr, "tcp", full.addr(), 150ms, 0s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(ErrorCode::kTimeout));
  EXPECT_EQ(c.error().message(), "dial tcp " + full.addr() + ": i/o timeout");
}

TEST(DialTest, ReadWriteTimeoutBoundsReads) {
  EchoServer server;  // answers only after it got something
  Result<std::unique_ptr<Conn>> c = Dial(nullptr, "tcp", server.addr(), 30s, 100ms);
  ASSERT_TRUE(c.ok());
  char buf[1];
  // Nothing has been written, so the server stays silent and only the 100ms read limit can end
  // this call; the 30s applies to dialing.
  Result<size_t> r = (*c)->Read(buf, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout)) << r.error().message();
}

}  // namespace
}  // namespace tq::xnet
