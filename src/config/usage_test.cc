/*
 * Builds one Config with known options, changes the bound variables afterwards, and compares the
 * usage it prints with literal expectations, as plain text and as JSON. Defaults and current
 * values differ on purpose, so mixing up the two shows in the output. Tests hide further options
 * or change the synopsis on the same Config and ask again, which works because each call builds
 * its text anew.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace tq::config {
namespace {

// A small program: the built-in options and four of its own, two of them
// with names that put the name-and-default text at exactly 30 and 31 bytes.
class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.Name = "prog";
    cfg_.Version = "1.2";
    cfg_.Synopsis = "does things.\n";
    cfg_.BuildVersion = "# Built x";
    cfg_.ConfigFile = "/etc/prog.conf";
    cfg_.EnvPrefix = "PROG";
    cfg_.Init();
    cfg_.AddSensitive("api-token");
    cfg_.Add(&token_, "api-token", "The token to use for API communications");
    cfg_.Add(&level_, "log-level", "Logging level (DISABLED, FATAL, ... DEBUG)");
    // Indent and dash, name, '=' and quoted default add up to 3 + 22 + 1 + 4 = 30 bytes, which
    // still leaves the help on the same line; the next name is one byte longer and pushes its help
    // down.
    cfg_.Add(&edge30_, "edge-thirty-characters", "Exactly <30> & fits");
    cfg_.Add(&edge31_, "edge-thirtyone-chars-xx", "One more \"quoted\"");
    // Current values differ from the defaults; the token is a secret.
    token_ = "s3cr3t";
    level_ = 6;
    edge31_ = "a\tb";
  }

  Config cfg_;
  std::string token_;
  // The initializers are the defaults in the expected texts: log-level shows 4 as its default
  // although SetUp stores 6 later.
  int64_t level_ = 4;
  std::string edge30_ = "ab";
  std::string edge31_ = "ab";
};

// An empty default has nothing to mask, so api-token prints "" there and is masked only as a
// current value. The config-file entry wraps because 3 + 11 + 1 + 16 = 31 bytes exceed the column.
TEST_F(UsageTest, TextByteForByte) {
  const std::string want =
      "prog is does things.\n"
      "\n"
      "  -api-token=\"\"                The token to use for API communications\n"
      "  -config-file=\"/etc/prog.conf\"\n"
      "                               Read configuration from this array of files\n"
      "  -config-file-strict=\"true\"   Return an error if any of config-file files don't exist or can't be read "
      "from\n"
      "  -edge-thirty-characters=\"ab\" Exactly <30> & fits\n"
      "  -edge-thirtyone-chars-xx=\"ab\"\n"
      "                               One more \"quoted\"\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -log-level=\"4\"               Logging level (DISABLED, FATAL, ... DEBUG)\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"/etc/prog.conf\"\n"
      "  -config-file-strict          \"true\"\n"
      "  -edge-thirty-characters      \"ab\"\n"
      "  -edge-thirtyone-chars-xx     \"a\\tb\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -log-level                   \"6\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(cfg_.UsageText(false), want);

  std::string written;
  // Appending collects the whole text however many pieces the output function is handed.
  cfg_.SetOutput([&](std::string_view s) { written += s; });
  cfg_.Usage(false);
  EXPECT_EQ(written, want);
}

TEST_F(UsageTest, HiddenOptionsOnlyWithAll) {
  const std::string some = cfg_.UsageText(false);
  const std::string all = cfg_.UsageText(true);
  // The '=' or the padding after -h belongs to the search text; without it, -help would match as
  // well.
  for (const char* line : {"  -h=\"false\"                   Show this usage message\n",
                           "  -build-version=\"false\"       Show build version and exit\n",
                           "  -h                           \"false\"\n"}) {
    EXPECT_EQ(some.find(line), std::string::npos) << line;
    EXPECT_NE(all.find(line), std::string::npos) << line;
  }
  cfg_.AddHidden("log-level");
  EXPECT_EQ(cfg_.UsageText(false).find("log-level"), std::string::npos);
  EXPECT_NE(cfg_.UsageText(true).find("log-level"), std::string::npos);
}

TEST_F(UsageTest, JsonByteForByte) {
  // With these and the built-in hidden options gone, three remain. The compact form ends in a
  // newline.
  cfg_.AddHidden({"config-file-strict", "parameter-store-prefix", "help", "help-json", "version", "api-token",
                  "edge-thirtyone-chars-xx"});
  EXPECT_EQ(cfg_.UsageJSONText(false, false),
            R"j({"name":"prog","version":"1.2","synopsis":"does things.\n","buildVersion":"# Built x",)j"
            R"j("options":[{"name":"config-file","description":"Read configuration from this array of files",)j"
            R"j("default":"/etc/prog.conf"},{"name":"edge-thirty-characters","description":"Exactly <30> & fits",)j"
            R"j("default":"ab"},{"name":"log-level","description":"Logging level (DISABLED, FATAL, ... DEBUG)",)j"
            R"j("default":"4"}]})j"
            "\n");

  // An empty synopsis drops its key altogether, and hiding the last three options leaves an empty
  // array, which must stay on one line. The indented form has no final newline.
  cfg_.Synopsis.clear();
  cfg_.AddHidden({"config-file", "edge-thirty-characters", "log-level"});
  EXPECT_EQ(cfg_.UsageJSONText(false, true),
            "{\n"
            "  \"name\": \"prog\",\n"
            "  \"version\": \"1.2\",\n"
            "  \"buildVersion\": \"# Built x\",\n"
            "  \"options\": []\n"
            "}");

  const std::string all = cfg_.UsageJSONText(true, true);
  EXPECT_NE(all.find("  \"options\": [\n    {\n      \"name\": \"api-token\",\n      \"description\": \"The token "
                     "to use for API communications\",\n      \"default\": \"\",\n      \"scope\": \"hidden\"\n    },"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("\"description\": \"One more \\\"quoted\\\"\""), std::string::npos);
  EXPECT_NE(all.find("\"description\": \"Exactly <30> & fits\""), std::string::npos);
  // Every option carries its scope with all; none without.
  size_t scopes = 0;
  for (size_t at = all.find("\"scope\""); at != std::string::npos; at = all.find("\"scope\"", at + 1)) ++scopes;
  EXPECT_EQ(scopes, cfg_.CurrentConfig().size());
  EXPECT_EQ(cfg_.UsageJSONText(false, false).find("scope"), std::string::npos);
}

TEST_F(UsageTest, SecretsNeverShow) {
  // A sensitive option with a built-in default is masked in both forms too.
  std::string key = "built-in-key";
  cfg_.AddSensitive("backend-key");
  cfg_.Add(&key, "backend-key", "Key");
  // Changing the variable after Add gives the default and the current value different texts, so a
  // leak of either one is caught separately.
  key = "changed-key";
  for (const std::string& text :
       {cfg_.UsageText(true), cfg_.UsageJSONText(true, false), cfg_.UsageJSONText(true, true)}) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("built-in-key"), std::string::npos);
    EXPECT_EQ(text.find("changed-key"), std::string::npos);
  }
  // The masked entry takes 3 + 11 + 1 + 13 = 28 bytes, so two spaces of padding and one separator
  // precede the help.
  EXPECT_NE(cfg_.UsageText(false).find("  -backend-key=\"<sensitive>\"   Key\n"), std::string::npos);
}

// The JSON laid out for people keeps escapes intact: a text holding the
// six characters \u003c stays as written, only the writer's own escapes of
// <, > and & turn back into the characters.
TEST_F(UsageTest, JsonEscapesSurviveUnescaping) {
  cfg_.Synopsis = "a \\u003c b < c \"q\" \n [x] {y},z:";
  const std::string compact = cfg_.UsageJSONText(false, false);
  EXPECT_NE(compact.find(R"j("synopsis":"a \\u003c b < c \"q\" \n [x] {y},z:")j"), std::string::npos) << compact;
  const std::string indented = cfg_.UsageJSONText(false, true);
  EXPECT_NE(indented.find(R"j("synopsis": "a \\u003c b < c \"q\" \n [x] {y},z:",)j"), std::string::npos) << indented;
}

}  // namespace
}  // namespace tq::config
