#include "xnet/proxy/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"

namespace tq::xnet::proxy {
namespace {

// Stands in for the real dialers when only the choice between them matters.
class Recorder final : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialContext(const Context*, std::string_view, std::string_view address) override {
    dialed.emplace_back(address);
    return Error::New("recorded");
  }
  std::vector<std::string> dialed;
};

Result<std::shared_ptr<Dialer>> FromText(const std::string& text) {
  Result<Url> u = ParseURL(text);
  if (!u.ok()) return u.error();
  return FromURL(*u, Direct());
}

TEST(FromURLTest, SchemesPortsAndCredentials) {
  struct Case {
    std::string url;
    std::string addr, user, error;
  };
  const Case cases[] = {
      {"socks5://proxy:1081", "proxy:1081", "", ""},
      {"socks5://bob:pw@proxy", "proxy:1080", "bob", ""},
      {"socks://[::1]", "[::1]:1080", "", ""},
      {"socks5://@proxy:9", "proxy:9", "", ""},
      {"socks5://proxy:0", "", "", "proxy: invalid port in proxy:0"},
      {"socks5://proxy:70000", "", "", "proxy: invalid port in proxy:70000"},
      {"socks5://proxy:", "", "", "proxy: invalid Host proxy:"},
      {"socks5:///path", "", "", "proxy: invalid URL"},
      {"//proxy:1080", "", "", "proxy: invalid URL"},
      {"http://proxy:3128", "", "", "proxy: unknown scheme: http"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<Dialer>> d = FromText(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(d.ok()) << c.url;
      EXPECT_EQ(d.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(d.ok()) << c.url << ": " << d.error().message();
    auto* s = dynamic_cast<socks5*>(d->get());
    ASSERT_NE(s, nullptr) << c.url;
    EXPECT_EQ(s->addr(), c.addr);
    EXPECT_EQ(s->user(), c.user);
  }
}

TEST(FromURLTest, RegisteredSchemes) {
  auto recorder = std::make_shared<Recorder>();
  RegisterDialerType("tunnel", [recorder](const Url&, std::shared_ptr<Dialer>) {
    return Result<std::shared_ptr<Dialer>>(std::shared_ptr<Dialer>(recorder));
  });
  Result<std::shared_ptr<Dialer>> d = FromText("tunnel://x:1");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->get(), recorder.get());
}

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* v : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
  }
};

TEST_F(EnvTest, VariablesInOrderAndSchemeLessValues) {
  EXPECT_EQ(FromEnvironment(), Direct());

  ::setenv("ALL_PROXY", "allproxy:1081", 1);
  std::shared_ptr<Dialer> d = FromEnvironment();
  auto* s = dynamic_cast<socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "allproxy:1081");

  ::setenv("SOCKS_SERVER", "socks5://first:1082", 1);
  d = FromEnvironment();
  s = dynamic_cast<socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "first:1082");

  // An unusable setting is skipped for the next one.
  ::setenv("SOCKS_SERVER", "http://web-proxy:3128", 1);
  d = FromEnvironment();
  s = dynamic_cast<socks5*>(d.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->addr(), "allproxy:1081");

  ::unsetenv("SOCKS_SERVER");
  ::unsetenv("ALL_PROXY");
  ::setenv("all_proxy", "socks5://x:0", 1);
  EXPECT_EQ(FromEnvironment(), Direct());
}

TEST_F(EnvTest, NoProxyWrapsTheProxyInPerHost) {
  ::setenv("ALL_PROXY", "proxy:1080", 1);
  ::setenv("no_proxy", "*.z", 1);
  std::shared_ptr<Dialer> d = FromEnvironment();
  auto* per_host = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per_host, nullptr);
  EXPECT_EQ(&per_host->DialerForHost("a.z"), Direct().get());
  EXPECT_EQ(&per_host->DialerForHost("z"), Direct().get());
  EXPECT_NE(&per_host->DialerForHost("az"), Direct().get());

  // NO_PROXY wins over no_proxy; ".z" is a host name, not a zone.
  ::setenv("NO_PROXY", ".z", 1);
  d = FromEnvironment();
  per_host = dynamic_cast<PerHost*>(d.get());
  ASSERT_NE(per_host, nullptr);
  EXPECT_EQ(&per_host->DialerForHost(".z"), Direct().get());
  EXPECT_NE(&per_host->DialerForHost("a.z"), Direct().get());
  EXPECT_NE(&per_host->DialerForHost("z"), Direct().get());
}

TEST(PerHostTest, BypassRules) {
  auto proxied = std::make_shared<Recorder>();
  auto direct = std::make_shared<Recorder>();
  PerHost p(proxied, direct);
  p.AddFromString(" 10.0.0.0/8, 192.168.1.5 ,, *.corp.example., build.local., .dot, not/a/net, fd00::/8 ,Upper");
  p.AddZone("zone.test.");
  p.AddHost("exact.test");
  const std::pair<std::string, bool> cases[] = {
      {"10.1.2.3", true},          {"192.168.1.5", true},       {"192.168.1.6", false},
      {"fd12::1", true},           {"::1", false},              {"corp.example", true},
      {"a.b.corp.example", true},  {"xcorp.example", false},    {"build.local", true},
      {"x.build.local", false},    {".dot", true},              {"a.dot", false},
      {"Upper", true},             {"upper", false},            {"zone.test", true},
      {"www.zone.test", true},     {"exact.test", true},        {"a.exact.test", false},
      {"elsewhere.example", false},
  };
  for (const auto& [host, bypassed] : cases) {
    EXPECT_EQ(&p.DialerForHost(host), bypassed ? static_cast<Dialer*>(direct.get()) : proxied.get()) << host;
  }
  EXPECT_FALSE(p.Dial("tcp", "10.1.2.3:80").ok());
  EXPECT_FALSE(p.Dial("tcp", "[fd00::1]:443").ok());
  EXPECT_FALSE(p.Dial("tcp", "api.example:443").ok());
  EXPECT_EQ(direct->dialed, (std::vector<std::string>{"10.1.2.3:80", "[fd00::1]:443"}));
  EXPECT_EQ(proxied->dialed, (std::vector<std::string>{"api.example:443"}));
  // A target without a port is refused before any dialer is asked.
  Result<std::unique_ptr<Conn>> bad = p.Dial("tcp", "nohost");
  EXPECT_EQ(bad.error().message(), "address nohost: missing port in address");
}

}  // namespace
}  // namespace tq::xnet::proxy
