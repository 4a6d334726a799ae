/*
 * Checks key splitting, parsing, lookup ranking and summaries through the functions of
 * credentials.h. The parsing tests feed inline JSON texts and then query the resulting container
 * or its error; the file test alone goes through the disk. The error tables compare whole
 * messages, so a change of wording in the parser has to be made here too. ASSERT ends a test
 * before a failed result would be dereferenced.
 */
#include "agents/metricagent/credentials.h"

#include <gtest/gtest.h>

#include "config/config_testing.h"

namespace tq::metricagent {
namespace {

TEST(GetHostPortFromBindingTest, SplitsAtTheLastColonAndTrims) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  };
  // A null err marks a case that must succeed; only then are host and port compared.
  const Case cases[] = {
      {"10.0.0.5:3306", "10.0.0.5", "3306", nullptr},
      {" db1 : 3306 ", "db1", "3306", nullptr},
      {"*:*", "*", "*", nullptr},
      {"[fe80::1]:3306", "[fe80::1]", "3306", nullptr},
      {"a:1,b:2", nullptr, nullptr, "unexpected ','"},
      {"db1", nullptr, nullptr, "expected ':'"},
      {":3306", nullptr, nullptr, "expected ':'"},
      {"db1:", nullptr, nullptr, "expected ':'"},
      {" :3306", nullptr, nullptr, "extra spaces"},
      {"db1: ", nullptr, nullptr, "extra spaces"},
  };
  for (const Case& c : cases) {
    std::string host, port;
    Error err = GetHostPortFromBinding(c.in, &host, &port);
    if (c.err) {
      EXPECT_EQ(err.message(), c.err) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err.message();
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(ParseCredentialsTest, FlatObjectIsTheCatchAll) {
  auto c = ParseCredentials("  \n{\"user\": \"mon\", \"pass\": \"pw1\", \"host\": \"db1\", \"port\": \"3306\"}\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Len(), 1u);
  const Credentials want = {{"user", "mon"}, {"pass", "pw1"}, {"host", "db1"}, {"port", "3306"}};
  // The "host" member db1 is plain data and does not narrow the match: an empty address and
  // other:1 both land on "*:*".
  EXPECT_EQ((*c)->GetCredsForHostPort({"", ""}), want);
  EXPECT_EQ((*c)->GetCredsForHostPort({"other", "1"}), want);
  EXPECT_EQ((*c)->String(), "{*:* (host,pass,port,user)}");
}

TEST(ParseCredentialsTest, KeyedObjectAndRanking) {
  auto c = ParseCredentials(R"({
      "db1:3306": {"user": "exact"},
      "db1:*":    {"user": "anyport"},
      "*:3306":   {"user": "anyhost"},
      "*:*":      {"user": "catchall"}})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ((*c)->Len(), 4u);
  // The lookup returns a copy, so got["user"] cannot add a key to the container.
  const auto user = [&](const char* h, const char* p) {
    Credentials got = (*c)->GetCredsForHostPort({h, p});
    return got.empty() ? std::string("<none>") : got["user"];
  };
  EXPECT_EQ(user("db1", "3306"), "exact");
  // The host is equal and the port matches through "*", rank 1, ahead of "*:*" at rank 2; "*:3306"
  // fails on the port.
  EXPECT_EQ(user("db1", "3307"), "anyport");
  // Both db1 entries drop out on the host, which leaves "*:3306" at rank 1 against "*:*" at rank
  // 2.
  EXPECT_EQ(user("db2", "3306"), "anyhost");  // ties between rank-1 entries fall to (host, port) order
  EXPECT_EQ(user("db2", "1"), "catchall");
  EXPECT_EQ(user("", ""), "catchall");

  auto only_specific = ParseCredentials(R"({"db1:3306": {"user": "exact"}})");
  ASSERT_TRUE(only_specific.ok());
  EXPECT_TRUE((*only_specific)->GetCredsForHostPort({"", ""}).empty());
  // A "*" on the asking side matches too: both fields differ from db1:3306, giving rank 2, still
  // below the starting 3. The empty address above holds no "*" and finds nothing.
  EXPECT_EQ((*only_specific)->GetCredsForHostPort({"*", "*"})["user"], "exact");
}

TEST(ParseCredentialsTest, ErrorsNeverQuoteValues) {
  struct Case {
    const char* content;
    const char* want;
  };
  // Byte offsets count from 1: the unclosed object is 18 bytes long and fails at its end, 19,
  // while the bare word starts at byte 10.
  const Case cases[] = {
      {"[{\"pass\": \"hunter2\"}]", "invalid json (does not start with '{')"},
      {"user=mon pass=hunter2", "invalid json (does not start with '{')"},
      {"{\"pass\": \"hunter2\"", "invalid json: syntax error at byte 19"},
      {"{\"pass\": hunter2}", "invalid json: syntax error at byte 10"},
      {"{\"port\": 1e400}", "invalid json: error 406"},
      {"{\"pass\": 7}", "json: cannot use number value of \"pass\" as a text"},
      {"{\"a:1\": {\"pass\": \"hunter2\"}, \"user\": \"x\"}",
       "json: cannot use string value of \"user\" as credentials"},
      {"{\"a:1\": {\"pass\": [\"hunter2\"]}}", "json: cannot use array value of \"pass\" in \"a:1\" as a text"},
      {"{\"a:1,b:2\": {\"pass\": \"hunter2\"}}", "invalid host:port \"a:1,b:2\" (unexpected ',')"},
      {"{\"db1\": {\"pass\": \"hunter2\"}}", "invalid host:port \"db1\" (expected ':')"},
      {"{\" :1\": {\"pass\": \"hunter2\"}}", "invalid host:port \" :1\" (extra spaces)"},
  };
  for (const Case& c : cases) {
    auto got = ParseCredentials(c.content);
    ASSERT_FALSE(got.ok()) << c.content;
    EXPECT_EQ(got.error().message(), c.want) << c.content;
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
  }
}

TEST(ParseCredentialsTest, EmptyMeansNoCredentials) {
  // These take different ways to an empty container: no text, text that trims to nothing, and an
  // object that is parsed but has no members.
  for (const char* content : {"", "  \n\t", "{}"}) {
    auto got = ParseCredentials(content);
    ASSERT_TRUE(got.ok()) << content;
    EXPECT_EQ((*got)->Len(), 0u);
  }
}

TEST(ReadCredentialsFileTest, ReadsTheFileOrReportsWhyNot) {
  config::testing::ScratchDir dir;
  dir.Write("creds.json", R"({"*:*": {"user": "u"}})");
  auto got = ReadCredentialsFile(dir.Path("creds.json"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->GetCredsForHostPort({"x", "1"})["user"], "u");
  auto missing = ReadCredentialsFile(dir.Path("missing.json"));
  ASSERT_FALSE(missing.ok());
  // The read error is passed on with the file name in it, so the message tells which file failed.
  EXPECT_NE(missing.error().message().find("missing.json"), std::string::npos);
}

TEST(CredsSummaryTest, KeysInOrderWithEmptyOnesStarred) {
  // The pairs are given out of order; std::map sorts them by key, and only user, whose value is
  // empty, gets the star.
  EXPECT_EQ(CredsSummary({{"user", ""}, {"pass", "x"}, {"host", "h"}, {"port", "1"}, {"db", "d"}}),
            "(db,host,pass,port,user*)");
  EXPECT_EQ(CredsSummary({}), "()");
}

}  // namespace
}  // namespace tq::metricagent
