/*
 * Runs a real DigestQueue and its sender task against an in-test backend and checks what was
 * posted, logged and reported. The tests hold the tick channel, so the sender moves only when a
 * test sends a tick or closes the channel. After a tick, AwaitParked waits until the sender is
 * back at its next receive, so the checks that follow see a finished post. What was sent is read
 * back from the requests the backend recorded.
 */
#include "agents/queries/digest_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <numeric>

#include "agents/checkin/checkin.h"
#include "api-client/client.h"
#include "api-client/testing/backend.h"
#include "base/testing/eventually.h"
#include "log/testing/log_capture.h"

namespace tq::queries {
namespace {

using ::testing::HasSubstr;
using tq::testing::AwaitParked;
using tq::testing::Eventually;

constexpr char kDigest[] = "select * from t where id = ?";

// Both ends are included: Range(1, 32) holds 32 values. The size is computed unsigned, so `last`
// must not be below `first`.
std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> v(last - first + 1);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Empty while nothing has checked in under the queue's name.
std::string CheckinStatus() {
  auto t = checkin::Default().Task(kCheckinName);
  return t ? t->Status : "";
}

// One digest queue posting to an in-test backend through the real client,
// with the ticks in the test's hands.
class Harness {
 public:
  explicit Harness(int queueSize = 2000, int64_t lruCapacity = 20000, int obfuscation = 0) {
    api_client::SetBaseURL(backend_.url());
    client_ = api_client::NewClient("tok");
    Result<std::shared_ptr<DigestQueue>> q =
        NewDigestQueue(queueSize, lruCapacity, obfuscation, FromQueriesService(client_->Queries), ticks_.get(),
                       [done = done_] { done->Close(); });
    EXPECT_TRUE(q.ok()) << q.error().message();
    if (q.ok()) q_ = *q;
    // A sender parked at its first receive has already reported Started, so a test may read that
    // status before any tick.
    EXPECT_TRUE(AwaitParked(*ticks_));
  }
  // Closing the ticks ends the sender without posting what is pending; its quitFunc then closes
  // `done_`, which makes Recv return false. The wait is needed because the sender borrows the tick
  // channel and the client, both destroyed with the harness. It also holds when the sender ended
  // earlier, after Close.
  ~Harness() {
    ticks_->Close();
    EXPECT_FALSE(done_->Recv());  // the sender has ended
  }

  QueueStatus Offer(uint64_t id) { return q_->QueueQueryDigest(id, 0, "", kDigest, {}); }
  // One tick; returns once the sender is waiting for the next.
  void Tick() {
    // The sender ignores the time value. Don't use Tick once the queue is closed: the sender then
    // ends instead of parking again.
    ASSERT_TRUE(ticks_->Send(FromUnix(1700000000)));
    ASSERT_TRUE(AwaitParked(*ticks_));
  }
  // A failed request is still recorded by the backend, so it counts in Posted and BatchSizes.
  void FailPosts(bool on) {
    backend_.Answer(
        [on](const api_client::testing::SeenRequest&, httplib::Response& res) { res.status = on ? 500 : 200; });
  }
  // The records of every request, in order.
  std::vector<std::vector<api_client::Query>> Posted() const {
    std::vector<std::vector<api_client::Query>> out;
    for (const auto& r : backend_.seen()) {
      EXPECT_EQ(r.method + " " + r.target, "PUT /v2/queries");
      std::vector<api_client::Query>& batch = out.emplace_back();
      for (const auto& j : nlohmann::json::parse(r.body)) {
        // The identifier travels as a decimal string, so it is parsed back to 64 bits. Tags are
        // left empty here; no test compares them through Posted.
        batch.push_back({std::stoull(j.at("id").get<std::string>()),
                         j.at("created").get<uint32_t>(),
                         j.at("type").get<std::string>(),
                         j.at("digest").get<std::string>(),
                         {}});
      }
    }
    return out;
  }
  std::vector<uint64_t> PostedIds(size_t request) const {
    const auto posted = Posted();
    std::vector<uint64_t> ids;
    // `at` throws when there was no such request, rather than reading past the end.
    for (const api_client::Query& q : posted.at(request)) ids.push_back(q.Id);
    return ids;
  }
  std::vector<size_t> BatchSizes() const {
    std::vector<size_t> out;
    for (const auto& b : Posted()) out.push_back(b.size());
    return out;
  }

