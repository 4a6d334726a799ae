/*
 * Checks how addresses resolve and print, and then passes datagrams between two sockets over the
 * loopback interface. The tables compare exact texts, while the socket test uses ports picked by
 * the kernel, so it needs no fixed port to be free.
 */
#include "port/udp.h"

#include <gtest/gtest.h>

namespace tq::port {
namespace {

using namespace std::chrono_literals;

TEST(UdpTest, ResolveAddresses) {
  const struct {
    std::string_view network, address, want;
  } ok[] = {
      {"udp", "127.0.0.1:8034", "127.0.0.1:8034"},
      {"udp4", "127.0.0.1:0", "127.0.0.1:0"},
      {"udp6", "[::1]:53", "[::1]:53"},
      {"udp", "localhost:8034", "127.0.0.1:8034"},  // IPv4 preferred
      {"udp", ":9", "0.0.0.0:9"},
  };
  for (const auto& c : ok) {
    Result<UdpAddr> a = ResolveUdpAddr(c.network, c.address);
    ASSERT_TRUE(a.ok()) << c.address << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.want);
  }

  const struct {
    std::string_view network, address, want;
  } bad[] = {
      {"udp", "127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"udp", "::1:80", "address ::1:80: too many colons in address"},
      {"udp", "/tmp/x/tq-aggregator/ipc.gob", "address /tmp/x/tq-aggregator/ipc.gob: missing port in address"},
      {"udp", "127.0.0.1:nosuchservice", "lookup udp/nosuchservice: unknown port"},
      {"udp4", "[::1]:80", ""},  // no IPv4 address for an IPv6 literal
      {"tcp", "127.0.0.1:80", "unknown network tcp"},
  };
  for (const auto& c : bad) {
    Result<UdpAddr> a = ResolveUdpAddr(c.network, c.address);
    ASSERT_FALSE(a.ok()) << c.address;
    // An empty `want` checks that the call fails and leaves its text open.
    if (!c.want.empty()) {
      EXPECT_EQ(a.error().message(), c.want);
    }
  }
}

TEST(UdpTest, DatagramsOverLoopback) {
  auto rx = UdpSocket::Listen("udp4", "127.0.0.1:0");
  ASSERT_TRUE(rx.ok()) << rx.error().message();
  auto tx = UdpSocket::Listen("udp4", ":0");
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  // Port 0 was requested, so the real one has to be read back before anything can be sent to it.
  const UdpAddr dst = (*rx)->LocalAddr();
  ASSERT_NE(dst.Port(), 0);

  char buf[600];
  // The second message is empty: it must arrive as a successful read of 0 bytes, not as a timeout.
  for (std::string_view msg : {std::string_view("hello"), std::string_view()}) {
    Result<size_t> n = (*tx)->WriteTo(msg, dst);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, msg.size());
    UdpAddr from;
    Result<size_t> got = (*rx)->ReadFrom(buf, 2s, &from);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(std::string_view(buf, *got), msg);
    // Compares ports alone, as `tx` is bound to the unspecified address while the receiver sees a
    // concrete one.
    EXPECT_EQ(from.Port(), (*tx)->LocalAddr().Port());
  }

  // Both datagrams have been read, so nothing is queued and the wait has to run out.
  Result<size_t> none = (*rx)->ReadFrom(buf, 20ms);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().Is(ErrorCode::kTimeout));

  ASSERT_TRUE((*tx)->Close().ok());
  EXPECT_FALSE((*tx)->WriteTo("x", dst).ok());
}

}  // namespace
}  // namespace tq::port
