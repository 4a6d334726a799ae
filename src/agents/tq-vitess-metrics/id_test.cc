#include "agents/tq-vitess-metrics/id.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace tq::vitess {
namespace {

nlohmann::json Vars(const char* text) { return nlohmann::json::parse(text); }

TEST(IdTest, CommandLineMap) {
  Result<CmdlineMap> m = getCmdline(
      Vars(R"({"cmdline":["vttablet","-cell","zone1","-enable_replication_reporter","-port","15100","--x","-5"]})"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (CmdlineMap{{"", "vttablet"},
                            {"-cell", "zone1"},
                            {"-enable_replication_reporter", ""},
                            {"-port", "15100"},
                            {"--x", "-5"}}));
  EXPECT_EQ(*getCmdVariable(*m, "cell"), "zone1");
  EXPECT_EQ(*getCmdVariable(*m, "enable_replication_reporter"), "");
  EXPECT_EQ(getCmdVariable(*m, "x").error().message(), "x not found in cmdline");

  m = getCmdline(Vars(R"({"cmdline":["vtgate","zone1","-cell","-a","1","-a","2"]})"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (CmdlineMap{{"", "vtgate"}, {"-cell", ""}, {"-a", "2"}}));
}

TEST(IdTest, CommandLineErrors) {
  struct Case {
    const char* vars;
    const char* error;
  } cases[] = {
      {R"({})", "getRawCmdline: no cmdline"},
      {R"({"cmdline":null})", "getRawCmdline: no cmdline"},
      {R"({"cmdline":[]})", "getRawCmdline: invalid or blank cmdline"},
      {R"({"cmdline":"vtgate"})", "getRawCmdline: invalid or blank cmdline"},
      {R"({"cmdline":["vtgate",5]})", "getRawCmdline: invalid component type float64"},
      {R"({"cmdline":["vtgate",{}]})", "getRawCmdline: invalid component type map[string]interface {}"},
      {R"({"cmdline":[""]})", "getCmdline: blank processname"},
  };
  for (const Case& c : cases) EXPECT_EQ(getCmdline(Vars(c.vars)).error().message(), c.error) << c.vars;
}

// Answers /debug/vars with a fixed document.
class FixedVars : public vitessDB {
 public:
  explicit FixedVars(std::string doc) : doc_(std::move(doc)) {}
  void Close() override {}
  Error JsonRequest(std::string_view, nlohmann::json* target) override {
    *target = nlohmann::json::parse(doc_);
    return Error();
  }
  void SetTimeout(Duration) override {}
  Result<Stream> StreamRequest(std::string_view) override { return Error::New("unused"); }
  std::string String() const override { return "fixed"; }
  Result<std::string> StringRequest(std::string_view) override { return doc_; }

 private:
  std::string doc_;
};

TEST(IdTest, ServerKindFromTheProcessName) {
  struct Case {
    const char* name;
    int tablet;  // -1: error
  } cases[] = {{"/vt/bin/vttablet", 1}, {"vtgate", 0}, {"vtgate-vttablet", 1}, {"mysqld", -1}};
  for (const Case& c : cases) {
    FixedVars db(std::string(R"({"cmdline":[")") + c.name + R"("]})");
    Result<bool> r = isTablet(db);
    if (c.tablet < 0) {
      EXPECT_EQ(r.error().message(), std::string("cannot tell vtgate/vttablet, cmdline=\"") + c.name + "\"");
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.tablet == 1) << c.name;
    }
  }
  FixedVars array("[1]");
  EXPECT_FALSE(isTablet(array).ok());
  EXPECT_TRUE(DebugVarsSnapshot().is_array()) << "the snapshot is kept even when unusable";
}

TEST(IdTest, HostVariables) {
  std::vector<std::string> warnings;
  struct Sink : log::Sink {
    std::vector<std::string>* out;
    Error Write(std::string_view l) override {
      out->emplace_back(l);
      return Error();
    }
  };
  auto sink = std::make_unique<Sink>();
  sink->out = &warnings;
  log::SetSink(std::move(sink));
  auto vars = parseHostVars(Vars(
      R"({"MaxFds":1048576,"BufferSize":65536,"GoVersion":"go1.21","cmdline":["vtgate","-a","<b>"],)"
      R"("TabletShard":0.5,"BuildNumber":2000000,"GoOS":true,"Unlisted":"x"})"));
  log::SetSink(nullptr);
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"MaxFds", "1.048576e+06"},
                                                       {"BufferSize", "65536"},
                                                       {"GoVersion", "go1.21"},
                                                       {"cmdline", R"(["vtgate","-a","\u003cb\u003e"])"},
                                                       {"TabletShard", "0.5"},
                                                       {"BuildNumber", "2e+06"}}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"(unknown type for host var "GoOS": bool)"), std::string::npos);
}

}  // namespace
}  // namespace tq::vitess
