/*
 * Checks command-line parsing, masking, server classification and host variables against small
 * JSON documents written inline. The parsing and host-variable tests pass their document directly
 * and leave the shared snapshot alone. The classification test goes through isTablet with a fake
 * client, and so overwrites that snapshot for the whole process. The host-variable test also swaps
 * the global log sink for a while to count warnings.
 */
#include "agents/tq-vitess-metrics/id.h"

#include <gtest/gtest.h>

#include "log/log.h"

namespace tq::vitess {
namespace {

// Malformed text makes parse throw, which fails the calling test.
nlohmann::json Vars(const char* text) { return nlohmann::json::parse(text); }

TEST(IdTest, CommandLineMap) {
  // "-enable_replication_reporter" is followed by another option, so it maps to "". "-5" starts
  // with a dash and a digit, so it is the value of "--x".
  Result<CmdlineMap> m = getCmdline(
      Vars(R"({"cmdline":["vttablet","-cell","zone1","-enable_replication_reporter","-port","15100","--x","-5"]})"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (CmdlineMap{{"", "vttablet"},
                            {"-cell", "zone1"},
                            {"-enable_replication_reporter", ""},
                            {"-port", "15100"},
                            {"-x", "-5"}}));
  EXPECT_EQ(*getCmdVariable(*m, "cell"), "zone1");
  // A flag present without a value is a success with empty text; just an absent flag is an error,
  // as for "y" below.
  EXPECT_EQ(*getCmdVariable(*m, "enable_replication_reporter"), "");
  EXPECT_EQ(*getCmdVariable(*m, "x"), "-5");
  EXPECT_EQ(getCmdVariable(*m, "y").error().message(), "y not found in cmdline");

  // "zone1" comes before any flag and is dropped, "-cell" meets another option and stays empty,
  // and the second "-a" overwrites "1" with "2".
  m = getCmdline(Vars(R"({"cmdline":["vtgate","zone1","-cell","-a","1","-a","2"]})"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (CmdlineMap{{"", "vtgate"}, {"-cell", ""}, {"-a", "2"}}));

  // Every way a flag and its value can be written finds the same entry.
  for (const char* cmdline :
       {R"(["vtgate","-cell","z1","-port","15001"])", R"(["vtgate","-cell=z1","-port=15001"])",
        R"(["vtgate","--cell","z1","--port","15001"])", R"(["vtgate","--cell=z1","--port=15001"])"}) {
    SCOPED_TRACE(cmdline);
    m = getCmdline(Vars((std::string(R"({"cmdline":)") + cmdline + "}").c_str()));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, (CmdlineMap{{"", "vtgate"}, {"-cell", "z1"}, {"-port", "15001"}}));
  }
  // A dash and an underscore in a name are the same, as Vitess reads them.
  for (const char* cmdline : {R"(["vtgate","--topo-global-root=/g","--querylog_filter_tag","x"])",
                              R"(["vtgate","--topo_global_root","/g","--querylog-filter-tag=x"])"}) {
    m = getCmdline(Vars((std::string(R"({"cmdline":)") + cmdline + "}").c_str()));
    ASSERT_TRUE(m.ok()) << cmdline;
    EXPECT_EQ(*getCmdVariable(*m, "topo_global_root"), "/g") << cmdline;
    EXPECT_EQ(*getCmdVariable(*m, "topo-global-root"), "/g") << cmdline;
    EXPECT_EQ(*getCmdVariable(*m, "querylog-filter-tag"), "x") << cmdline;
  }
  // "--flag=" has an explicit empty value, so it does not wait for the next argument. "--expr=a=b"
  // is split at its first '=' and keeps the second in the value.
  m = getCmdline(Vars(R"({"cmdline":["vtgate","--flag=","--expr=a=b","--bool","--x","1"]})"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (CmdlineMap{{"", "vtgate"}, {"-flag", ""}, {"-expr", "a=b"}, {"-bool", ""}, {"-x", "1"}}));
}

// Secrets on the server's command line never reach a log or an upload.
TEST(IdTest, SecretFlagsAreMasked) {
  // The false rows guard against matching too much: "keyspaces" and "keyspace" contain "key" but
  // do not end in it. "APIKEY" shows that case is ignored.
  const struct {
    const char* name;
    bool secret;
  } names[] = {{"db_password", true},   {"mysql-auth-server-static-string", false},
               {"dba-passwd", true},    {"grpc_auth_static_client_creds", false},
               {"client_secret", true}, {"vault_token", true},
               {"ssl-key", true},       {"keyspaces_to_watch", false},
               {"grpc_key", true},      {"init_keyspace", false},
               {"APIKEY", true},        {"topo_global_root", false}};
  for (const auto& n : names) EXPECT_EQ(sensitiveFlag(n.name), n.secret) << n.name;

  // Covers a value after '=', one in the next argument, and "-5", which is masked because it
  // counts as a value. "--vault_token" is followed by an option, so "z1" stays readable.
  EXPECT_EQ(maskCmdline(std::vector<std::string>{"vttablet", "--db_password=hunter2", "-db-app-password", "pw2",
                                                 "--ssl_key", "-5", "--vault_token", "--cell", "z1", "--keyspace=k"}),
            (std::vector<std::string>{"vttablet", "--db_password=<sensitive>", "-db-app-password", "<sensitive>",
                                      "--ssl_key", "<sensitive>", "--vault_token", "--cell", "z1", "--keyspace=k"}));
  // The process name and the empty value of "-token" pass through unchanged.
  EXPECT_EQ(maskCmdline(CmdlineMap{{"", "vttablet"}, {"-db_password", "hunter2"}, {"-cell", "z1"}, {"-token", ""}}),
            (CmdlineMap{{"", "vttablet"}, {"-db_password", "<sensitive>"}, {"-cell", "z1"}, {"-token", ""}}));
}

TEST(IdTest, CommandLineErrors) {
  // The cases follow the order of the checks: missing or null, then not a list or empty, then a
  // component of the wrong type, then a blank process name. The types in the messages have Go
  // names, so the number 5 is reported as float64.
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
  // The call isTablet makes. The path is ignored and the request always succeeds, so any error in
  // these tests comes from the checks on the document itself.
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
    // An int rather than a bool, to leave room for the third outcome.
    int tablet;  // -1: error
  } cases[] = {{"/vt/bin/vttablet", 1}, {"vtgate", 0}, {"vtgate-vttablet", 1}, {"mysqld", -1}};
  for (const Case& c : cases) {
    FixedVars db(std::string(R"({"cmdline":[")") + c.name + R"("]})");
    Result<bool> r = isTablet(db);
    if (c.tablet < 0) {
      // The message quotes the process name, hence the escaped quotation marks.
      EXPECT_EQ(r.error().message(), std::string("cannot tell vtgate/vttablet, cmdline=\"") + c.name + "\"");
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(*r, c.tablet == 1) << c.name;
    }
  }
  // Valid JSON but not an object: the request succeeds and isTablet fails afterwards, with the
  // array already stored.
  FixedVars array("[1]");
  EXPECT_FALSE(isTablet(array).ok());
  // Reads what the call just above left behind, so the two must stay in this order.
  EXPECT_TRUE(DebugVarsSnapshot().is_array()) << "the snapshot is kept even when unusable";
}

TEST(IdTest, HostVariables) {
  std::vector<std::string> warnings;
  struct Sink : log::Sink {
    // Points at the test's own vector, because the sink itself is handed over to the logger and
    // the lines must be readable afterwards.
    std::vector<std::string>* out;
    Error Write(std::string_view l) override {
      out->emplace_back(l);
      return Error();
    }
  };
  auto sink = std::make_unique<Sink>();
  // Must be set before the move below, which leaves this pointer empty.
  sink->out = &warnings;
  log::SetSink(std::move(sink));
  auto vars = parseHostVars(Vars(
      R"({"MaxFds":1048576,"BufferSize":65536,"GoVersion":"go1.21","cmdline":["vtgate","-a","<b>","--db_password=x"],)"
      R"("TabletShard":0.5,"BuildNumber":2000000,"GoOS":true,"Unlisted":"x"})"));
  // Removes the sink before any assertion can return early, since its pointer would outlive the
  // local vector.
  log::SetSink(nullptr);
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"MaxFds", "1.048576e+06"},
                                                      {"BufferSize", "65536"},
                                                      {"GoVersion", "go1.21"},
                                                      {"cmdline", R"(["vtgate","-a","\u003cb\u003e",)"
                                                                  R"("--db_password=\u003csensitive\u003e"])"},
                                                      {"TabletShard", "0.5"},
                                                      {"BuildNumber", "2e+06"}}));
  // Exactly one warning: the boolean causes it, while the unlisted name is skipped silently.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(R"(unknown type for host var "GoOS": bool)"), std::string::npos);
}

}  // namespace
}  // namespace tq::vitess
