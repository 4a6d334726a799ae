// The agent binary end to end in on-host mode: the capture agent connects to
// the sample link and sends its records (a stream Go's own encoder wrote);
// the samples reach the backend, with the plans of the stand-in vtexplain
// when explains are on, and the agent stops cleanly with the peer still
// connected.
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "base/json_writer.h"
#include "npipe/npipe.h"
#include "tests/e2e/agent_fixture.h"

namespace tq::e2e {
namespace {

std::string GoStream() {
  std::ifstream f(TQ_GOB_TESTDATA "/go_samples.gob", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Where the recorded stream's records begin: after its type definitions
// (messages whose type id is negative). Counts and ids as the format writes
// them: a byte below 0x80 is the number, else 256 - b bytes follow, big end
// first; an id's low bit is its sign.
size_t ValuesStart(const std::string& s) {
  size_t at = 0;
  const auto uint = [&](size_t& p) {
    const auto b = static_cast<unsigned char>(s[p++]);
    if (b < 0x80) return static_cast<uint64_t>(b);
    uint64_t v = 0;
    for (int n = 256 - b; n > 0; --n) v = v << 8 | static_cast<unsigned char>(s[p++]);
    return v;
  };
  for (;;) {
    size_t p = at;
    const uint64_t len = uint(p);
    size_t q = p;
    if ((uint(q) & 1) == 0) return at;  // a non-negative type id: a value
    at = p + len;
  }
}

// The samples the backend received so far.
std::vector<nlohmann::json> PostedSamples(const std::vector<SeenRequest>& seen) {
  std::vector<nlohmann::json> out;
  for (const SeenRequest& r : seen) {
    for (const nlohmann::json& s : nlohmann::json::parse(r.body)) out.push_back(s);
  }
  return out;
}

std::unique_ptr<npipe::PipeConn> Dial(const std::string& socket) {
  Result<std::unique_ptr<npipe::PipeConn>> conn = npipe::DialTimeout(socket, std::chrono::seconds(5));
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn.ok() ? std::move(*conn) : nullptr;
}

// The sample link and the uploader alone: explains would hand some samples
// to their worker and change the order.
TEST_F(AgentTest, SamplesFromTheCaptureAgentReachTheBackend) {
  StartSimulator("vtgate");
  std::unique_ptr<ChildProcess> p = Start(Args({"--enable-explains=false"}));
  ASSERT_TRUE(WaitForLog(*p, "offhost=false (false)")) << p->Err();
  std::unique_ptr<npipe::PipeConn> conn = Dial(dir_.Path("run/tq-vitess-metrics_42/ipc"));
  ASSERT_NE(conn, nullptr) << p->Err();
  const std::string stream = GoStream();
  ASSERT_EQ(stream.size(), 1776u);
  ASSERT_TRUE(conn->Write(stream).ok());

  std::vector<nlohmann::json> samples;
  ASSERT_TRUE(tq::testing::Eventually(
      [&] { return (samples = PostedSamples(Seen("POST", "/queries/samples"))).size() >= 8; }, 5s))
      << p->Err();
  ASSERT_EQ(samples.size(), 8u);
  Result<std::string> text = Base64Decode(samples[0]["text"].get<std::string>());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "select name, tier from customer where customer_id = 42 /* app=web */");
  EXPECT_EQ(samples[0]["db"], "commerce");
  EXPECT_EQ(samples[1]["plan"], R"({"plan":"Route","keyspace":"commerce"})");
  EXPECT_EQ(samples[2]["sampleerror"], "Duplicate entry");

  // The peer stays connected and idle: the stop still ends in time.
  Terminate(*p);
}

// Garbage from one peer ends only that connection; a new peer replaces a
// held one; the comment pattern cuts texts down to their comments; and a stop
// while a peer floods the link still ends in time.
TEST_F(AgentTest, PeersComeAndGoAndTheStopIsCleanUnderLoad) {
  StartSimulator("vtgate");
  std::unique_ptr<ChildProcess> p = Start(Args({"--query-comment-pattern=app=\\w+", "--enable-explains=false"}));
  ASSERT_TRUE(WaitForLog(*p, "offhost=false (false)")) << p->Err();
  const std::string socket = dir_.Path("run/tq-vitess-metrics_42/ipc");
  const std::string stream = GoStream();

  std::unique_ptr<npipe::PipeConn> garbage = Dial(socket);
  ASSERT_NE(garbage, nullptr);
  ASSERT_TRUE(garbage->Write(std::string("\0garbage", 8)).ok());  // an empty message
  ASSERT_TRUE(WaitForLog(*p, "error reading sample:")) << p->Err();

  std::unique_ptr<npipe::PipeConn> held = Dial(socket);  // connects, sends nothing
  ASSERT_NE(held, nullptr);
  std::unique_ptr<npipe::PipeConn> good = Dial(socket);  // replaces it
  ASSERT_NE(good, nullptr);
  char byte;
  Result<size_t> gone = held->Read(std::span<char>(&byte, 1));
  EXPECT_FALSE(gone.ok());  // the agent closed the held connection
  ASSERT_TRUE(good->Write(stream).ok());
  std::vector<nlohmann::json> samples;
  ASSERT_TRUE(tq::testing::Eventually(
      [&] { return (samples = PostedSamples(Seen("POST", "/queries/samples"))).size() >= 8; }, 5s))
      << p->Err();
  Result<std::string> text = Base64Decode(samples[0]["text"].get<std::string>());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "/* app=web */");
  EXPECT_EQ(samples[1]["textEmptyReason"], "comments-empty");

  // Records as fast as the link takes them on the same connection (the
  // socket's buffer paces the sender), and SIGTERM in the midst.
  const std::string values = stream.substr(ValuesStart(stream));
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop && good->Write(values).ok()) {
    }
  });
  ASSERT_TRUE(
      tq::testing::Eventually([&] { return PostedSamples(Seen("POST", "/queries/samples")).size() >= 100; }, 10s))
      << p->Err();
  Terminate(*p);
  stop = true;
  sender.join();
}