  // Members are destroyed in reverse order, so the queue handle goes before the client whose
  // Queries service it borrows, and the backend goes last.
  api_client::testing::Backend backend_;
  std::unique_ptr<api_client::Client> client_;
  std::shared_ptr<polytick::TickChan> ticks_ = std::make_shared<polytick::TickChan>(0);
  std::shared_ptr<Signal> done_ = MakeSignal();
  std::shared_ptr<DigestQueue> q_;
};

TEST(DigestQueueTest, EachDigestIsPostedOnce) {
  log::testing::LogCapture log(log::DEBUG);
  Harness h;
  EXPECT_EQ(h.Offer(0xa1), StatusQueued);
  // Known although nothing has been posted yet: an identifier is remembered when it is queued, not
  // when it is sent.
  EXPECT_EQ(h.Offer(0xa1), StatusKnown);
  // Nothing to do: no identifier, or no digest.
  EXPECT_EQ(h.q_->QueueQueryDigest(0, 0, "", kDigest, {}), StatusKnown);
  EXPECT_EQ(h.q_->QueueQueryDigest(0xa2, 0, "", "", {}), StatusKnown);
  EXPECT_EQ(CheckinStatus(), "Started");

  h.Tick();
  // The second tick finds nothing pending and makes no request, hence the single one below.
  h.Tick();
  const auto posted = h.Posted();
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0].size(), 1u);
  EXPECT_EQ(posted[0][0].Id, 0xa1u);
  EXPECT_EQ(posted[0][0].Digest, kDigest);
  // 0xa1 is 161 in decimal, and an empty tag map is written as null.
  EXPECT_EQ(h.backend_.last().body,
            R"([{"id":"161","created":0,"type":"","digest":")" + std::string(kDigest) + R"(","tags":null}])");
  EXPECT_EQ(CheckinStatus(), "OK");
  EXPECT_THAT(log.Find("-> QueryAPI: [00000000000000a1]\n"), HasSubstr("[DEBUG]"));
  EXPECT_THAT(log.Find("Sent 1 Digests to the API without error\n"), HasSubstr("[DEBUG]"));
}

TEST(DigestQueueTest, FullQueueRejectsWithoutRemembering) {
  Harness h;
  // No tick has come, so the sender takes nothing and the 2000 records fill the pending queue
  // exactly.
  for (uint64_t id = 1; id <= 2000; ++id) ASSERT_EQ(h.Offer(id), StatusQueued);
  EXPECT_EQ(h.Offer(5000), StatusQueueFull);
  EXPECT_EQ(h.Offer(5000), StatusQueueFull);  // not remembered
  h.Tick();                                   // takes all 2000 in, posts 64
  EXPECT_EQ(h.BatchSizes(), std::vector<size_t>{64});
  // The tick moved all 2000 records into the sender's own buffer, so the queue has room again
  // although 1936 of them are still unsent.
  EXPECT_EQ(h.Offer(5000), StatusQueued);
  EXPECT_EQ(h.Offer(2000), StatusKnown);
}

TEST(DigestQueueTest, BatchesDoubleAfterThreeFullOnes) {
  log::testing::LogCapture log(log::DEBUG);
  Harness h;
  int queued = 0, full = 0;
  // Without a tick only the first 2000 offers fit; 2001 to 5000 are turned away and never offered
  // again.
  for (uint64_t id = 1; id <= 5000; ++id) {
    const QueueStatus s = h.Offer(id);
    queued += s == StatusQueued;
    full += s == StatusQueueFull;
  }
  EXPECT_EQ(queued, 2000);
  EXPECT_EQ(full, 3000);

  for (int i = 0; i < 12; ++i) h.Tick();  // one more than needed: nothing left
  // Three batches of 64 leave 1808, so the size becomes 128; three of those leave 1424, so 256;
  // three of those leave 656, so 512. One batch of 512 leaves 144, which go out as a short batch.
  EXPECT_EQ(h.BatchSizes(), (std::vector<size_t>{64, 64, 64, 128, 128, 128, 256, 256, 256, 512, 144}));
  std::vector<uint64_t> all;
  for (size_t i = 0; i < h.Posted().size(); ++i) {
    for (uint64_t id : h.PostedIds(i)) all.push_back(id);
  }
  EXPECT_EQ(all, Range(1, 2000));  // oldest first, each once
  EXPECT_NE(log.Find("-> QueryAPI: [0000000000000001 0000000000000002 0000000000000003 0000000000000004 "
                     "0000000000000005 0000000000000006 ...(58 more)]"),
            "");
  EXPECT_NE(log.Find("Sent 144 Digests to the API without error"), "");
}

