// The configuration's fourth source, the parameter store, against a store on
// loopback that checks every request's signature.
#include <gtest/gtest.h>

#include "config/aws/fake_ssm_server.h"
#include "config/config.h"
#include "config/config_testing.h"

namespace tq::config {
namespace {

const aws::Credentials kCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

using testing::SampleAgent;

class ParameterStoreTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path(name); }
  void WriteFile(const std::string& name, const std::string& content) { dir_.Write(name, content); }
  // The store's address and credentials come from the environment, as in
  // production; HOME points nowhere so no shared file of this machine is read.
  std::vector<std::string> Env(std::vector<std::string> more = {}) {
    std::vector<std::string> env = {"HOME=" + Path("no-home"), "AWS_ACCESS_KEY_ID=" + kCreds.AccessKeyId,
                                    "AWS_SECRET_ACCESS_KEY=" + kCreds.SecretAccessKey, "AWS_REGION=eu-west-1",
                                    "AWS_ENDPOINT_URL_SSM=" + server_.Endpoint()};
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  Result<ParseOutcome> Parse(std::vector<std::string> args, std::vector<std::string> env) {
    a_ = std::make_unique<SampleAgent>(Path("agent.conf"));
    a_->cfg.SetEnviron(std::move(env));
    return a_->cfg.Parse(args);
  }
  std::string Show(std::string_view name) { return a_->Show(name); }

  testing::ScratchDir dir_;
  aws::testing::FakeSsmServer server_{kCreds, "eu-west-1"};
  std::unique_ptr<SampleAgent> a_;
};

// The precedence of all sources: command line, environment, files,
// parameter store, then the backend, then the registered default.
TEST_F(ParameterStoreTest, PrecedenceOfAllSources) {
  server_.Put("/app/log-level", "1");
  server_.Put("/app/binding", "store");
  server_.Put("/app/host-id", "11");
  server_.Put("/app/max-sample-slots", "44");
  server_.Put("/app/fault-duration", "soon");  // refused by the option: skipped
  server_.Put("/app/no-such-option", "x");
  WriteFile("agent.conf", R"({"log-level": 3, "binding": "file", "host-id": 22})");

  struct Row {
    const char* option;
    const char* want;  // value/source
  };
  const Row table[] = {
      {"log-level", "6/args"},           // command line 6, environment 2, file 3, store 1
      {"binding", "env/environ"},        // environment, file, store
      {"host-id", "22/cfgfile"},         // file, store
      {"max-sample-slots", "44/awsps"},  // store only
      {"fault-duration", "15s/"},        // a bad store value: the default stays
      {"sample-interval", "5/api"},      // only the backend
  };
  Result<ParseOutcome> r =
      Parse({"--log-level=6"}, Env({"TQ_LOG_LEVEL=2", "TQ_BINDING=env", "TQ_PARAMETER_STORE_PREFIX=/app"}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  a_->cfg.SetMultipleWithSource("api", std::map<std::string, std::string>{
                                           {"sample-interval", "5"}, {"max-sample-slots", "1"}, {"log-level", "0"}});
  for (const Row& row : table) EXPECT_EQ(Show(row.option), row.want) << row.option;

  const auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/app/");
  EXPECT_FALSE(reqs[0].recursive);
  EXPECT_TRUE(reqs[0].with_decryption);
  EXPECT_EQ(server_.BadSignatures(), 0);
}

TEST_F(ParameterStoreTest, PrefixesAndPages) {
  server_.SetPageSize(2);
  server_.Put("/a/", "exactly the prefix path");
  server_.Put("/a/log-level", "3");
  server_.Put("/a/deeper/host-id", "9");  // below the path: not asked for
  server_.Put("/a/binding", std::nullopt);
  server_.Put("/a/x1", "");
  server_.Put("/a/x2", "");
  server_.Put("/b/log-level", "5");  // an earlier prefix wins
  server_.Put("/b/host-id", "7");
  // The prefixes come from a configuration file.
  WriteFile("agent.conf", R"({"parameter-store-prefix": "/a,/b/"})");
  Result<ParseOutcome> r = Parse({}, Env());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Show("log-level"), "3/awsps");
  EXPECT_EQ(Show("host-id"), "7/awsps");
  EXPECT_EQ(Show("binding"), "/awsps");

  std::vector<std::string> asked;
  for (const auto& req : server_.Requests()) asked.push_back(req.path + "@" + req.next_token);
  EXPECT_EQ(asked, (std::vector<std::string>{"/a/@", "/a/@page2", "/a/@page4", "/b/@"}));

  // A store that hands back the token it was given: asked once more, then done.
  server_.StickToken("page0");
  r = Parse({}, Env({"TQ_PARAMETER_STORE_PREFIX=/b"}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(server_.Requests().size(), 4u + 2u);
  EXPECT_EQ(Show("log-level"), "5/awsps");
}

TEST_F(ParameterStoreTest, FailuresEndParse) {
  server_.Put("/app/log-level", "1");
  server_.FailNext(400, R"({"__type":"AccessDeniedException","message":"not allowed"})");
  Result<ParseOutcome> r = Parse({"-parameter-store-prefix=/app"}, Env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "GetParametersByPath \"/app/\": AccessDeniedException: not allowed (400 Bad Request)");

  server_.FailNext(200, "");
  r = Parse({"-parameter-store-prefix=/app"}, Env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected EOF");

  // No credentials: the client cannot be set up.
  r = Parse({"-parameter-store-prefix=/app"}, {"HOME=" + Path("no-home"), "AWS_REGION=eu-west-1"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("no credentials for the parameter store"), std::string::npos);

  // Without prefixes the store is never asked; --version answers before it is read.
  const size_t before = server_.Requests().size();
  ASSERT_TRUE(Parse({}, Env()).ok());
  r = Parse({"--version", "-parameter-store-prefix=/app"}, Env());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(server_.Requests().size(), before);
}

}  // namespace
}  // namespace tq::config
