#include "agents/queries/digest_queue.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "agents/checkin/checkin.h"
#include "base/gofmt.h"
#include "base/task.h"
#include "log/log.h"

namespace tq::queries {

namespace {

// The first batch size, and how many identifiers a debug line lists.
constexpr size_t kInitialBatch = 64;
constexpr size_t kLoggedIds = 6;
// Full batches in a row (with a backlog left) after which the batch doubles.
constexpr int kStreakToGrow = 3;

class queriesServiceClient final : public ApiClient {
 public:
  explicit queriesServiceClient(api_client::QueriesService& s) : s_(s) {}
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) override {
    return s_.BulkCreate(queries);
  }

 private:
  api_client::QueriesService& s_;
};

void checkinUpdate(std::string_view status) { checkin::Update(kCheckinName, status, ""); }

}  // namespace

std::shared_ptr<ApiClient> FromQueriesService(api_client::QueriesService& service) {
  return std::make_shared<queriesServiceClient>(service);
}

Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int queueSize, int64_t lruCapacity, int obfuscation,
                                                    std::shared_ptr<ApiClient> apiClient, polytick::TickChan* ticks,
                                                    std::function<void()> quitFunc) {
  // The option is a signed number; the set counts slots in 32 bits, so
  // a value that wraps to 0 is refused rather than taken as "no memory".
  Result<u64lru::Lru> dict = u64lru::Lru::New(static_cast<uint32_t>(lruCapacity));
  if (!dict.ok()) return dict.error();
  if (queueSize < 1) return Error::New(ErrorCode::kInvalid, "invalid queue size");
  std::shared_ptr<DigestQueue> q(new DigestQueue(static_cast<size_t>(queueSize), std::move(*dict), obfuscation,
                                                 std::move(apiClient), std::move(quitFunc)));
  Go(kCheckinName, [q, ticks] { q->sendDigestsToAPI(ticks); });
  return q;
}

DigestQueue::DigestQueue(size_t queueSize, u64lru::Lru dict, int obfuscation, std::shared_ptr<ApiClient> apiClient,
                         std::function<void()> quitFunc)
    : apiClient_(std::move(apiClient)),
      obfuscation_(obfuscation),
      queueSize_(queueSize),
      digestChan_(queueSize),
      quitFunc_(std::move(quitFunc)),
      dict_(std::move(dict)) {}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type, std::string_view digest,
                                          std::map<std::string, std::vector<std::string>> tags) {
  if (id == 0 || digest.empty()) return StatusKnown;
  std::lock_guard<std::mutex> lock(dictMux_);
  if (dict_.Contains(id)) {
    (void)dict_.Push(id);  // now the most recently used
    return StatusKnown;
  }
  // Put and remember under one lock: otherwise the sender could take the
  // record, fail to post it and forget the identifier before it is remembered
  // here, leaving it remembered but never sent.
  api_client::Query q{id, created, std::string(type), std::string(digest), std::move(tags)};
  switch (digestChan_.TrySend(std::move(q))) {
    case ChanStatus::kOk:
      (void)dict_.Push(id);
      return StatusQueued;
    case ChanStatus::kClosed:
      return StatusKnown;  // shutting down: nothing to do
    default:
      return StatusQueueFull;
  }
}

void DigestQueue::Close() { digestChan_.Close(); }

void DigestQueue::finish() {
  if (quitFunc_) quitFunc_();
  checkinUpdate(checkin::kExited);
}

void DigestQueue::sendDigestsToAPI(polytick::TickChan* ticks) {
  checkinUpdate(checkin::kStarted);
  std::deque<api_client::Query> pending;  // oldest first, at most queueSize_
  size_t batch = kInitialBatch;
  int streak = 0;
  const auto firstOf = [&pending](size_t n) {
    return std::vector<api_client::Query>(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
  };

  while (ticks->Recv()) {
    bool closed = false;
    while (pending.size() < queueSize_) {
      api_client::Query q;
      const ChanStatus st = digestChan_.TryRecv(&q);
      if (st != ChanStatus::kOk) {
        closed = st == ChanStatus::kClosed;
        break;
      }
      if (obfuscation_ > 1) q.Digest.clear();  // the backend gets the identifier only
      pending.push_back(std::move(q));
    }
    if (closed) {
      (void)flushQueries(firstOf(pending.size()));
      finish();
      return;
    }
    if (pending.empty()) continue;

    const size_t n = std::min(batch, pending.size());
    if (!flushQueries(firstOf(n))) {
      checkinUpdate(checkin::kOK);
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(n));
      if (n < batch) {
        streak = 0;
      } else if (++streak >= kStreakToGrow && pending.size() > batch) {
        batch *= 2;
        streak = 0;
      }
      continue;
    }

    checkinUpdate(checkin::kError);
    if (pending.size() > queueSize_ / 2) {
      // The backend is not keeping up: give the backlog up rather than hold
      // it. Forgotten identifiers are queued again when next seen.
      std::lock_guard<std::mutex> lock(dictMux_);
      for (const api_client::Query& q : pending) (void)dict_.Evict(q.Id);
      pending.clear();
    }
    if (batch >= 2) batch /= 2;
    streak = 0;
  }
  finish();
}

Error DigestQueue::flushQueries(const std::vector<api_client::Query>& batch) {
  if (batch.empty()) return {};
  if (log::GetLevel() >= log::DEBUG) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < batch.size() && i < kLoggedIds; ++i) ids.push_back(Sprintf("%016x", batch[i].Id));
    if (batch.size() > kLoggedIds) ids.push_back(Sprintf("...(%d more)", batch.size() - kLoggedIds));
    log::Debugf("-> QueryAPI: %v", ids);
  }
  const api_client::Reply r = apiClient_->BulkCreate(batch);
  if (r.error) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), r.error);
    return r.error;
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return {};
}

}  // namespace tq::queries
