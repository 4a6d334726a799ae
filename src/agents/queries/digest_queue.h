// The digest queue: tells the backend the digest text of each query
// identifier, once.
//
// `QueueQueryDigest` remembers the identifiers it has taken in a bounded
// least-recently-used set and puts each new one, without waiting, into a
// pending queue of `queueSize` records. A sender task started with the queue
// moves pending records into a batch buffer on every tick and posts them with
// `ApiClient::BulkCreate` in batches that start at 64, double after three
// full batches in a row while a backlog remains, and halve on each error.
// When a post fails with more than half of the buffer pending, every pending
// identifier is forgotten and its record dropped: it is queued again the next
// time it is seen, and memory stays bounded while the backend is away.
// An identifier pushed out of the set is likewise queued again when seen.
//
// Ownership: `NewDigestQueue` returns a shared handle; the sender task holds
// another until it ends. The API client is shared. The tick queue is
// borrowed: its owner (the ticker subscription) must outlive the sender,
// which `quitFunc` marks: it is called once, by the sender, when it ends
// (start-up passes the subscription's unsubscribe, capturing the
// subscription).
//
// The sender ends when the tick queue closes, or on the first tick after
// `Close`: then it posts everything pending as one batch first.
//
// Threads: `QueueQueryDigest` and `Close` may be called from any task and
// never wait for the backend. The sender reports its health under the
// check-in "SendDigestsToAPI" (Started, OK, Error, Exited).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/core.h"
#include "api-client/records.h"
#include "api-client/services.h"
#include "base/chan.h"
#include "base/error.h"
#include "core/polytick/polytick.h"
#include "core/stats/u64lru/u64lru.h"

namespace tq::queries {

// The answer to an offer.
enum QueueStatus : uint8_t {
  StatusQueued = 1,     // new identifier: queued and remembered
  StatusKnown = 2,      // remembered already (now the most recently used), or nothing to do
  StatusQueueFull = 3,  // new identifier, pending queue full: dropped and not remembered
};

// The backend's queries endpoint. Called from the sender task only.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual api_client::Reply BulkCreate(const std::vector<api_client::Query>& queries) = 0;
};

// `service` (borrowed: it must outlive the queue) as an ApiClient.
std::shared_ptr<ApiClient> FromQueriesService(api_client::QueriesService& service);

inline constexpr char kCheckinName[] = "SendDigestsToAPI";

class DigestQueue;

// Creates the queue and starts its sender on `ticks`. Fails with "invalid
// list capacity" when `lruCapacity` is 0 as an unsigned 32-bit number, and
// with "invalid queue size" when `queueSize` is below 1. `obfuscation` is the
// option query-obfuscation: above 1, only identifiers are posted (empty
// digests). `quitFunc` may be empty.
Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int queueSize, int64_t lruCapacity, int obfuscation,
                                                    std::shared_ptr<ApiClient> apiClient, polytick::TickChan* ticks,
                                                    std::function<void()> quitFunc);

class DigestQueue {
 public:
  // Offers the digest of query `id`; never waits. Identifier 0, an empty
  // digest or a closed queue: StatusKnown, nothing remembered.
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type, std::string_view digest,
                               std::map<std::string, std::vector<std::string>> tags);

  // Closes the pending queue; later offers are ignored. A sender still
  // running posts what is pending on its next tick and ends.
  void Close();

  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

 private:
  friend Result<std::shared_ptr<DigestQueue>> NewDigestQueue(int, int64_t, int, std::shared_ptr<ApiClient>,
                                                             polytick::TickChan*, std::function<void()>);
  DigestQueue(size_t queueSize, u64lru::Lru dict, int obfuscation, std::shared_ptr<ApiClient> apiClient,
              std::function<void()> quitFunc);

  // The sender task's body.
  void sendDigestsToAPI(polytick::TickChan* ticks);
  // Posts `batch` as one request; an empty batch succeeds.
  Error flushQueries(const std::vector<api_client::Query>& batch);
  void finish();

  const std::shared_ptr<ApiClient> apiClient_;
  const int obfuscation_;
  const size_t queueSize_;
  Chan<api_client::Query> digestChan_;
  std::function<void()> quitFunc_;  // the sender's

  std::mutex dictMux_;  // guards dict_; held across the put into digestChan_
  u64lru::Lru dict_;
};

}  // namespace tq::queries
