#include "xnet/url.h"

#include <gtest/gtest.h>

namespace tq::xnet {
namespace {

TEST(UrlTest, ParsesTheFormsTheAgentWrites) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host, hostname, port, path, query, request_uri;
    bool has_user = false, has_password = false;
  };
  const Case cases[] = {
      {"https://api.example.com/v2/events?x=1&y=a+b", "https", "", "", "api.example.com", "api.example.com", "",
       "/v2/events", "x=1&y=a+b", "/v2/events?x=1&y=a+b"},
      {"socks5://bob:s%40cret@proxy:1080", "socks5", "bob", "s@cret", "proxy:1080", "proxy", "1080", "", "", "/", true,
       true},
      {"SOCKS://user@[::1]:9050/", "socks", "user", "", "[::1]:9050", "::1", "9050", "/", "", "/", true, false},
      {"http://h:/a%20b", "http", "", "", "h:", "h", "", "/a b", "", "/a%20b"},
      {"/v2/hosts/1", "", "", "", "", "", "", "/v2/hosts/1", "", "/v2/hosts/1"},
  };
  for (const Case& c : cases) {
    Result<Url> u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->user.has_value(), c.has_user) << c.in;
    EXPECT_EQ(u->user.value_or(""), c.user) << c.in;
    EXPECT_EQ(u->password.has_value(), c.has_password) << c.in;
    EXPECT_EQ(u->password.value_or(""), c.password) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(u->Port(), c.port) << c.in;
    EXPECT_EQ(u->path, c.path) << c.in;
    EXPECT_EQ(u->raw_query, c.query) << c.in;
    EXPECT_EQ(u->RequestURI(), c.request_uri) << c.in;
  }
  // Without "//" the rest is opaque: host:port is not an authority.
  Result<Url> opaque = ParseURL("proxy.local:1080");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->scheme, "proxy.local");
  EXPECT_EQ(opaque->host, "");
}

TEST(UrlTest, ErrorsQuoteTheText) {
  const std::pair<std::string, std::string> cases[] = {
      {"::bad", "parse \"::bad\": missing protocol scheme"},
      {"http://h:80x/", "parse \"http://h:80x/\": invalid port \":80x\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"a:b/c:d", ""},  // a scheme "a" with opaque text: fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
  };
  for (const auto& [in, want] : cases) {
    Result<Url> u = ParseURL(in);
    if (want.empty()) {
      EXPECT_TRUE(u.ok()) << in;
    } else {
      ASSERT_FALSE(u.ok()) << in;
      EXPECT_EQ(u.error().message(), want);
    }
  }
}

TEST(UrlTest, QueryStrings) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"type", "mysql db"}}), "type=mysql+db");
  EXPECT_EQ(EncodeQuery({{"z", "1"}, {"a b", "x&y=z/é~"}}), "a+b=x%26y%3Dz%2F%C3%A9~&z=1");
  EXPECT_EQ(QueryEscape("-_.~AZaz09"), "-_.~AZaz09");
}

TEST(UrlTest, StringWritesBackEscapedCredentials) {
  Result<Url> u = ParseURL("socks5://bob:p%3Aw@proxy:1080");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "socks5://bob:p%3Aw@proxy:1080");
}

TEST(UrlTest, RedactPasswordKeepsEverythingElse) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://mon:s3cr%21t@10.0.0.5:15001", "http://mon:....@10.0.0.5:15001"},
      {"mon:pw@h:1", "mon:....@h:1"},
      {"https://a:b:c@d@h:1/x@y?q=@", "https://a:....@h:1/x@y?q=@"},
      {"http://mon@h:1", "http://mon@h:1"},
      {"http://h:1/p?u=a:b@c", "http://h:1/p?u=a:b@c"},
      {"10.0.0.5:15001", "10.0.0.5:15001"},
      {"http://:@h", "http://:....@h"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactPassword(in), want) << in;
}

}  // namespace
}  // namespace tq::xnet
