#include "agents/dbagent/tags.h"

#include <cassert>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/hash.h"
#include "base/task.h"
#include "core/stats/sketch/set.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace tq::dbagent {
namespace {

constexpr int64_t kStartPendingLimit = 300;
constexpr int64_t kMaxPendingLimit = 3000;
// Reaches the maximum after an hour of sends.
constexpr int64_t kPendingLimitStep = (kMaxPendingLimit - kStartPendingLimit) / 60;
constexpr auto kSendPeriod = std::chrono::seconds(60);

// The key of a tag in the repetition sketch: the CRC-64 of
// "<query in decimal>:<key>:<value>", computed without building the text.
uint64_t TagHash(const QueryTag& t) {
  char digits[20];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), t.Query);
  (void)ec;  // 20 digits hold any 64-bit number
  uint64_t h = Crc64(std::string_view(digits, static_cast<size_t>(end - digits)));
  h = Crc64Update(h, ":");
  h = Crc64Update(h, t.Key);
  h = Crc64Update(h, ":");
  return Crc64Update(h, t.Value);
}

set::Sketch NewTagSketch(int64_t slots) {
  if (slots > kMaxTagSlots) {
    log::Warnf("max-tag-slots %d is more than the tag sketch takes; using %d", slots, kMaxTagSlots);
    slots = kMaxTagSlots;
  }
  Result<set::Sketch> s = set::NewSketch(slots);
  assert(s.ok());  // every size up to kMaxTagSlots is taken
  return std::move(*s);
}

// Whose turn it is to send: the one slot is full while a send runs. Shared
// with the send task, which frees it when done, so the task never touches
// the processor's own state.
using Token = Chan<Unit>;

// Waits on every way out of ProcessTags until no send runs, so a send never
// outlives the processor.
struct AwaitSend {
  std::shared_ptr<Token> token;
  ~AwaitSend() { (void)token->Send(Unit{}); }
};

class Processor {
 public:
  Processor(api_client::Client* client, ResultReporter* reporter, std::string_view name, telemetry::Queue* samples,
            const TagSettings& settings)
      : client_(client),
        reporter_(reporter),
        samples_(samples),
        settings_(settings),
        clock_(settings.clock != nullptr ? *settings.clock : RealClock()),
        random_(settings.random != nullptr ? *settings.random : DefaultRandom()),
        prefix_("agents." + telemetry::ScrubMetricNameComponent(name) + ".querytag."),
        sketch_(NewTagSketch(settings.maxTagSlots)),
        deadline_(clock_.Monotonic() + SendPeriod()) {}

  const std::shared_ptr<Token>& token() const { return token_; }

  void Add(QueryTag tag) {
    // Identifier 0 names no query: such a tag could never be sent.
    if (tag.Query == 0 || Blocked(tag.Key)) return;
    if (pending_ >= pendingLimit_) {
      ++discarded_;
      return;
    }
    switch (sketch_.Update(TagHash(tag))) {
      case sketch::kSeen:
        ++definitelySeen_;
        return;
      case sketch::kPerhapsSeen:
        ++perhapsSeen_;
        break;
      case sketch::kNeverSeen:
        ++neverSeen_;
        break;
    }
    table_[tag.Query][std::move(tag.Key)].push_back(std::move(tag.Value));
    ++pending_;
  }

  void Tick(Time t) {
    const SteadyTime now = clock_.Monotonic();
    if (pending_ > 0 && now > deadline_) {
      if (token_->TrySend(Unit{}) == ChanStatus::kOk) {
        deadline_ = now + SendPeriod();
        if (pendingLimit_ < kMaxPendingLimit) pendingLimit_ += kPendingLimitStep;
        Send(TakeRecords());
        Gauge("new.tput", pending_);
        pending_ = 0;
      } else {
        Gauge("send_wait.tput", 1);
      }
    }
    Gauge("sketch.definitely_seen.tput", definitelySeen_);
    Gauge("sketch.perhaps_seen.tput", perhapsSeen_);
    Gauge("sketch.never_seen.tput", neverSeen_);
    Gauge("discarded.tput", discarded_);
    definitelySeen_ = perhapsSeen_ = neverSeen_ = discarded_ = 0;
    if (sample_.GetNumMetrics() > 0) {
      sample_.Host = settings_.host;
      sample_.Timestamp = ts::FromTime(t);
      if (samples_ != nullptr) (void)samples_->Send(std::move(sample_));
      sample_ = telemetry::Sample{};
    }
  }