// Explains on (the default): the tools beside the server's executable get the
// server's topology flags, and the samples of explainable statements reach the
// backend with the plan vtexplain made (in place of the capture agent's).
TEST_F(AgentTest, ExplainableSamplesCarryThePlansOfVtexplain) {
  StartSimulator("vtgate", 20, TQ_VTSUBST);
  std::unique_ptr<ChildProcess> p = Start(Args({}), {"VTSUBST_LOG=" + dir_.Path("calls.log")});
  ASSERT_TRUE(WaitForLog(*p, "offhost=false (false)")) << p->Err();
  std::unique_ptr<npipe::PipeConn> conn = Dial(dir_.Path("run/tq-vitess-metrics_42/ipc"));
  ASSERT_NE(conn, nullptr) << p->Err();
  ASSERT_TRUE(conn->Write(GoStream()).ok());

  std::vector<nlohmann::json> samples;
  ASSERT_TRUE(tq::testing::Eventually(
      [&] { return (samples = PostedSamples(Seen("POST", "/queries/samples"))).size() >= 8; }, 20s))
      << p->Err();
  ASSERT_EQ(samples.size(), 8u);
  std::map<std::string, int> planned;
  for (const nlohmann::json& s : samples) {
    const std::string text = *Base64Decode(s["text"].get<std::string>());
    if (!s.contains("plan")) continue;
    const nlohmann::json plan = nlohmann::json::parse(s["plan"].get<std::string>());
    EXPECT_EQ(plan["ExplainType"], "vitess/json/1") << text;
    EXPECT_EQ(plan["query_block"][0]["SQL"], text);
    ++planned[text];
  }
  // The select and the update, twice each; not the sample with an error, nor
  // the insert without a select.
  EXPECT_EQ(planned, (std::map<std::string, int>{
                         {"select name, tier from customer where customer_id = 42 /* app=web */", 2},
                         {"update corder set status = 'shipped' where order_id = 9001", 2},
                     }));
  Terminate(*p);

  std::vector<std::string> commands;
  std::ifstream calls(dir_.Path("calls.log"));
  for (std::string line; std::getline(calls, line);) {
    const std::vector<std::string> argv = nlohmann::json::parse(line)["argv"];
    ASSERT_GE(argv.size(), 7u) << line;
    if (argv[0] == TQ_VTSUBST "/vtctl") {
      EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 7),
                (std::vector<std::string>{"-topo_implementation", "etcd2", "-topo_global_server_address",
                                          "127.0.0.1:2379", "-topo_global_root", "/vitess/global"}));
    }
    commands.push_back(argv[0] == TQ_VTSUBST "/vtctl" ? argv[7] : "vtexplain");
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"GetCellInfoNames", "ListAllTablets", "GetSchema", "GetSchema",
                                                "GetSchema", "vtexplain", "vtexplain", "vtexplain", "vtexplain"}));
}

}  // namespace
}  // namespace tq::e2e
