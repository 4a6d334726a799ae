/*
 * Checks SignV4 and its helpers against known answers and against small changes of the input. A
 * table of request vectors drives the first test, which compares the signature, the Authorization
 * value, the intermediate texts where the table has them, and the headers to add. The second test
 * starts from one base request and changes a single input at a time, and the third covers hashing,
 * escaping and date text and searches the output for the secret. The signing time is passed in as
 * a constant, so no result depends on the machine's clock.
 */
#include "config/aws/sigv4.h"

#include <gtest/gtest.h>

namespace tq::config::aws {
namespace {

// The provider's published signing examples: the version-4 test suite
// (credentials AKIDEXAMPLE, region us-east-1, service "service", 2015-08-30
// 12:36:00 UTC, host example.amazonaws.com) and the IAM ListUsers example of
// the signing documentation. Inputs and expected values as published.
constexpr char kSecret[] = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// The SHA-256 of zero bytes. It is also the last line of the canonical requests below that have no
// payload, because a request without a body still signs a body hash.
constexpr char kEmptyHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Its day goes into the credential scope and the full text into X-Amz-Date, so every signature in
// the table holds for this second only.
const Time kSuiteTime = FromUnix(1440938160);  // 20150830T123600Z

// One request with its expected results. The defaults describe a plain GET of "/", so an entry
// names only what differs from that. Designated initializers must follow the order of declaration,
// so moving a field here breaks the entries that use it.
struct Vector {
  const char* name;
  const char* service = "service";
  std::string method = "GET";
  std::string path = "/";
  // Raw pairs, not escaped and in any order: one vector passes Param2 before Param1 and another a
  // key of UTF-8 bytes, which leaves sorting and escaping to the signer.
  std::vector<std::pair<std::string, std::string>> query = {};
  Headers headers = {};  // besides Host
  std::string host = "example.amazonaws.com";
  std::string token = {};
  std::string payload = {};
  // Lower-case names in sorted order. x-amz-date is part of the default because the signer adds
  // it; an entry with extra headers or a token has to give the whole list again.
  const char* signed_headers = "host;x-amz-date";
  // Each entry must set this, since the test appends it to a string and a null pointer there is
  // undefined behaviour.
  const char* signature = nullptr;
  const char* canonical_request = nullptr;  // when published
  const char* canonical_hash = nullptr;     // last line of the string to sign, when published
};

// The table is built on the first call and shared after that, so the reference stays valid for the
// whole run.
const std::vector<Vector>& Vectors() {
  // The characters that URI escaping leaves alone. Used as a query key, a query value and a path,
  // they show that none of them gets a percent sign. The string has to come before the table,
  // whose entries read it while they are built.
  static const std::string kUnreserved = "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  static const std::vector<Vector> v = {
      {.name = "get-vanilla",
       .signature = "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31",
       .canonical_request = "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
                            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       .canonical_hash = "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63"},
      {.name = "post-vanilla",
       .method = "POST",
       .signature = "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b",
       .canonical_request = "POST\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
                            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       .canonical_hash = "553f88c9e4d10fc9e109e2aeb65f030801b70c2f6468faca261d401ae622fc87"},
      {.name = "get-vanilla-query-order-key-case",
       .query = {{"Param2", "value2"}, {"Param1", "value1"}},
       .signature = "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {.name = "get-vanilla-empty-query-key",
       .query = {{"Param1", "value1"}},
       .signature = "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"},
      {.name = "get-vanilla-query-unreserved",
       .query = {{kUnreserved, kUnreserved}},
       .signature = "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"},
      {.name = "get-vanilla-utf8-query",
       .query = {{"\xe1\x88\xb4", "bar"}},
       .signature = "2cdec8eed098649ff3a119c94853b13c643bcf08f8b0a1d91e12c9027818dd04"},
      {.name = "get-unreserved",
       .path = "/" + kUnreserved,
       .signature = "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"},
      {.name = "get-utf8",
       .path = "/\xe1\x88\xb4",
       .signature = "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
      {.name = "get-header-value-trim",
       .headers = {{"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}},
       .signed_headers = "host;my-header1;my-header2;x-amz-date",
       .signature = "acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {.name = "get-header-key-duplicate",
       .headers = {{"My-Header1", "value2"}, {"My-Header1", "value2"}, {"My-Header1", "value1"}},
       .signed_headers = "host;my-header1;x-amz-date",
       .signature = "c9d5ea9f3f72853aea855b47ea873832890dbdd183b4468f858259531a5138ea"},
      {.name = "post-header-key-sort",
       .method = "POST",
       .headers = {{"My-Header1", "value1"}},
       .signed_headers = "host;my-header1;x-amz-date",
       .signature = "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
      {.name = "post-vanilla-query",
       .method = "POST",
       .query = {{"Param1", "value1"}},
       .signature = "28038455d6de14eafc1f9222cf5aa6f1a96197d7deb8263271d420d138af7f11"},
      {.name = "post-x-www-form-urlencoded",
       .method = "POST",
       .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
       .payload = "Param1=value1",
       .signed_headers = "content-type;host;x-amz-date",
       .signature = "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a",
       .canonical_request = "POST\n/\n\ncontent-type:application/x-www-form-urlencoded\nhost:example.amazonaws.com\n"
                            "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
                            "9095672bbd1f56dfc5b65f3e153adc8731a4a654192329106275f4c7b24d0b6e",
       .canonical_hash = "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281"},
      {.name = "get-vanilla-with-session-token",
       .token = "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267",
       .signed_headers = "host;x-amz-date;x-amz-security-token",
       .signature = "07ec1639c89043aa0e3e2de82b96708f198cceab042d4a97044c66dd9f74e7f8"},
      {.name = "iam-list-users",
       .service = "iam",
       .query = {{"Action", "ListUsers"}, {"Version", "2010-05-08"}},
       .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
       .host = "iam.amazonaws.com",
       .signed_headers = "content-type;host;x-amz-date",
       .signature = "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7",
       .canonical_request = "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
                            "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
                            "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
                            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       .canonical_hash = "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59"},
  };
  return v;
}

// Runs each vector through the same steps. The checks are EXPECT rather than ASSERT, so one wrong
// vector does not hide the results of those after it.
TEST(SignV4, PublishedExamples) {
  for (const Vector& c : Vectors()) {
    // Puts the vector's name into each failure message of this round; without it a mismatch would
    // show only two hashes.
    SCOPED_TRACE(c.name);
    SignRequest req;
    req.method = c.method;
    req.path = c.path;
    req.query = c.query;
    // Host is signed like any other header, so it has to be in the list. The vector's own headers
    // follow as given, repeats included: one vector sends My-Header1 three times.
    req.headers = {{"Host", c.host}};
    req.headers.insert(req.headers.end(), c.headers.begin(), c.headers.end());
    req.payload = c.payload;
    const Credentials creds{"AKIDEXAMPLE", kSecret, c.token};
    const SignedRequest s = SignV4(req, creds, "us-east-1", c.service, kSuiteTime);

    // For the IAM vector this gives "20150830/us-east-1/iam/aws4_request". The same text must
    // appear in the Authorization value and in the string to sign.
    const std::string scope = std::string("20150830/us-east-1/") + c.service + "/aws4_request";
    // A mistake in any step changes the signature, so this check alone cannot tell where it
    // happened. The canonical request and the string to sign, compared below, narrow it down to a
    // step.
    EXPECT_EQ(s.signature, c.signature);
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + scope +
                                   ", SignedHeaders=" + c.signed_headers + ", Signature=" + c.signature);
    if (c.canonical_request != nullptr) {
      EXPECT_EQ(s.canonical_request, c.canonical_request);
    }
    if (c.canonical_hash != nullptr) {
      // Four lines: the algorithm, the time, the scope and the hash of the canonical request. Only
      // the last one depends on the request's content.
      EXPECT_EQ(s.string_to_sign, "AWS4-HMAC-SHA256\n20150830T123600Z\n" + scope + "\n" + c.canonical_hash);
    }

    // The headers to send: the date, the token for temporary credentials, the signature.
    Headers want = {{"X-Amz-Date", "20150830T123600Z"}};
    // The token sits between the date and the signature. The lists are compared in order, so a
    // signer that added the same headers in another sequence would fail here.
    if (!c.token.empty()) want.emplace_back("X-Amz-Security-Token", c.token);
    want.emplace_back("Authorization", s.authorization);
    EXPECT_EQ(s.add_headers, want);
  }
}

// Changes the body, a header value, the region, the time and the secret in turn, each from the
// same base. Only inequality is checked, so no expected signatures are needed for these requests.
TEST(SignV4, EveryInputChangesTheSignature) {
  SignRequest base;
  base.method = "POST";
  base.headers = {{"Host", "ssm.eu-west-1.amazonaws.com"}, {"X-Amz-Target", "AmazonSSM.GetParametersByPath"}};
  base.payload = "{\"Path\":\"/a/\"}";
  const Credentials creds{"AKIDEXAMPLE", kSecret, ""};
  const std::string sig = SignV4(base, creds, "eu-west-1", "ssm", kSuiteTime).signature;

  SignRequest other_body = base;
  other_body.payload = "{\"Path\":\"/b/\"}";
  EXPECT_NE(SignV4(other_body, creds, "eu-west-1", "ssm", kSuiteTime).signature, sig);
  SignRequest other_header = base;
  // Index 1 is X-Amz-Target in the base request; Host is at index 0.
  other_header.headers[1].second = "AmazonSSM.GetParameter";
  EXPECT_NE(SignV4(other_header, creds, "eu-west-1", "ssm", kSuiteTime).signature, sig);
  EXPECT_NE(SignV4(base, creds, "eu-west-2", "ssm", kSuiteTime).signature, sig);
  // The day stays the same and with it the derived signing key, but the time in the string to sign
  // moves from 123600Z to 123601Z.
  EXPECT_NE(SignV4(base, creds, "eu-west-1", "ssm", kSuiteTime + std::chrono::seconds(1)).signature, sig);
  EXPECT_NE(SignV4(base, Credentials{"AKIDEXAMPLE", "other", ""}, "eu-west-1", "ssm", kSuiteTime).signature, sig);

  // Header names are case-blind and values trimmed: the same signature.
  SignRequest recased = base;
  // Lower-cased and trimmed, this is again "x-amz-target" with "AmazonSSM.GetParametersByPath",
  // the pair that the base request signs.
  recased.headers[1] = {"x-amz-TARGET", "  AmazonSSM.GetParametersByPath "};
  EXPECT_EQ(SignV4(recased, creds, "eu-west-1", "ssm", kSuiteTime).signature, sig);
}

TEST(SignV4, HelpersAndNoSecretInTheOutput) {
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
  // With true the slash is kept, with false it becomes %2F. A space becomes %20 and not a plus
  // sign, and the two bytes of the UTF-8 letter are escaped one by one with upper-case hex digits.
  EXPECT_EQ(UriEscape("a b/c~d+e$\xc3\xa9", true), "a%20b/c~d%2Be%24%C3%A9");
  EXPECT_EQ(UriEscape("a/b", false), "a%2Fb");
  EXPECT_EQ(AmzDate(FromUnix(0)), "19700101T000000Z");
  // The last second of a leap day; one second more would be 20240301T000000Z.
  EXPECT_EQ(AmzDate(FromUnix(1709251199)), "20240229T235959Z");

  SignRequest req;
  req.headers = {{"Host", "example.amazonaws.com"}};
  const SignedRequest s = SignV4(req, Credentials{"AKIDEXAMPLE", kSecret, "tok"}, "us-east-1", "service", kSuiteTime);
  // The secret is only a key for the HMAC steps, so it must not turn up in any of the texts. The
  // token is set here so that the longer form of the request is searched too.
  for (const std::string& text : {s.canonical_request, s.string_to_sign, s.authorization}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace tq::config::aws