TEST(DigestQueueTest, ObfuscationTwoPostsIdentifiersOnly) {
  const struct {
    int obfuscation;
    // The offer always carries the text; the sender clears it only for values above 1, so 1
    // behaves like 0.
    std::string digest;
  } cases[] = {{0, kDigest}, {1, kDigest}, {2, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obfuscation);
    Harness h(2000, 20000, c.obfuscation);
    ASSERT_EQ(h.Offer(7), StatusQueued);
    h.Tick();
    const auto posted = h.Posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0][0].Id, 7u);
    EXPECT_EQ(posted[0][0].Digest, c.digest);
  }
}

// The limit is half of the queue size, 1000, compared with the whole buffer including the failed
// batch: 1500 is over it and is dropped, 900 is kept. Either way the batch size falls from 64 to
// 32.
TEST(DigestQueueTest, FailedPostForgetsABacklogOverHalfTheQueue) {
  const struct {
    uint64_t pending;
    bool forgotten;
    std::vector<uint64_t> next;  // the batch after the failure, the backend back
  } cases[] = {
      {1500, true, {1, 1500}},     // only the two offered again
      {900, false, Range(1, 32)},  // kept, half the batch size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    log::testing::LogCapture log(log::WARN);
    Harness h;
    for (uint64_t id = 1; id <= c.pending; ++id) ASSERT_EQ(h.Offer(id), StatusQueued);
    h.FailPosts(true);
    h.Tick();
    EXPECT_EQ(h.BatchSizes(), std::vector<size_t>{64});
    EXPECT_EQ(CheckinStatus(), "Error");
    EXPECT_NE(log.Find("[WARN] error sending 64 digests to the API: "), "");

    h.FailPosts(false);
    // Forgotten identifiers are accepted as new, while kept ones are still known, so offering them
    // again adds no duplicate. The failed records stay at the front and are sent again first.
    const QueueStatus again = c.forgotten ? StatusQueued : StatusKnown;
    EXPECT_EQ(h.Offer(1), again);
    EXPECT_EQ(h.Offer(c.pending), again);
    h.Tick();
    ASSERT_EQ(h.Posted().size(), 2u);
    EXPECT_EQ(h.PostedIds(1), c.next);
    EXPECT_EQ(CheckinStatus(), "OK");
  }
}

// With room for two identifiers, offering A again makes B the oldest, so C pushes B out and B
// counts as new.
TEST(DigestQueueTest, LeastRecentlyUsedIdentifierIsQueuedAgain) {
  Harness h(2000, 2);
  const uint64_t A = 0xa, B = 0xb, C = 0xc;
  EXPECT_EQ(h.Offer(A), StatusQueued);
  EXPECT_EQ(h.Offer(B), StatusQueued);
  EXPECT_EQ(h.Offer(A), StatusKnown);
  EXPECT_EQ(h.Offer(C), StatusQueued);
  EXPECT_EQ(h.Offer(B), StatusQueued);
}

TEST(DigestQueueTest, BadSizesAreRefused) {
  const struct {
    // 1 << 32 becomes 0 when cut to 32 bits, so it is refused like 0.
    int queueSize;
    int64_t lruCapacity;
    std::string error;
  } cases[] = {
      {2000, 0, "invalid list capacity"},
      {2000, int64_t{1} << 32, "invalid list capacity"},
      {0, 20000, "invalid queue size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    polytick::TickChan ticks(0);
    // The null client is never called: both checks come before the sender is started.
    Result<std::shared_ptr<DigestQueue>> q = NewDigestQueue(c.queueSize, c.lruCapacity, 0, nullptr, &ticks, nullptr);
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error().message(), c.error);
  }
}

TEST(DigestQueueTest, CloseFlushesEverythingPendingInOneBatch) {
  Harness h;
  for (uint64_t id = 1; id <= 100; ++id) ASSERT_EQ(h.Offer(id), StatusQueued);
  h.q_->Close();
  EXPECT_EQ(h.Offer(101), StatusKnown);  // ignored, not remembered, no failure
  // Sent directly, because the sender ends on this tick and Tick would wait for it to park. The
  // 100 records go out together, past the usual first batch of 64.
  ASSERT_TRUE(h.ticks_->Send(FromUnix(1700000000)));
  EXPECT_FALSE(h.done_->Recv());  // quitFunc ran
  ASSERT_EQ(h.Posted().size(), 1u);
  EXPECT_EQ(h.PostedIds(0), Range(1, 100));
  // The sender calls quitFunc before it reports its exit, so the status can lag behind `done_` and
  // has to be polled.
  EXPECT_TRUE(Eventually([] { return CheckinStatus() == "ExitedOK"; }));
}

}  // namespace
}  // namespace tq::queries
