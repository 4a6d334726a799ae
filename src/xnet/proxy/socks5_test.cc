#include "xnet/proxy/socks5.h"

#include <gtest/gtest.h>

#include "xnet/testing/echo_server.h"
#include "xnet/testing/socks5_server.h"

namespace tq::xnet::proxy {
namespace {

using testing::EchoServer;
using testing::Socks5Server;
using testing::Socks5ServerOptions;

std::shared_ptr<socks5> ClientFor(const Socks5Server& server, std::string user = "", std::string password = "") {
  return std::make_shared<socks5>(server.addr(), std::move(user), std::move(password), Direct());
}

void ExpectEcho(Conn& c, const std::string& text) {
  ASSERT_FALSE(c.Write(text));
  std::string got(text.size(), '\0');
  ASSERT_FALSE(ReadFull(c, got.data(), got.size()));
  EXPECT_EQ(got, text);
}

TEST(Socks5Test, TunnelsByAddressAndByName) {
  EchoServer echo;
  Socks5ServerOptions opts;
  opts.hosts["echo.internal"] = "127.0.0.1";
  Socks5Server server(opts);
  auto client = ClientFor(server);

  Result<std::unique_ptr<Conn>> c = client->Dial("tcp", echo.addr());
  ASSERT_TRUE(c.ok()) << c.error().message();
  ExpectEcho(**c, "through the tunnel");

  // Names travel to the proxy unresolved; IPv4-mapped addresses as IPv4.
  c = client->Dial("tcp4", "echo.internal:" + std::to_string(echo.port()));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ExpectEcho(**c, "by name");
  c = client->Dial("tcp", "[::ffff:127.0.0.1]:" + std::to_string(echo.port()));
  ASSERT_TRUE(c.ok()) << c.error().message();

  EXPECT_EQ(server.targets(), (std::vector<std::string>{echo.addr(), "echo.internal:" + std::to_string(echo.port()),
                                                        echo.addr()}));
  // Without a user only "no authentication" is offered.
  EXPECT_EQ(server.greetings()[0], std::string("\x05\x01\x00", 3));
}

TEST(Socks5Test, UserPasswordAuthentication) {
  EchoServer echo;
  Socks5ServerOptions opts;
  opts.user = "bob";
  opts.password = "s3cret";
  Socks5Server server(opts);

  Result<std::unique_ptr<Conn>> c = ClientFor(server, "bob", "s3cret")->Dial("tcp", echo.addr());
  ASSERT_TRUE(c.ok()) << c.error().message();
  ExpectEcho(**c, "authenticated");
  EXPECT_EQ(server.greetings()[0], std::string("\x05\x02\x00\x02", 4));

  c = ClientFor(server, "bob", "wrong")->Dial("tcp", echo.addr());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "proxy: SOCKS5 proxy at " + server.addr() + " rejected username/password");
  EXPECT_EQ(server.logins(), (std::vector<std::string>{"bob:s3cret", "bob:wrong"}));

  // A 300-byte user name cannot be sent: only "no authentication" is offered,
  // which this proxy refuses.
  c = ClientFor(server, std::string(300, 'u'), "pw")->Dial("tcp", echo.addr());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "proxy: SOCKS5 proxy at " + server.addr() + " requires authentication");
  EXPECT_EQ(server.greetings().back(), std::string("\x05\x01\x00", 3));
}

TEST(Socks5Test, ProxyRepliesThatFailTheDial) {
  struct Case {
    Socks5ServerOptions opts;
    std::string want;  // after "proxy: "
  };
  auto with = [](auto set) {
    Socks5ServerOptions o;
    set(o);
    return o;
  };
  const std::vector<Case> cases = {
      {with([](auto& o) { o.reply_code = 5; }), "SOCKS5 proxy at %s failed to connect: connection refused"},
      {with([](auto& o) { o.reply_code = 1; }), "SOCKS5 proxy at %s failed to connect: general failure"},
      {with([](auto& o) { o.reply_code = 8; }), "SOCKS5 proxy at %s failed to connect: address type not supported"},
      {with([](auto& o) { o.reply_code = 9; }), "SOCKS5 proxy at %s failed to connect: unknown error"},
      {with([](auto& o) { o.greeting_reply = std::string("\x04\x00", 2); }),
       "SOCKS5 proxy at %s has unexpected version 4"},
      {with([](auto& o) { o.greeting_reply = std::string("\x05\xff", 2); }),
       "SOCKS5 proxy at %s requires authentication"},
      {with([](auto& o) { o.greeting_reply = std::string("\x05", 1); }),
       "failed to read greeting from SOCKS5 proxy at %s: unexpected EOF"},
      {with([](auto& o) { o.connect_reply = std::string("\x05\x00\x00\x07", 4); }),
       "got unknown address type 7 from SOCKS5 proxy at %s"},
      {with([](auto& o) { o.connect_reply = std::string("\x05\x00", 2); }),
       "failed to read connect reply from SOCKS5 proxy at %s: unexpected EOF"},
      {with([](auto& o) { o.connect_reply = std::string("\x05\x00\x00\x03", 4); }),
       "failed to read domain length from SOCKS5 proxy at %s: EOF"},
      {with([](auto& o) { o.connect_reply = std::string("\x05\x00\x00\x03\x05" "ab", 7); }),
       "failed to read address from SOCKS5 proxy at %s: unexpected EOF"},
      {with([](auto& o) { o.connect_reply = std::string("\x05\x00\x00\x01\x01\x02\x03\x04\x00", 9); }),
       "failed to read port from SOCKS5 proxy at %s: unexpected EOF"},
  };
  for (const Case& c : cases) {
    Socks5Server server(c.opts);
    Result<std::unique_ptr<Conn>> conn = ClientFor(server)->Dial("tcp", "10.0.0.1:80");
    ASSERT_FALSE(conn.ok());
    std::string want = "proxy: " + c.want;
    want.replace(want.find("%s"), 2, server.addr());
    EXPECT_EQ(conn.error().message(), want);
  }
}

TEST(Socks5Test, TargetsRefusedBeforeTheConnectRequest) {
  Socks5Server server;
  auto client = ClientFor(server);
  const std::pair<std::string, std::string> cases[] = {
      {"host:http", "proxy: failed to parse port number: http"},
      {"host:0", "proxy: port number out of range: 0"},
      {"host:65536", "proxy: port number out of range: 65536"},
      {"nohost", "address nohost: missing port in address"},
      {std::string(256, 'h') + ":80", "proxy: destination hostname too long: " + std::string(256, 'h')},
  };
  for (const auto& [target, want] : cases) {
    Result<std::unique_ptr<Conn>> c = client->Dial("tcp", target);
    ASSERT_FALSE(c.ok()) << target;
    EXPECT_EQ(c.error().message(), want);
  }
  // The long name got as far as the greeting, no further.
  EXPECT_EQ(server.greetings().size(), 1u);
  EXPECT_TRUE(server.targets().empty());

  EXPECT_EQ(client->Dial("udp", "h:1").error().message(),
            "proxy: no support for SOCKS5 proxy connections of type udp");
}

TEST(Socks5Test, UnreachableProxyErrorPassesThrough) {
  std::string addr;
  {
    Socks5Server gone;
    addr = gone.addr();
  }
  socks5 client(addr, "", "", Direct());
  Result<std::unique_ptr<Conn>> c = client.Dial("tcp", "10.0.0.1:80");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

}  // namespace
}  // namespace tq::xnet::proxy
