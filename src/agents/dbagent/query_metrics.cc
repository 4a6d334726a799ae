/*
 * Turns a stream of query events into one telemetry sample per tick. `Add` collects pointers to
 * the families an event belongs to (query, database, user, caller, verb, tags, totals) and then
 * adds the event's numbers to all of them in one loop. `Tick` writes the families that have
 * something to report, and `Minute` reports full tables and purges the families. The query tags
 * take a second path: they gather in a batch that `FlushTags` hands to the tag processor, while a
 * rate detector decides in `WriteTags` whether the tag families may be sent at all. The tables,
 * the batch and the detector are shared by these steps without a lock, so they must run on one
 * task.
 */
#include "agents/dbagent/query_metrics.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <span>
#include <utility>

#include "agents/dbagent/metric_names.h"
#include "base/strings.h"
#include "core/digest/tag.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace tq::dbagent {
namespace {

// A letter's position is its index in `queries_`, so 'f' selects table 1. A letter added here
// needs a further table in that array and in the constructor, or `Add` would index past its end.
constexpr std::string_view kActions = "qfepc";  // the query-family tables, in this order
constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";
// One insertion into the estimators per interval, whatever the query rate:
// about 3000 a second at most.
constexpr auto kInsertEvery = std::chrono::nanoseconds(333'333);
constexpr uint32_t kTagRateSeconds = 60;
// Tags kept for one hand-over at most.
constexpr size_t kMaxTagBatch = 16384;

// max-avg-digest-rate compared with a count: negative and NaN count as 0,
// anything beyond 2^64 as the largest count.
uint64_t SaturatingUint64(double v) {
  // Written as a negated comparison because every comparison with NaN is false, which sends NaN
  // here too. The range checks come before the cast, since casting a double that does not fit is
  // undefined. A rate of 10.9 becomes 10.
  if (!(v > 0)) return 0;
  if (v >= 0x1p64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Durations from the query log are not checked for sense; a sum of absurd
// ones stops at the largest duration instead of wrapping.
tq::Duration SaturatingAdd(tq::Duration a, tq::Duration b) {
  int64_t r;
  // A sum can only overflow when both operands have the same sign, so the sign of `b` alone tells
  // which end was passed: the largest duration plus 1 ns stays the largest duration.
  if (__builtin_add_overflow(a.count(), b.count(), &r)) {
    r = b.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return tq::Duration(r);
}

// The mark of the agent's own EXPLAIN statements.
bool HasExplainMark(std::span<const digest::Tag> tags) {
  for (const digest::Tag& t : tags) {
    if (t.Name == "tqopts" && t.Value == "sampleexplain") return true;
  }
  return false;
}

// The id is padded to 16 hex digits, so every name has the same length: action 'q' with id 255
// gives host.queries.q.00000000000000ff. That is 31 characters, which fits the buffer with its
// terminator.
std::string QueryPrefix(char action, uint64_t id) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "host.queries.%c.%016" PRIx64, action, id);
  return buf;
}

// The UTC time to the second, as a log line shows it.
std::string TimeText(Time t) {
  // Rounding down, not towards zero, keeps the time of day between 0 and 86399 seconds for times
  // before 1970 as well.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(secs - day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d +0000 UTC", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

// Writes each non-empty family under the prefix followed by its key, so the key "shop" in the
// database table becomes host.dbs.shop. One string is reused for all names to save allocations.
template <class Table>
void WriteFamilies(std::string_view prefix, Table& table, telemetry::Sample& sample) {
  std::string name;
  for (auto& [key, family] : table) {
    if (family.empty()) continue;  // would write nothing
    name.assign(prefix);
    name += key;
    addSpecimens(name, "", family, sample);
  }
}

}  // namespace

// `clock_` is declared before `currentSecond_` and `lastInsert_`, which read it while they are
// initialised; that order must stay. The clock is held by reference, so one given in the settings
// must outlive this object.
QueryMetrics::QueryMetrics(const MetricsSettings& settings, HighTagRateAction onHighTagRate, TagQueue* tags,
                           api_client::Client* client)
    : settings_(settings),
      clock_(settings.clock != nullptr ? *settings.clock : RealClock()),
      onHighTagRate_(std::move(onHighTagRate)),
      tags_(tags),
      client_(client),
      disableTagging_(settings.disableTagging),
      queries_{queryFamilies(settings.maxQuerySlots), queryFamilies(settings.maxQuerySlots),
               queryFamilies(settings.maxQuerySlots), queryFamilies(settings.maxQuerySlots),
               queryFamilies(settings.maxQuerySlots)},
      dbs_(settings.maxQuerySlots),
      users_(settings.maxQuerySlots),
      verbs_(settings.maxQuerySlots),
      callers_(settings.maxQuerySlots),
      tagFamilies_(settings.maxQuerySlots),
      histogram_(newLatencyHistogram()),
      currentSecond_(FromUnix(UnixSeconds(clock_.Now()))),
      lastInsert_(clock_.Monotonic()) {
  // The default action captures `this`, and `guard_` below points at two members. Both rely on the
  // object staying at its address, which the deleted copy operations ensure.
  if (!onHighTagRate_) {
    onHighTagRate_ = [this](const std::string& name) {
      log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
      disableTagging_ = true;
    };
  }
  guard_.agentLabel = settings_.agentLabel;
  guard_.maxAvgDigestRate = settings_.maxAvgDigestRate;
  guard_.clock = &clock_;
  guard_.disableTagging = &disableTagging_;
  // Without tagging there is no detector, so its users test `detector_` first.
  if (!disableTagging_) ResetDetector();
}

// Replaces any earlier detector together with its history, so the new one starts watching from the
// current time.
void QueryMetrics::ResetDetector() {
  detector_.emplace(
      tagrate::NewDetector(settings_.maxSampleSlots, kTagRateSeconds, settings_.maxAvgDigestRate, clock_.Now()));
}

void QueryMetrics::OfferTag(uint64_t id, std::string_view key, std::string_view value) {
  // The check of `tagged_` keeps back the database, user and origin tags of the agent's own
  // EXPLAIN statements too, although their callers test only `disableTagging_`.
  if (tags_ == nullptr || !tagged_) return;
  tagBatch_.push_back(QueryTag{id, std::string(key), std::string(value)});
  // A caller that never flushes still holds a bounded batch.
  if (tagBatch_.size() >= kMaxTagBatch) FlushTags();
}

void QueryMetrics::FlushTags() {
  // Tags are kept only when there is a queue, so a batch that is not empty also means `tags_` is
  // not null.
  if (tagBatch_.empty()) return;
  // Counted before the move, because the batch's size is not dependable afterwards.
  const size_t n = tagBatch_.size();
  // A full queue drops the batch: the tag processor is behind, and the
  // metrics must not wait for it.
  if (tags_->TrySend(std::move(tagBatch_)) != ChanStatus::kOk) {
    tagsRefused_ += n;
    if (settings_.losses != nullptr) settings_.losses->Count(Loss::kTagQueueFull, n);
  }
  // Sent or refused, the batch has been moved from; assigning a new one puts it back into a known,
  // empty state.
  tagBatch_ = TagBatch();
}

void QueryMetrics::AddTags(const query::QueryEvent& event, uint64_t id) {
  bool used = false;
  for (const digest::Tag& t : event.Tags()) {
    scrubMetricNameInto(t.Name, tagName_);
    scrubMetricNameInto(t.Value, tagValue_);
    // Scrubbing may leave nothing of a name or a value, and such a tag could not form a metric
    // name.
    if (tagName_.empty() || tagValue_.empty()) continue;
    used = true;
    // The pointer is used only at the end of `Add`, so the table has to keep this family in place
    // while later tags add theirs.
    Use(tagFamilies_.Get(tagRef{tagName_, tagValue_}));
    if (detector_) detector_->AddTag(tagName_, tagValue_, currentSecond_);
    OfferTag(id, tagName_, tagValue_);
  }
  // Added once per event, however many tags it has: a timed event with three different tags counts
  // once in each of their families but once here.
  if (used) list_.push_back(&allTagged_);
}

// Works in two halves: first it finds the families and offers the tags, then it adds the numbers.
// Blacklisted events and those whose action is empty or has an unknown first letter return before
// anything is counted.
void QueryMetrics::Add(const query::QueryEvent& event) {
  if (event.IsBlacklisted()) return;
  const std::string_view action = event.Action();
  const size_t table = action.empty() ? std::string_view::npos : kActions.find(action.front());
  if (table == std::string_view::npos) return;
  const tq::Duration duration = event.Duration();
  // Decides whether the event counts as an execution with a duration. Action 'c' is timed even at
  // zero duration; the others need a positive duration and must not be cursor operations. Untimed
  // events still add their rows, warnings and errors.
  const bool timed = (duration > tq::Duration::zero() && !event.IsCursorOp()) || action.front() == 'c';
  const uint64_t id = event.QueryID();
  const bool explain = HasExplainMark(event.Tags());
  // Only tag-processed events offer query tags; the tags of steps below are
  // offered as they come, which keeps their order.
  tagged_ = !explain && !disableTagging_;

  // Drops the pointers of the previous event, which may be stale by now: `WriteTags` and `Minute`
  // remove families between events.
  list_.clear();
  list_.push_back(&all_);
  Use(queries_[table].Get(id));

  if (!settings_.disableDbMetrics) {
    std::string_view db = event.Database();
    if (db.empty()) {
      db = kUnknownDatabase;
    } else if (db != kUnknownDatabase) {
      scrubMetricNameInto(TrimSpace(db), db_);
      db = db_.empty() ? kUnknownDatabase : std::string_view(db_);
    }
    if (db != kUnknownDatabase) {
      // The tag carries the name before its numbers are digested, while the family below is keyed
      // by the digested name. This lets several databases share one family and still be told apart
      // by tag.
      if (!disableTagging_) OfferTag(id, "db", db);
      if (settings_.digestMetrics) {
        // `db` still views `db_` here, so the digested name needs a buffer of its own.
        digestNumbersInto(db, dbKey_);
        db = dbKey_;
      }
    }
    Use(dbs_.Get(db));
  }

  if (!settings_.disableUserMetrics) {
    if (const std::string_view user = event.User(); !user.empty()) {
      scrubMetricNameInto(TrimSpace(user), user_);
      if (!user_.empty()) {
        if (!disableTagging_ && user_ != kUnknownUser) OfferTag(id, "user", user_);
        Use(users_.Get(std::string_view(user_)));
      }
    }
  }

  if (!settings_.disableCallerMetrics) {
    if (const std::string_view origin = event.Origin(); !origin.empty()) {
      scrubOriginInto(origin, caller_);
      if (!caller_.empty()) {
        if (!disableTagging_) OfferTag(id, "origin", caller_);
        Use(callers_.Get(std::string_view(caller_)));
      }
    }
  }

  if (const std::string_view verb = event.Verb(); !verb.empty()) {
    // The table's keys are scrubbed names, so a direct hit spares the scrubbing. Only a miss pays
    // for it.
    if (familyStats* f = verbs_.Find(verb)) {
      Use(f);
    } else {
      scrubMetricNameInto(verb, verb_);
      if (!verb_.empty()) Use(verbs_.Get(std::string_view(verb_)));
    }
  }

  if (tagged_) AddTags(event, id);

  bool insert = false;
  if (timed) {
    const SteadyTime now = clock_.Monotonic();
    // `lastInsert_` moves only when a duration is taken. With events 0.1, 0.2 and 0.4 ms after the
    // last insertion, only the third is inserted, and into every family on its list.
    if (now - lastInsert_ >= kInsertEvery) {
      insert = true;
      lastInsert_ = now;
    }
    const double seconds = static_cast<double>(duration.count()) / 1e9;
    // A duration of exactly one microsecond is left out of the histogram; 1001 ns is the shortest
    // that enters.
    if (seconds > 0.000001) histogram_.Inc(seconds);
  }

  // Stays empty for the agent's own EXPLAIN statements. Their time and rows are counted below, but
  // not their errors, warnings or index flags.
  std::string_view code;
  if (!explain) {
    if (const std::string_view error = event.Error(); !error.empty()) {
      scrubMetricNameInto(error, error_);
      code = error_;
    }
  }
  const tq::Duration lockTime = event.LockTime();
  const uint64_t affected = event.AffectedRows(), examined = event.ExaminedRows(), sent = event.SentRows();
  const uint64_t warnings = event.Warnings();
  const bool slow = event.SlowQueryFlag(), badIndex = event.BadIndexFlag(), noIndex = event.NoIndexFlag();
  // The estimators take nanoseconds, whereas the histogram above takes seconds.
  const double nanos = static_cast<double>(duration.count());
  for (familyStats* f : list_) {
    if (timed) {
      ++f->Count;
      f->Duration = SaturatingAdd(f->Duration, duration);
      f->LockTime = SaturatingAdd(f->LockTime, lockTime);
    }
    f->AffectedRows += affected;
    f->ExaminedRows += examined;
    f->SentRows += sent;
    if (!explain) {
      f->Warnings += warnings;
      f->SlowFlag += slow;
      f->NoGoodIndexFlag += badIndex;
      f->NoIndexFlag += noIndex;
      if (!code.empty()) f->addError(code);
    }
    if (insert) f->Quantiles.Insert(nanos, 1);
  }

  ++events_;
  if (event.DigestIsTruncated()) ++truncated_;
}

// Writes the tag families or discards them; nothing is carried over to the next second. The gauges
// describing the tag rate are sent in either case, as long as tagging is on and a tagged execution
// was counted.
void QueryMetrics::WriteTags(telemetry::Sample& sample) {
  bool write = false;
  if (allTagged_.Count > 0 && !disableTagging_ && detector_) {
    const std::string gauge = "agents." + settings_.agentLabel + ".tags.";
    sample.Put(telemetry::Specimen{gauge + "avg_tput", detector_->PreviousAvgRate(), telemetry::kGauge});
    sample.Put(telemetry::Specimen{gauge + "per_tag_totals", static_cast<double>(allTagged_.Count), telemetry::kGauge});
    const bool high = detector_->HighRate();
    const bool primed = detector_->Primed(clock_.Now());
    if (high) sample.Put(telemetry::Specimen{gauge + "high_rate", 1, telemetry::kGauge});
    if (primed) sample.Put(telemetry::Specimen{gauge + "primed", 1, telemetry::kGauge});
    // When the high rate has been handled, this second's tags are not written and the detector
    // starts afresh, unless handling it turned tagging off.
    if (high && handleHighTagRate(tagFamilies_, onHighTagRate_, settings_.host, client_, guard_)) {
      if (!disableTagging_) ResetDetector();
    } else {
      // Until the detector has watched long enough, a busy second of tags is
      // held back: it may be the start of an explosion.
      write = primed || allTagged_.Count < SaturatingUint64(settings_.maxAvgDigestRate);
    }
  }
  if (write) {
    std::string name;
    for (auto& [key, family] : tagFamilies_) {
      if (family.empty()) continue;
      name.assign("host.queries.tagged.");
      name += key.name;
      name += '.';
      name += key.value;
      addSpecimens(name, "", family, sample);
    }
    addSpecimens("host.totals.queries.tagged", "", allTagged_, sample);
  } else if (allTagged_.Count != 0 || !tagFamilies_.empty()) {
    // Held-back counts must go, or they would be added to the next second's. With a limit of 10
    // and a detector that is not primed, 9 tagged executions are written and 10 are discarded
    // here.
    tagFamilies_.Clear();
    allTagged_.reset();
  }
}

std::optional<telemetry::Sample> QueryMetrics::Tick(Time t) {
  // Set before the early return, so that tags added after an idle tick are still filed under the
  // right second.
  currentSecond_ = FromUnix(UnixSeconds(t));
  bool any = false;
  for (const queryFamilies& q : queries_) any = any || !q.empty();
  if (!any && !settings_.dryRun) return std::nullopt;

  telemetry::Sample sample;
  sample.Host = settings_.host;
  sample.Timestamp = ts::FromTime(t);
  // Only the query families and the all-queries total carry this label; the other tables are
  // written with an empty one.
  const std::string_view perType = settings_.dbTypeLabel;
  for (size_t i = 0; i < queries_.size(); ++i) {
    for (auto& [id, family] : queries_[i]) {
      if (family.empty()) continue;  // would write nothing
      addSpecimens(QueryPrefix(kActions[i], id), perType, family, sample);
    }
  }
  // An all-queries family without timed executions carries its other sums
  // over to the next second.
  if (all_.Count > 0) addSpecimens("host.totals.queries", perType, all_, sample);
  WriteFamilies("host.dbs.", dbs_, sample);
  WriteFamilies("host.users.", users_, sample);
  WriteFamilies("host.verbs.", verbs_, sample);
  WriteFamilies("host.callers.", callers_, sample);
  WriteTags(sample);
  histogram_.AddSpecimen(sample);
  // Cleared after writing, so each histogram covers only the events since the previous one.
  histogram_.Reset();

  // Tested before the two running counters are added, since they would otherwise make every sample
  // look non-empty. A dry run returns its sample even when it is empty.
  if (sample.Points.empty() && !settings_.dryRun) return std::nullopt;
  sample.Put(telemetry::Specimen{"agents." + settings_.agentLabel + ".queries.tput", static_cast<double>(events_),
                                 telemetry::kDerive});
  sample.Put(telemetry::Specimen{"host.totals.queries.digest_truncated.tput", static_cast<double>(truncated_),
                                 telemetry::kDerive});
  return sample;
}

void QueryMetrics::Minute(Time t) {
  log::Debugf("minute ticker %s", TimeText(t));
  uint64_t queries = 0;
  for (queryFamilies& q : queries_) queries += q.TakeRefused();
  const uint64_t dbs = dbs_.TakeRefused(), users = users_.TakeRefused(), verbs = verbs_.TakeRefused(),
                 callers = callers_.TakeRefused(), tags = tagFamilies_.TakeRefused();
  if (const uint64_t all = queries + dbs + users + verbs + callers + tags; all > 0) {
    log::Printf(
        "family tables full at %d entries: %d times in the last minute an event found no room for its family "
        "(query %d, database %d, user %d, verb %d, caller %d, tag %d); those events still count in the totals",
        settings_.maxQuerySlots, all, queries, dbs, users, verbs, callers, tags);
  }
  // Families that had nothing since the last sample go; one that took an
  // event without timing after it still holds sums for the next sample.
  for (queryFamilies& q : queries_) q.Purge();
  dbs_.Purge();
  users_.Purge();
  verbs_.Purge();
  callers_.Purge();
  tagFamilies_.Purge();
}

}  // namespace tq::dbagent
