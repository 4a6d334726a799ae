#include "agents/eventreporter/eventreporter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "api-client/testing/backend.h"
#include "log/testing/log_capture.h"

namespace tq::eventreporter {
namespace {

constexpr int64_t kStart = 1700000000;

api_client::Event Ev(std::string type, std::string uuid) {
  api_client::Event e;
  e.Type = std::move(type);
  e.UUID = std::move(uuid);
  e.Start = kStart;
  return e;
}

class ReportEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddCommonEventType("Database Connection Error");
    api_client::SetBaseURL(backend_.url());
    client_ = api_client::NewClient("tok");
    loop_ = std::thread(
        [this] { ReportEvents(client_->Events, events_.get(), ticks_.get(), std::chrono::seconds(3600), done_); });
  }
  void TearDown() override {
    ticks_->Close();
    loop_.join();
  }
  // Hand-over sends: each returns once the reporter is done with the one before.
  void Event(std::string type, std::string uuid) { ASSERT_TRUE(events_->Send(Ev(std::move(type), std::move(uuid)))); }
  void Tick(int64_t t) { ASSERT_TRUE(ticks_->Send(FromUnix(kStart + t))); }
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& r : backend_.seen()) out.push_back(nlohmann::json::parse(r.body)["uuid"]);
    return out;
  }

  api_client::testing::Backend backend_;
  std::unique_ptr<api_client::Client> client_;
  std::shared_ptr<Chan<api_client::Event>> events_ = MakeChan<api_client::Event>(0);
  std::shared_ptr<polytick::TickChan> ticks_ = std::make_shared<polytick::TickChan>(0);
  std::shared_ptr<Signal> done_ = MakeSignal();
  std::thread loop_;
};

TEST_F(ReportEventsTest, CommonEventsAtMostOncePerPeriodOthersAtOnce) {
  log::testing::LogCapture log(log::INFO);
  Event("Database Connection Error", "a");
  Tick(0);  // sent: never sent before
  Event("Database Connection Error", "b");
  Event("Database Connection Error", "c");  // replaces b
  Tick(10);                                 // too soon: dropped
  Event("Agent Error", "d");                // ordinary: sent at once
  Event("Agent Error", "e");
  Tick(3600);  // nothing pending
  Event("Database Connection Error", "f");
  Tick(3600);  // exactly the period since a: dropped
  Event("Database Connection Error", "g");
  Tick(3601);  // more than the period: sent
  Event("Database Connection Error", "h");
  Tick(3602);  // too soon after g: dropped
  Event("Database Connection Error", "i");
  events_->Close();
  Tick(3603);  // the reporter keeps serving ticks with its event queue closed
  ticks_->Close();
  ASSERT_EQ(done_->RecvUntil(nullptr, After(std::chrono::seconds(30))), ChanStatus::kClosed);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"a", "d", "e", "g"}));
  EXPECT_NE(log.Find("created event a/1700000000 (Database Connection Error)"), "") << log.text();
}

TEST_F(ReportEventsTest, PendingEventsGoOutWhenTheTicksEndAndFailuresAreLogged) {
  log::testing::LogCapture log(log::INFO);
  Event("Database Connection Error", "a");
  Tick(0);
  Tick(1);  // returns once the reporter is done with the tick before
  backend_.Answer([](const auto&, httplib::Response& res) { res.status = 502; });
  Event("Agent Error", "b");
  Event("Database Connection Error", "c");  // pending, too soon for a tick
  ticks_->Close();
  ASSERT_EQ(done_->RecvUntil(nullptr, After(std::chrono::seconds(30))), ChanStatus::kClosed);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(log.Grep("error sending event to API: HTTP Status Code: 502").size(), 2u) << log.text();
}

}  // namespace
}  // namespace tq::eventreporter
