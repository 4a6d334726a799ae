/*
 * Checks cluster registration and the role record against a local test backend, looking at the
 * request sent, the value returned and the text logged. Snapshots are built from JSON text by Vars
 * and passed in explicitly, so the default DebugVarsSnapshot() argument is not used. Tests that
 * need a particular reply set it with Answer before the call.
 */
#include "agents/tq-vitess-metrics/cluster.h"

#include <gtest/gtest.h>

#include "api-client/testing/backend.h"
#include "base/hash.h"
#include "log/testing/log_capture.h"

namespace tq::vitess {
namespace {

// `extra` is pasted in as raw JSON after the command line, so it must begin with a comma:
// `,"TabletType":"REPLICA"` adds a second key to the object.
nlohmann::json Vars(const std::string& cmdline, const std::string& extra = "") {
  return nlohmann::json::parse(R"({"cmdline":)" + cmdline + extra + "}");
}

const char kCluster[] =
    R"(["vttablet","-topo_implementation","etcd2","-topo_global_server_address","10.0.0.1:2379",)"
    R"("-topo_global_root","/vitess/global"])";

// backend_ is declared before api_, so the client is destroyed first, while the backend it talks
// to still exists.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_client::SetBaseURL(backend_.url());
    api_ = api_client::NewClient("token");
  }
  api_client::testing::Backend backend_;
  std::unique_ptr<api_client::Client> api_;
};

TEST_F(ClusterTest, SameTopologySameIdentifier) {
  const std::string a = clusterText(*getCmdline(Vars(kCluster)));
  EXPECT_EQ(a, "etcd2,10.0.0.1:2379,/vitess/global");
  EXPECT_EQ(clusterID(a), Sprintf("%016x", Md5First64("etcd2,10.0.0.1:2379,/vitess/global")));
  // Only the last setting differs here, which shows that the root path counts towards the
  // identifier.
  EXPECT_NE(clusterID(a), clusterID("etcd2,10.0.0.1:2379,/vitess/other"));
  // The format pads with zeros, so the length is 16 even for a digest that starts with zero
  // digits.
  EXPECT_EQ(clusterID(a).size(), 16u);
}

// Takes registerCluster through its three outcomes in turn: a non-zero cluster number, zero for
// standalone, and a failed request.
TEST_F(ClusterTest, RegistersTheIdentifier) {
  backend_.Answer([](const api_client::testing::SeenRequest&, httplib::Response& res) {
    res.set_content(R"({"cluster":7})", "application/json");
  });
  log::testing::LogCapture logs(log::INFO);
  registerCluster(*api_, 42, Vars(kCluster));
  // Stops the test unless exactly one request arrived, so the checks on last() below look at that
  // request.
  ASSERT_EQ(backend_.seen().size(), 1u);
  EXPECT_EQ(backend_.last().method, "PUT");
  EXPECT_EQ(backend_.last().target, "/v2/hosts/42/cluster");
  const std::string id = clusterID("etcd2,10.0.0.1:2379,/vitess/global");
  EXPECT_EQ(nlohmann::json::parse(backend_.last().body), nlohmann::json({{"name", id}}));
  EXPECT_NE(logs.Find("running on cluster \"" + id + "\" (etcd2,10.0.0.1:2379,/vitess/global) with id 7"), "");

  backend_.Answer([](const api_client::testing::SeenRequest&, httplib::Response& res) {
    res.set_content(R"({"cluster":0})", "application/json");
  });
  registerCluster(*api_, 42, Vars(kCluster));
  EXPECT_NE(logs.Find("running standalone, cluster is \"" + id + "\""), "");

  backend_.Answer([](const api_client::testing::SeenRequest&, httplib::Response& res) { res.status = 500; });
  registerCluster(*api_, 42, Vars(kCluster));
  EXPECT_NE(logs.Find("registerCluster: SetCluster(\"" + id + "\")(etcd2,10.0.0.1:2379,/vitess/global) failed: "), "");
}

// Covers both early returns: an empty -topo_global_root makes clusterText return "", and an empty
// argument list already fails in getCmdline.
TEST_F(ClusterTest, IncompleteCommandLineMakesNoCall) {
  log::testing::LogCapture logs(log::INFO);
  registerCluster(*api_, 42,
                  Vars(R"(["vtgate","-topo_implementation","etcd2","-topo_global_server_address","a:1",)"
                       R"("-topo_global_root",""])"));
  registerCluster(*api_, 42, Vars("[]"));
  EXPECT_TRUE(backend_.seen().empty());
  // The expected text pins the parsed form: the program name sits under the empty key, and option
  // keys keep their leading dash although clusterText asks for them without it.
  EXPECT_NE(logs.Find(R"(registerCluster: cmdline incomplete; cmdline = map[string]string{"":"vtgate", )"
                      R"("-topo_global_root":"", "-topo_global_server_address":"a:1", "-topo_implementation":"etcd2"})"),
            "");
  EXPECT_NE(logs.Find("registerCluster: getRawCmdline: invalid or blank cmdline"), "");
}

TEST_F(ClusterTest, RoleRecord) {
  EXPECT_EQ(sendClusterRole(*api_, 9, true, Vars(kCluster, R"(,"TabletType":"REPLICA")")), "vttablet,replica");
  EXPECT_EQ(nlohmann::json::parse(backend_.last().body),
            nlohmann::json({{"role", "vttablet"}, {"replica-state", "replica"}}));
  EXPECT_EQ(backend_.last().target, "/v2/hosts/9/config");
  // Without a TabletType the state is empty, but the comma stays in the result.
  EXPECT_EQ(sendClusterRole(*api_, 9, true, Vars(kCluster)), "vttablet,");
  // A vtgate ignores TabletType even when the snapshot has one.
  EXPECT_EQ(sendClusterRole(*api_, 9, false, Vars(kCluster, R"(,"TabletType":"REPLICA")")), "vtgate,");
  backend_.Answer([](const api_client::testing::SeenRequest&, httplib::Response& res) { res.status = 503; });
  log::testing::LogCapture logs(log::WARN);
  EXPECT_EQ(sendClusterRole(*api_, 9, false, Vars(kCluster)), "unknown");
  EXPECT_NE(logs.Find("error updating cluster state: "), "");
}

}  // namespace
}  // namespace tq::vitess
