/*
 * Tests the tag cleaning on its own and the syncer against a fake backend whose recorded requests
 * show what was sent. Most syncer tests build a tagSyncer directly and call PublishTick
 * themselves, so no publishing task runs beside them. Sources do run on tasks of their own, so the
 * tests poll until a payload has been stored before they rely on it. One test goes through
 * NewSyncer with a manual ticker to check the 60-tick rhythm and the end of the task.
 */
#include "agents/tags/tags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::tags {
namespace {

using api_client::Tag;
using api_client::TagsPayload;

std::string Text(const std::vector<Tag>& tags) {
  std::string out;
  for (const Tag& t : tags) out += t.Key + "=" + t.Value + ";";
  return out;
}

TEST(CleanTagsTest, CharactersEmptyKeysAndDuplicates) {
  EXPECT_EQ(Text(CleanTags({{"env:prod", ""}, {"team a", ""}})), "env:prod=;team_a=;");
  // Values compare byte by byte, so "b" beats "ab" although it is shorter.
  EXPECT_EQ(Text(CleanTags({{"k", "a"}, {"k", "b"}, {"k", "ab"}})), "k=b;");
  // In "v/é" the slash and the two bytes of the accented letter give three underscores. "!!"
  // becomes the valid key "__", which sorts before "rack" because "_" comes before the lower-case
  // letters.
  EXPECT_EQ(Text(CleanTags({{"", "x"}, {"rack#1,row-2", "v/é"}, {"!!", "q"}})), "__=q;rack#1,row-2=v___;");
}

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_client::SetBaseURL(backend_.url());
    client_ = api_client::NewClient("tok");
  }
  // Run is not started, so nothing publishes unless the test calls PublishTick.
  std::shared_ptr<tagSyncer> Make(const std::string& mode) {
    return std::make_shared<tagSyncer>(42, ticker_->Subscribe("TagSyncer"), &client_->Hosts, mode);
  }
  // Sends one payload from a new source and closes it; returns once stored.
  void Source(tagSyncer& s, const std::string& name, std::vector<Tag> additions) {
    std::shared_ptr<PayloadChan> ch = s.AddSource(name);
    ASSERT_TRUE(ch->Send(TagsPayload{std::move(additions), {"ignored"}}));
    ch->Close();
    // The flag turns false after the payload loop has ended, so the tags are in place by then. The
    // additions must not be empty, or the source would be forgotten and this wait would fail.
    ASSERT_TRUE(testing::Eventually([&] { return s.Sources().count(name) && !s.Sources().at(name); }));
  }
  nlohmann::json LastBody() const { return nlohmann::json::parse(backend_.last().body); }

  api_client::testing::Backend backend_;
  std::unique_ptr<api_client::Client> client_;
  std::shared_ptr<polytick::ManualTicker> ticker_ = polytick::NewManual();
};

