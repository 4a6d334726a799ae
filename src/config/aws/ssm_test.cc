/*
 * Runs SsmClient against a fake server that keeps the requests it gets and counts bad signatures.
 * The tests cover paging, temporary credentials with a right and a wrong secret, and the error
 * text for each kind of bad answer. Server and client are given their credentials separately, so a
 * mismatch can be set up on purpose.
 */
#include "config/aws/ssm.h"

#include <gtest/gtest.h>

#include "config/aws/fake_ssm_server.h"
#include "xnet/http.h"

namespace tq::config::aws {
namespace {

const Credentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

// The region is the one each fake server here is built with, as it is part of what gets signed.
ClientConfig ConfigFor(const std::string& endpoint, Credentials creds = kCreds) {
  return ClientConfig{std::move(creds), "eu-west-1", endpoint, "default"};
}

TEST(SsmClient, SignedPagedCall) {
  testing::FakeSsmServer server(kCreds, "eu-west-1");
  // Three parameters lie directly under /app/, so a page size of 2 gives one page of two and one
  // of one. The call is not recursive, which leaves out /app/deeper/d, and /other/x lies outside
  // the path.
  server.SetPageSize(2);
  server.Put("/app/a", "1");
  server.Put("/app/b", "2");
  server.Put("/app/c", std::nullopt);
  server.Put("/app/deeper/d", "4");
  server.Put("/other/x", "5");

  SsmClient client(ConfigFor(server.Endpoint()));
  Result<ParametersPage> p1 = client.GetParametersByPath("/app/", false, true, "");
  ASSERT_TRUE(p1.ok()) << p1.error().message();
  ASSERT_EQ(p1->Parameters.size(), 2u);
  EXPECT_EQ(p1->Parameters[0].Name, "/app/a");
  EXPECT_EQ(p1->Parameters[0].Value, "1");
  EXPECT_EQ(p1->NextToken, "page2");

  // The path and both flags are repeated with the token; the client itself remembers nothing
  // between pages.
  Result<ParametersPage> p2 = client.GetParametersByPath("/app/", false, true, p1->NextToken);
  ASSERT_TRUE(p2.ok()) << p2.error().message();
  ASSERT_EQ(p2->Parameters.size(), 1u);
  EXPECT_EQ(p2->Parameters[0].Name, "/app/c");
  // A parameter stored without a value must arrive as unset and not as an empty text.
  EXPECT_FALSE(p2->Parameters[0].Value.has_value());
  EXPECT_EQ(p2->NextToken, "");

  const auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/app/");
  EXPECT_FALSE(reqs[0].recursive);
  EXPECT_TRUE(reqs[0].with_decryption);
  EXPECT_EQ(reqs[0].next_token, "");
  EXPECT_EQ(reqs[1].next_token, "page2");
  EXPECT_NE(reqs[0].authorization.find("Credential=AKIDEXAMPLE/"), std::string::npos);
  EXPECT_NE(reqs[0].authorization.find("/eu-west-1/ssm/aws4_request"), std::string::npos);
  // The names are sorted and contain no x-amz-security-token, because these credentials have no
  // session token.
  EXPECT_NE(reqs[0].authorization.find("SignedHeaders=content-type;host;x-amz-date;x-amz-target"), std::string::npos);
  EXPECT_EQ(server.BadSignatures(), 0);
}

TEST(SsmClient, TemporaryCredentialsAndWrongKeys) {
  const Credentials temp{"ASIAEXAMPLE", "secret/with+chars", "session-token-value"};
  testing::FakeSsmServer server(temp, "eu-west-1");
  server.Put("/app/a", "1");

  SsmClient good(ConfigFor(server.Endpoint(), temp));
  Result<ParametersPage> p = good.GetParametersByPath("/app/", false, true, "");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(server.Requests().back().security_token, "session-token-value");
  EXPECT_NE(server.Requests().back().authorization.find("x-amz-security-token"), std::string::npos);

  // The service refuses a request signed with another secret; the error
  // names the call, the service's error type and message, never the secret.
  SsmClient bad(ConfigFor(server.Endpoint(), Credentials{"ASIAEXAMPLE", "wrong-secret", "session-token-value"}));
  // Key id and token are those of the good client, so only the secret can be the reason for the
  // refusal.
  p = bad.GetParametersByPath("/app/", false, true, "");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(),
            "GetParametersByPath \"/app/\": InvalidSignatureException: The request signature we calculated does "
            "not match (400 Bad Request)");
  EXPECT_EQ(p.error().message().find("wrong-secret"), std::string::npos);
  // Exactly one: the good client's call before it was accepted.
  EXPECT_EQ(server.BadSignatures(), 1);
}

TEST(SsmClient, Failures) {
  testing::FakeSsmServer server(kCreds, "eu-west-1");
  SsmClient client(ConfigFor(server.Endpoint()));
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {400, R"({"__type":"com.amazonaws.ssm#AccessDeniedException","Message":"not allowed"})",
       "GetParametersByPath \"/a/\": AccessDeniedException: not allowed (400 Bad Request)"},
      {500, "<html>oops</html>", "GetParametersByPath \"/a/\": 500 Internal Server Error: <html>oops</html>"},
      {200, "", "unexpected EOF"},
      {200, "not json", "GetParametersByPath \"/a/\": the answer is not a JSON object: not json"},
      {200, R"({"Parameters":{}})", "GetParametersByPath \"/a/\": Parameters is not a list"},
  };
  for (const Case& c : cases) {
    // Sets the answer for the next call, so it has to be repeated in each round.
    server.FailNext(c.status, c.body);
    Result<ParametersPage> p = client.GetParametersByPath("/a/", false, true, "");
    ASSERT_FALSE(p.ok()) << c.body;
    EXPECT_EQ(p.error().message(), c.want);
  }
  server.FailNext(200, "");
  // The table compares texts only; this checks the error code a caller can test for.
  EXPECT_TRUE(client.GetParametersByPath("/a/", false, true, "").error().Is(ErrorCode::kUnexpectedEOF));
  // An answer far larger than any page is refused, not held.
  server.FailNext(200, std::string(2 << 20, ' '));
  // The body is 2097152 bytes, twice the limit. Only the end of the message is compared.
  EXPECT_TRUE(client.GetParametersByPath("/a/", false, true, "")
                  .error()
                  .message()
                  .ends_with("response body larger than the limit of 1048576 bytes"));

  // Nothing listening: the transport's error comes back as it is.
  SsmClient nowhere(ConfigFor("http://127.0.0.1:1"));
  Result<ParametersPage> p = nowhere.GetParametersByPath("/a/", false, true, "");
  ASSERT_FALSE(p.ok());
  // The endpoint has no path, so the URL in the message ends in the slash the client adds.
  EXPECT_NE(p.error().message().find("Post \"http://127.0.0.1:1/\""), std::string::npos) << p.error().message();
}

}  // namespace
}  // namespace tq::config::aws