 private:
  bool Blocked(const std::string& key) const {
    const TagLists& l = settings_.lists;
    if (!l.allow.empty()) return !l.allow.contains(key);
    return l.deny.contains(key);
  }

  Duration SendPeriod() {
    const double factor = 0.9 + random_.Float64() / 5;
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(kSendPeriod) * factor);
  }

  std::vector<api_client::Query> TakeRecords() {
    std::vector<api_client::Query> records;
    records.reserve(table_.size());
    for (auto& [id, tags] : table_) {
      api_client::Query q;
      q.Id = id;
      q.Tags = std::move(tags);
      records.push_back(std::move(q));
    }
    table_.clear();
    return records;
  }

  // With the token held: reports the batch and starts its send, which frees
  // the token when it is over.
  void Send(std::vector<api_client::Query> records) {
    if (reporter_ != nullptr) reporter_->Report(records);
    if (client_ == nullptr || settings_.dryRun || records.empty()) {
      FreeToken(*token_);
      return;
    }
    try {
      Go("sendTags", [client = client_, token = token_, records = std::move(records)] {
        struct Free {
          Token& t;
          ~Free() { FreeToken(t); }
        } free{*token};
        sendTags(records, *client);
      });
    } catch (...) {
      // No task was started: nobody else would free the token.
      FreeToken(*token_);
      throw;
    }
  }

  static void FreeToken(Token& t) {
    Unit u;
    (void)t.TryRecv(&u);
  }

  void Gauge(const char* suffix, int64_t value) {
    if (value == 0) return;
    std::string metric = prefix_ + suffix;
    sample_.Put(telemetry::Specimen{std::move(metric), static_cast<double>(value), telemetry::kGauge});
  }

  api_client::Client* const client_;
  ResultReporter* const reporter_;
  telemetry::Queue* const samples_;
  const TagSettings& settings_;
  const Clock& clock_;
  Random& random_;
  const std::string prefix_;

  set::Sketch sketch_;
  // Query identifier -> key -> values in arrival order. Ordered, so batches
  // come out in the same order each time.
  std::map<uint64_t, std::map<std::string, std::vector<std::string>>> table_;
  int64_t pending_ = 0;
  int64_t pendingLimit_ = kStartPendingLimit;
  SteadyTime deadline_;
  std::shared_ptr<Token> token_ = std::make_shared<Token>(1);

  int64_t definitelySeen_ = 0, perhapsSeen_ = 0, neverSeen_ = 0, discarded_ = 0;
  telemetry::Sample sample_;
};

}  // namespace

void ResultLogger::Report(const std::vector<api_client::Query>& records) {
  log::Debugf("Sent tags for %d queries", records.size());
}

void sendTags(const std::vector<api_client::Query>& records, api_client::Client& client) {
  const api_client::Reply r = client.Queries.BulkCreate(records);
  if (r.error) {
    log::Warnf("can't update tags: %v", r.error);
    return;
  }
  if (const int code = r.response ? r.response->StatusCode : 0; code != 200) {
    log::Warnf("can't update tags: HTTP %d", code);
  }
}

void ProcessTags(TagQueue* tags, Chan<Time>* ticks, api_client::Client* client, ResultReporter* reporter,
                 std::string_view name, telemetry::Queue* samples, const TagSettings& settings) {
  Processor p(client, reporter, name, samples, settings);
  const AwaitSend await{p.token()};
  for (;;) {
    RecvCase<TagBatch> batch(tags);
    RecvCase<Time> tick(ticks);
    if (Select({&batch, &tick}) == 0) {
      if (!batch.ok) return;
      for (QueryTag& t : *batch.value) p.Add(std::move(t));
    } else {
      if (!tick.ok) return;
      p.Tick(*tick.value);
    }
  }
}

}  // namespace tq::dbagent
