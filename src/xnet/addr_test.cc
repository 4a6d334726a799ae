/*
 * Checks the address helpers mostly through tables of input and expected result, where an empty
 * expected text means the input must be refused. The table loops print the input on failure, which
 * identifies the broken row. Only the GetOrResolveBindStr test depends on the platform resolver;
 * the others work on text alone. IPNet's membership rules and the namespace no-op are covered at
 * the end.
 */
#include "xnet/addr.h"

#include <gtest/gtest.h>

namespace tq::xnet {
namespace {

TEST(AddrTest, GetIPAcceptsBracketsAndMapsIPv4) {
  // GetIP knows no ports, so "fe80::1:5432" is one address whose last group is 5432. Of two
  // equally long runs of zeros, the first is shortened to "::".
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]", "::1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"[::ffff:10.1.2.3]", "10.1.2.3"},
      {"fe80::1:5432", "fe80::1:5432"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1", ""},
      {"", ""},
      {"[::1", ""},
      {"[]", ""},
      {"localhost", ""},
      {"010.0.0.1", ""},
      {"256.0.0.1", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"1::2::3", ""},
      {"fe80::1%eth0", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetIPStr(in), want) << in;
  // The text form cannot show how an address is stored; the sizes prove that a mapped IPv4 address
  // shrinks to 4 bytes.
  EXPECT_EQ(GetIP("10.0.0.1")->bytes().size(), 4u);
  EXPECT_EQ(GetIP("::ffff:10.0.0.1")->bytes().size(), 4u);
  EXPECT_EQ(GetIP("::1")->bytes().size(), 16u);
}

TEST(AddrTest, GetBindStrCanonicalForms) {
  // Here the last group of "fe80::1:5432" is the port, unlike in the GetIP table. 65535 and 65536
  // sit on either side of the port limit.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:3306", "127.0.0.1:3306"},
      {"localhost:3306", ""},
      {"fe80::1:5432", "[fe80::1]:5432"},
      {"0:3306", "[::]:3306"},
      {"[::1]:80", "[::1]:80"},
      {"[::ffff:1.2.3.4]:80", "1.2.3.4:80"},
      {"10.0.0.1:65535", "10.0.0.1:65535"},
      {"10.0.0.1:65536", ""},
      {"10.0.0.1:", ""},
      {"1:80", ""},
      {":8", ""},
      {"[::1]80", ""},
      {"[::1]:x", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetBindStr(in), want) << in;
}

TEST(AddrTest, SplitHostAndPort) {
  // For rows with ok false, host and port are placeholders that are not compared.
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"[::1]:80", true, "::1", 80},  // brackets dropped
      {"db.local:3306", true, "db.local", 3306},
      {"::1:0", true, "::1", 0},
      {"a@b:80", false, "", 0},
      {"a b:80", false, "", 0},
      {"a,b:80", false, "", 0},
      {"a!:80", false, "", 0},
      {"host:", false, "", 0},
      {":80", false, "", 0},
      {"[]:80", false, "", 0},
      {"[a]b]:80", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:-1", false, "", 0},
      {"host", false, "", 0},
  };
  for (const Case& c : cases) {
    std::optional<HostPort> hp = SplitHostAndPort(c.in);
    // ASSERT ends the whole test at the first row with the wrong outcome, so later rows go
    // unchecked until it passes.
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    if (hp) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
}

TEST(AddrTest, GetOrResolveBindStr) {
  EXPECT_EQ(GetOrResolveBindStr("10.0.0.1:80"), std::vector<std::string>{"10.0.0.1:80"});
  const std::vector<std::string> local = GetOrResolveBindStr("localhost:8080");
  ASSERT_FALSE(local.empty());
  // The resolver may give localhost in either family or both, so each result is matched against
  // both spellings.
  for (const std::string& a : local) EXPECT_TRUE(a == "127.0.0.1:8080" || a == "[::1]:8080") << a;
  // The .invalid domain is reserved and never resolves on the public DNS.
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:80").empty());
  // The '@' is refused by SplitHostAndPort, before any lookup.
  EXPECT_TRUE(GetOrResolveBindStr("a@b:80").empty());
}

TEST(AddrTest, NetworksContainTheirAddresses) {
  std::optional<IPNet> ten = IPNet::ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(ten);
  EXPECT_TRUE(ten->Contains(*IP::Parse("10.1.2.3")));
  // A mapped address counts as IPv4, so it matches an IPv4 network.
  EXPECT_TRUE(ten->Contains(*IP::Parse("::ffff:10.9.9.9")));
  EXPECT_FALSE(ten->Contains(*IP::Parse("11.0.0.1")));
  std::optional<IPNet> v6 = IPNet::ParseCIDR("fd00::/8");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*IP::Parse("fd12::1")));
  // An IPv4 address is not inside an IPv6 network, whatever its bytes.
  EXPECT_FALSE(v6->Contains(*IP::Parse("10.1.2.3")));
  EXPECT_TRUE(IPNet::ParseCIDR("0.0.0.0/0")->Contains(*IP::Parse("8.8.8.8")));
  // The prefix may not exceed 32 for IPv4 or 128 for IPv6, and must be present and numeric; the
  // address needs all four parts.
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0", "10.0.0/8", "10.0.0.0/x", "fd00::/129"}) {
    EXPECT_FALSE(IPNet::ParseCIDR(bad)) << bad;
  }
}

TEST(AddrTest, NetNamespaceSwitchIsANoOp) {
  std::function<void()> restore = SetDefaultNetNamespace("other");
  // Calling an empty std::function throws, so the target is checked before restore runs.
  ASSERT_TRUE(restore);
  restore();
}

}  // namespace
}  // namespace tq::xnet
