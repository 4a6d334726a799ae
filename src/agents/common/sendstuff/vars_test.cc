#include "agents/common/sendstuff/vars.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::sendstuff {
namespace {

// Always draws the same number: periods of 400 ticks, the first after 5.
class FixedRandom : public Random {
 public:
  uint64_t Uint64() override { return 100; }
};

class VarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_client::SetBaseURL(backend_.url());
    client_ = api_client::NewClient("tok");
  }
  void Start(bool changesOnly) {
    task_ = std::thread([this, changesOnly] {
      SendVarsToAPI(vars_.get(), client_->Hosts, 42, *ticker_, changesOnly, VarsOptions{&random_, &checkins_});
    });
    // Parked on its queues: subscribed, and waiting for variables.
    ASSERT_TRUE(tq::testing::AwaitParked(*vars_));
    EXPECT_TRUE(ticker_->IsSubscribed("SendVarsToAPI"));
  }
  void TearDown() override {
    ticker_->Stop();
    vars_->Close();
    if (task_.joinable()) task_.join();
  }
  // Returns once the uploader has taken the variables in (the empty map that
  // follows is handed over only then, and changes nothing).
  void Put(Vars v) {
    ASSERT_TRUE(vars_->Send(std::move(v)));
    ASSERT_TRUE(vars_->Send(Vars{}));
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) ticker_->Tick(FromUnix(1700000000 + ++t_));
  }
  // Returns once the uploader is parked on its queues with nothing left to
  // do: the empty map is taken only after whatever it was busy with (a tick,
  // a send), and it parks again only once it is idle.
  void Settle() {
    ASSERT_TRUE(vars_->Send(Vars{}));
    ASSERT_TRUE(tq::testing::AwaitParked(*vars_));
  }
  void WaitStatus(const std::string& want) {
    const auto reached = [&] {
      std::optional<api_client::AgentTaskStatus> t = checkins_.Task("SendVarsToAPI");
      return t && t->Status == want;
    };
    ASSERT_TRUE(tq::testing::Eventually(reached)) << "check-in never became " << want;
  }
  void WaitSent(size_t n) {
    ASSERT_TRUE(tq::testing::Eventually([&] { return backend_.seen().size() >= n; }));
  }
  std::vector<nlohmann::json> Bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : backend_.seen()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  api_client::testing::Backend backend_;
  std::unique_ptr<api_client::Client> client_;
  std::shared_ptr<polytick::ManualTicker> ticker_ = polytick::NewManual();
  std::shared_ptr<Chan<Vars>> vars_ = MakeChan<Vars>(0);
  FixedRandom random_;
  checkin::Registry checkins_;
  std::thread task_;
  int64_t t_ = 0;
};

TEST_F(VarsTest, SentAfterFiveTicksRetriedOnTheRandomPeriodUntilItWorks) {
  log::testing::LogCapture log(log::INFO);
  backend_.Answer([](const auto&, httplib::Response& res) { res.status = 503; });
  Start(false);
  Put({{"a.version", "v19"}, {"a.port", "15000"}});
  Ticks(4);
  Ticks(1);
  WaitStatus("Error");
  EXPECT_EQ(backend_.seen().size(), 1u);
  EXPECT_EQ(backend_.last().method + " " + backend_.last().target, "PUT /v2/hosts/42/variables");
  EXPECT_NE(log.Find("sending 2 variables to API"), "");
  EXPECT_NE(log.Find("error sending variables: 503 503 Service Unavailable"), "") << log.text();
  EXPECT_EQ(checkins_.Task("SendVarsToAPI")->Event, "503 503 Service Unavailable");

  // Idle before the ticks and idle after them: a retry on any of the 399
  // would have been sent by then.
  backend_.Answer(nullptr);
  Settle();
  Ticks(399);
  Settle();
  EXPECT_EQ(backend_.seen().size(), 1u) << "not before the period's next tick";
  Ticks(1);
  WaitStatus("OK");
  EXPECT_EQ(Bodies().back(), (nlohmann::json{{"a.port", "15000"}, {"a.version", "v19"}}));

  // Idle again: ticks send nothing; closing the queue ends the task.
  Ticks(900);
  vars_->Close();
  WaitStatus("ExitedOK");
  EXPECT_EQ(backend_.seen().size(), 2u);
}

TEST_F(VarsTest, ShutdownLogsWhatStaysUnsent) {
  log::testing::LogCapture log(log::INFO);
  backend_.Answer([](const auto&, httplib::Response& res) { res.status = 500; });
  Start(false);
  Put({{"b.version", "v19"}});
  Ticks(5);
  WaitStatus("Error");
  ticker_->Stop();
  WaitStatus("Exited");
  EXPECT_NE(log.Find("exiting SendVarsToAPI with 1 unsent variables"), "") << log.text();
  EXPECT_FALSE(ticker_->IsSubscribed("SendVarsToAPI"));
}

TEST_F(VarsTest, ChangesOnlySkipsRepeatsAndArmingStopsAfterTen) {
  log::testing::LogCapture log(log::INFO);
  Start(true);
  Put({{"c.x", "1"}});
  Ticks(5);
  WaitStatus("OK");
  Put({{"c.x", "1"}, {"c.y", "2"}});
  Ticks(5);
  WaitSent(2);
  ASSERT_EQ(backend_.seen().size(), 2u);
  EXPECT_EQ(Bodies().back(), (nlohmann::json{{"c.y", "2"}}));

  // Eleven updates: the tenth arming is logged, the eleventh does not push
  // the send back.
  for (int i = 0; i < 11; ++i) {
    Put({{"c.z", std::to_string(i)}});
    if (i < 10) Ticks(1);
  }
  EXPECT_EQ(log.Grep("SendVarsToAPI hammered by map[c.z:9]").size(), 1u) << log.text();
  Ticks(4);  // five ticks after the tenth arming
  WaitSent(3);
  ASSERT_EQ(backend_.seen().size(), 3u);
  EXPECT_EQ(Bodies().back(), (nlohmann::json{{"c.z", "10"}}));
}

}  // namespace
}  // namespace tq::sendstuff
