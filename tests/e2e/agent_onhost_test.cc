// The agent binary end to end in on-host mode: the capture agent connects to
// the sample link and sends its records (a stream Go's own encoder wrote);
// the samples reach the backend, and the agent stops cleanly with the peer
// still connected.
#include <fstream>
#include <iterator>

#include "base/json_writer.h"
#include "npipe/npipe.h"
#include "tests/e2e/agent_fixture.h"

namespace tq::e2e {
namespace {

std::string GoStream() {
  std::ifstream f(TQ_GOB_TESTDATA "/go_samples.gob", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST_F(AgentTest, SamplesFromTheCaptureAgentReachTheBackend) {
  StartSimulator("vtgate");
  std::unique_ptr<ChildProcess> p = Start(Args({}));
  ASSERT_TRUE(WaitForLog(*p, "offhost=false (false)")) << p->Err();
  const std::string socket = dir_.Path("run/tq-vitess-metrics_42/ipc");
  Result<std::unique_ptr<npipe::PipeConn>> conn = npipe::DialTimeout(socket, std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok()) << conn.error().message() << "\n" << p->Err();
  const std::string stream = GoStream();
  ASSERT_EQ(stream.size(), 1776u);
  ASSERT_TRUE((*conn)->Write(stream).ok());

  std::vector<nlohmann::json> samples;
  ASSERT_TRUE(tq::testing::Eventually(
      [&] {
        samples.clear();
        for (const SeenRequest& r : Seen("POST", "/queries/samples")) {
          for (const nlohmann::json& s : nlohmann::json::parse(r.body)) samples.push_back(s);
        }
        return samples.size() >= 8;
      },
      5s))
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

}  // namespace
}  // namespace tq::e2e
