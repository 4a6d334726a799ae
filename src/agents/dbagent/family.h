// Query families: the running sums of one query identifier, database, user,
// verb, caller or comment tag between two per-second samples, the tables
// that hold them, and their metrics.
//
// A family's sums start at 0, grow with every execution counted in it, and go
// back to 0 when the family is written into a sample (`addSpecimens`). Each
// table is capped: past its cap a new key gets no family (the event still
// counts in the totals and the families it has), and the table counts how
// often that happened. Keys are looked up by views (string_view, tagRef), so
// finding an existing family allocates nothing.
//
// Not locked: families and tables belong to the query metrics task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "core/stats/quantile/quantile.h"
#include "core/telemetry/telemetry.h"

namespace tq::dbagent {

// The estimators' error bound: 0.01 for every family but the all-queries
// one, whose 0.99 quantile gets 0.001.
inline constexpr double kFamilyEpsilon = 0.01;
inline constexpr double kAllQueriesEpsilon = 0.001;

struct errorStat {
  std::string code;  // scrubbed
  uint32_t count = 0;
};

struct familyStats {
  explicit familyStats(double epsilon = kFamilyEpsilon) : Quantiles(quantile::NewTargeted(epsilon, {0.99})) {}

  uint64_t Count = 0;  // timed executions
  tq::Duration Duration{};
  tq::Duration LockTime{};
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;        // never added to in this program
  std::vector<errorStat> Errors;  // in order of first occurrence
  quantile::Stream Quantiles;     // durations in nanoseconds

  // Counts one more execution with this error code (scrubbed, not empty).
  void addError(std::string_view code);
  // Every sum to 0, the error list and the estimator emptied.
  void reset();
  // Nothing to write: every sum is 0 and no error is pending. A family
  // without timed executions can still hold rows, warnings or errors.
  bool empty() const;
};

// Writes the family's metrics (kind 'c') under `prefix` into the sample and
// resets it. `dbTypeLabel` adds the per-database-type error metrics
// (".errors.<label>.tput", ".errors.<label>.<code>.tput"); empty: none.
void addSpecimens(std::string_view prefix, std::string_view dbTypeLabel, familyStats& family,
                  telemetry::Sample& sample);

// Text keys looked up by view.
struct stringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// A comment tag's family key (both parts scrubbed), and its view.
struct tagRef {
  std::string_view name;
  std::string_view value;
};
struct tagKey {
  tagKey() = default;
  explicit tagKey(tagRef r) : name(r.name), value(r.value) {}
  std::string name;
  std::string value;
};
struct tagKeyHash {
  using is_transparent = void;
  size_t operator()(tagRef t) const {
    const size_t a = std::hash<std::string_view>()(t.name);
    return a ^ (std::hash<std::string_view>()(t.value) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
  size_t operator()(const tagKey& t) const { return (*this)(tagRef{t.name, t.value}); }
};
struct tagKeyEq {
  using is_transparent = void;
  static tagRef view(tagRef t) { return t; }
  static tagRef view(const tagKey& t) { return {t.name, t.value}; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return view(a).name == view(b).name && view(a).value == view(b).value;
  }
};

template <class Key, class Hash = std::hash<Key>, class Eq = std::equal_to<>>
class familyTable {
 public:
  using Map = std::unordered_map<Key, familyStats, Hash, Eq>;

  // At most `cap` families (a cap below 0 counts as 0).
  explicit familyTable(int64_t cap, double epsilon = kFamilyEpsilon)
      : cap_(cap < 0 ? 0 : static_cast<uint64_t>(cap)), epsilon_(epsilon) {}

  template <class K>
  familyStats* Find(const K& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  // The family of `key`, created when missing and the table has room; null
  // (and counted in Refused) when it is missing and the table is full.
  template <class K>
  familyStats* Get(const K& key) {
    if (familyStats* f = Find(key)) return f;
    if (map_.size() >= cap_) {
      ++refused_;
      return nullptr;
    }
    return &map_.try_emplace(Key(key), epsilon_).first->second;
  }

  // Removes the families with nothing left to write.
  void Purge() {
    std::erase_if(map_, [](const auto& kv) { return kv.second.empty(); });
  }
  void Clear() { map_.clear(); }
  // Families not created for want of room since the last call.
  uint64_t TakeRefused() { return std::exchange(refused_, 0); }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  uint64_t cap() const { return cap_; }
  typename Map::iterator begin() { return map_.begin(); }
  typename Map::iterator end() { return map_.end(); }
  typename Map::const_iterator begin() const { return map_.begin(); }
  typename Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
  uint64_t cap_;
  double epsilon_;
  uint64_t refused_ = 0;
};

using queryFamilies = familyTable<uint64_t>;
using nameFamilies = familyTable<std::string, stringHash>;
using tagFamilies = familyTable<tagKey, tagKeyHash, tagKeyEq>;

}  // namespace tq::dbagent
