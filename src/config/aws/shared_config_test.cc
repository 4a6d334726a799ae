/*
 * Checks the lookup order and error texts of LoadDefaultConfig, and the parsing rules of ParseIni.
 * The fixture combines a scratch home directory with a map that stands in for the environment. The
 * cases change these step by step and load again, so later expectations in a test depend on what
 * earlier steps left set.
 */
#include "config/aws/shared_config.h"

#include <gtest/gtest.h>

#include "config/config_testing.h"

namespace tq::config::aws {
namespace {

// A home directory with shared files of the test's own, and an environment
// that holds only what each case puts in it.
class SharedConfigTest : public ::testing::Test {
 protected:
  // With HOME in the scratch directory, the default file paths lead there and not to the files of
  // whoever runs the tests.
  void SetUp() override { env_["HOME"] = home_.Dir(); }

  void Write(const std::string& rel, const std::string& text) { home_.Write(rel, text); }
  // Nothing is cached between calls: each one reads the map and the files again. The service name
  // "ssm" is what makes AWS_ENDPOINT_URL_SSM the specific endpoint variable.
  Result<ClientConfig> Load() {
    return LoadDefaultConfig("ssm", [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  config::testing::ScratchDir home_;
  std::map<std::string, std::string> env_;
};

TEST_F(SharedConfigTest, EnvironmentFirst) {
  Write(".aws/credentials", "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n");
  env_["AWS_ACCESS_KEY_ID"] = "ENVKEY";
  env_["AWS_SECRET_ACCESS_KEY"] = "envsecret";
  env_["AWS_SESSION_TOKEN"] = "envtoken";
  env_["AWS_REGION"] = "eu-west-1";
  env_["AWS_DEFAULT_REGION"] = "us-east-2";
  Result<ClientConfig> c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.AccessKeyId, "ENVKEY");
  EXPECT_EQ(c->credentials.SecretAccessKey, "envsecret");
  EXPECT_EQ(c->credentials.SessionToken, "envtoken");
  EXPECT_EQ(c->region, "eu-west-1");
  EXPECT_EQ(c->endpoint, "https://ssm.eu-west-1.amazonaws.com");

  // AWS_DEFAULT_REGION has been set all along and only now takes effect.
  env_.erase("AWS_REGION");
  EXPECT_EQ(Load()->region, "us-east-2");
  env_["AWS_REGION"] = "cn-north-1";
  EXPECT_EQ(Load()->endpoint, "https://ssm.cn-north-1.amazonaws.com.cn");

  // The endpoint variables, the service's own first.
  env_["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9000/";
  // The trailing slash of the variable is gone.
  EXPECT_EQ(Load()->endpoint, "http://127.0.0.1:9000");
  env_["AWS_ENDPOINT_URL_SSM"] = "https://ssm.local:8443";
  EXPECT_EQ(Load()->endpoint, "https://ssm.local:8443");
  // A malformed specific endpoint is an error; there is no fallback to AWS_ENDPOINT_URL, which is
  // still set.
  env_["AWS_ENDPOINT_URL_SSM"] = "ssm.local";
  EXPECT_EQ(Load().error().message(), "invalid endpoint URL \"ssm.local\": it must start with https:// or http://");
}

TEST_F(SharedConfigTest, ProfilesInTheSharedFiles) {
  // The prod section gathers forms the parser has to accept: an indented comment, an upper-case
  // key, a blank after the value and a secret that itself ends in '='.
  Write(".aws/credentials",
        "# keys\n"
        "[default]\n"
        "aws_access_key_id=DEFKEY\n"
        "aws_secret_access_key=defsecret\n"
        "\n"
        "[prod]\n"
        "  ; indented comment\n"
        "AWS_ACCESS_KEY_ID = PRODKEY \n"
        "aws_secret_access_key = prod/secret+x=\n"
        "aws_session_token = prodtoken\n");
  // The indented region under "s3 =" would replace eu-central-1 if nested lines were read as
  // ordinary properties.
  Write(".aws/config",
        "[default]\n"
        "region = us-west-2\n"
        "[profile prod]\n"
        "region = eu-central-1\n"
        "s3 =\n"
        "  region = never-this\n"
        "[profile cfgonly]\n"
        "aws_access_key_id = CFGKEY\n"
        "aws_secret_access_key = cfgsecret\n"
        "region = ap-south-1\n");
  Result<ClientConfig> c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->profile, "default");
  EXPECT_EQ(c->credentials.AccessKeyId, "DEFKEY");
  EXPECT_EQ(c->region, "us-west-2");

  env_["AWS_PROFILE"] = "prod";
  c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.AccessKeyId, "PRODKEY");
  EXPECT_EQ(c->credentials.SecretAccessKey, "prod/secret+x=");
  EXPECT_EQ(c->credentials.SessionToken, "prodtoken");
  EXPECT_EQ(c->region, "eu-central-1");

  // This profile has no section in the credentials file, so its keys come from the config file,
  // the second place tried.
  env_["AWS_PROFILE"] = "cfgonly";
  c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.AccessKeyId, "CFGKEY");
  EXPECT_EQ(c->region, "ap-south-1");

  // Files named by the variables replace the ones under $HOME.
  Write("creds", "[other]\naws_access_key_id=OTHERKEY\naws_secret_access_key=othersecret\nregion=sa-east-1\n");
  env_["AWS_SHARED_CREDENTIALS_FILE"] = home_.Path("creds");
  // A path to a file that does not exist loads as an empty file, not as an error. The region is
  // then found in the credentials file's section.
  env_["AWS_CONFIG_FILE"] = home_.Path("nothing-here");
  env_["AWS_PROFILE"] = "other";
  c = Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->credentials.AccessKeyId, "OTHERKEY");
  EXPECT_EQ(c->region, "sa-east-1");
}

// No shared files are written here. Each step satisfies the check that failed before it, so that
// the load reaches the next one.
TEST_F(SharedConfigTest, Errors) {
  EXPECT_EQ(Load().error().message(),
            "no credentials for the parameter store: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or give "
            "profile \"default\" aws_access_key_id and aws_secret_access_key in the shared credentials file");

  // Credentials are still missing at this point, so this also shows that the profile is checked
  // before them.
  env_["AWS_PROFILE"] = "nope";
  EXPECT_EQ(Load().error().message(), "shared config profile \"nope\" not found");
  env_.erase("AWS_PROFILE");

  // Keys from the environment carry the load on to the region, whose message names the config path
  // even though no such file exists.
  env_["AWS_ACCESS_KEY_ID"] = "K";
  env_["AWS_SECRET_ACCESS_KEY"] = "very-secret";
  Result<ClientConfig> c = Load();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "no region for the parameter store: set AWS_REGION or give profile \"default\" a region in " +
                home_.Path(".aws/config"));
  env_["AWS_REGION"] = "eu-west-1/../x";
  EXPECT_EQ(Load().error().message(), "invalid region \"eu-west-1/../x\"");
}

// "top" precedes any section and "lost" follows a header without ']', so both are dropped.
// "novalue" has no '=' and is skipped, while "empty" is kept with an empty value. The carriage
// returns must not show up in names or values.
TEST(ParseIni, Sections) {
  const IniFile f = ParseIni(
      "top = ignored\n"
      "[ profile   a ]\r\n"
      "Key = v = w\r\n"
      "# c\n"
      "[broken\n"
      "lost = 1\n"
      "[b]\n"
      "novalue\n"
      "empty =\n");
  EXPECT_EQ(f, (IniFile{{"profile a", {{"key", "v = w"}}}, {"b", {{"empty", ""}}}}));
}

}  // namespace
}  // namespace tq::config::aws