TEST_F(SyncerTest, MergeCombinesSourcesAndSendsOnlyChanges) {
  log::testing::LogCapture log(log::INFO);
  std::shared_ptr<tagSyncer> s = Make("merge");
  EXPECT_FALSE(s->PublishTick()) << "no source has tags";
  Source(*s, "HostTags", {{"env:prod", ""}, {"team a", ""}, {"k", "a"}});
  Source(*s, "Other", {{"k", "b"}});
  // Both queues are closed, yet the sources stay listed because they left tags behind.
  EXPECT_EQ(s->Sources(), (std::map<std::string, bool>{{"HostTags", false}, {"Other", false}}));
  ASSERT_TRUE(s->PublishTick());
  EXPECT_EQ(backend_.last().method + " " + backend_.last().target, "PUT /v2/hosts/42/tags");
  // Both sources offer "k" and the greater value "b" wins; "removals" is null because merge mode
  // asks for none.
  EXPECT_EQ(LastBody(), nlohmann::json::parse(R"({"additions":[{"key":"env:prod","value":""},{"key":"k","value":"b"},)"
                                              R"({"key":"team_a","value":""}],"removals":null})"));
  EXPECT_NE(log.Find("updated tags to [{env:prod } {k b} {team_a }]"), "") << log.text();
  EXPECT_FALSE(s->PublishTick()) << "unchanged";

  // A refused update is offered again until the backend takes it, and only
  // then counts as published.
  backend_.Answer([](const auto&, httplib::Response& res) { res.status = 500; });
  Source(*s, "Third", {{"dc", "eu"}});
  // True means that a request was made, even though the backend refused it.
  EXPECT_TRUE(s->PublishTick());
  EXPECT_NE(log.Find("can't update tags: HTTP 500"), "") << log.text();
  EXPECT_TRUE(s->PublishTick());
  // One accepted update and two refused ones.
  EXPECT_EQ(backend_.seen().size(), 3u);
  backend_.Answer([](const auto&, httplib::Response& res) { res.status = 200; });
  EXPECT_TRUE(s->PublishTick());
  EXPECT_NE(log.Find("updated tags to [{dc eu} {env:prod } {k b} {team_a }]"), "") << log.text();
  EXPECT_FALSE(s->PublishTick());
  EXPECT_EQ(backend_.seen().size(), 4u);

  // A source that closes without tags is forgotten.
  std::shared_ptr<PayloadChan> empty = s->AddSource("Empty");
  // No payload was sent, so takePayloads finds no tags and erases the name.
  empty->Close();
  EXPECT_TRUE(testing::Eventually([&] { return s->Sources().count("Empty") == 0; }));
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndReplacesTheSet) {
  std::shared_ptr<tagSyncer> s = Make("mirror");
  Source(*s, "HostTags", {{"env:prod", ""}});
  std::shared_ptr<PayloadChan> late = s->AddSource("Late");
  EXPECT_FALSE(s->PublishTick()) << "Late has not sent tags yet";
  EXPECT_TRUE(backend_.seen().empty());
  // The queue stays open: a mirror waits for tags from each source, not for the source to close.
  ASSERT_TRUE(late->Send(TagsPayload{{{"role", "vtgate"}}, {}}));
  // The payload is stored by another task, so publishing is tried until it succeeds. Each earlier
  // try returns before sending, which is why exactly one request is expected below.
  ASSERT_TRUE(testing::Eventually([&] { return s->PublishTick(); }));
  ASSERT_EQ(backend_.seen().size(), 1u);
  EXPECT_EQ(LastBody(), nlohmann::json::parse(R"({"additions":[{"key":"env:prod","value":""},)"
                                              R"({"key":"role","value":"vtgate"}],"removals":["*"]})"));
  late->Close();
}

TEST_F(SyncerTest, PublishesOnEverySixtiethTickUntilTheTickerStops) {
  std::shared_ptr<polytick::Subscriber> sub = ticker_->Subscribe("TagSyncer");
  // Taken before the subscription is handed over, so that `idle` below can watch the queue the
  // syncer reads from.
  polytick::TickChan* ticks = sub->C();
  std::shared_ptr<Syncer> s = NewSyncer(42, sub, &client_->Hosts, "merge");
  std::shared_ptr<PayloadChan> ch = s->AddSource("HostTags");
  ASSERT_TRUE(ch->Send(TagsPayload{{{"env:prod", ""}}, {}}));
  ch->Close();
  sub.reset();
  auto* impl = dynamic_cast<tagSyncer*>(s.get());
  ASSERT_TRUE(testing::Eventually([&] { return !impl->Sources().at("HostTags"); }));  // tags stored
  // Once no tick is queued and the syncer waits for the next, every tick so
  // far has been handled: a tick delivered early would have published.
  auto idle = [&] { return testing::Eventually([&] { return ticks->Len() == 0 && ticks->Waiting() == 1; }); };
  const Time t0 = FromUnix(1700000000);
  for (int i = 1; i < 60; ++i) ticker_->Tick(t0 + std::chrono::seconds(i));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(backend_.seen().empty()) << "nothing before the 60th tick";
  ticker_->Tick(t0 + std::chrono::seconds(60));
  ASSERT_TRUE(testing::Eventually([&] { return !backend_.seen().empty(); }));
  // Waiting again shows that the 60th tick was fully handled before the requests are counted.
  ASSERT_TRUE(idle());
  EXPECT_EQ(backend_.seen().size(), 1u);
  ticker_->Stop();
  // The finish channel closes after Run has left its loop and unsubscribed, so this also shows
  // that the task ended.
  EXPECT_EQ(ticker_->FinishCh()->RecvUntil(nullptr, After(std::chrono::seconds(10))), ChanStatus::kClosed);
}

TEST(SyncerDeathTest, ASourceNameTwiceIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::shared_ptr<polytick::ManualTicker> ticker = polytick::NewManual();
  // The client can be null because this test never publishes.
  auto s = std::make_shared<tagSyncer>(42, ticker->Subscribe("TagSyncer"), nullptr, "merge");
  std::shared_ptr<PayloadChan> first = s->AddSource("HostTags");
  // The message ends in "true" because the first source's queue is still open.
  EXPECT_EXIT(s->AddSource("HostTags"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] .*tag source HostTags already registered: true");
  // Ends the first source's task, which holds a reference to the syncer.
  first->Close();
}

}  // namespace
}  // namespace tq::tags
