/*
 * Collects errors into a family and drains its sums into a sample. addSpecimens writes what has
 * accumulated and then resets the family, so each sample holds only what came since the previous
 * one. The reset also makes empty() true, which is what lets a table purge families that saw no
 * new events.
 */
#include "agents/dbagent/family.h"

namespace tq::dbagent {
namespace {

void PutCount(telemetry::Sample& sample, std::string_view prefix, std::string_view suffix, double value) {
  std::string name;
  name.reserve(prefix.size() + suffix.size());
  name += prefix;
  name += suffix;
  sample.Put(telemetry::Specimen{std::move(name), value, telemetry::kCount});
}

}  // namespace

// A linear search keeps the codes in order of first occurrence. Codes a, b, a give a total of 3,
// with a at 2 and b at 1.
void familyStats::addError(std::string_view code) {
  ++TotalErrors;
  for (errorStat& e : Errors) {
    if (e.code == code) {
      ++e.count;
      return;
    }
  }
  Errors.push_back(errorStat{std::string(code), 1});
}

// Has to clear every field that empty() tests, or a drained family would never be purged.
void familyStats::reset() {
  Count = 0;
  Duration = tq::Duration::zero();
  LockTime = tq::Duration::zero();
  Warnings = AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

// The estimator is not consulted: durations inserted without raising Count do not keep a family
// alive.
bool familyStats::empty() const {
  return Count == 0 && Duration == tq::Duration::zero() && LockTime == tq::Duration::zero() && Warnings == 0 &&
         AffectedRows == 0 && ExaminedRows == 0 && SentRows == 0 && NoIndexFlag == 0 && NoGoodIndexFlag == 0 &&
         SlowFlag == 0 && TotalErrors == 0 && RequestLen == 0 && Errors.empty();
}

void addSpecimens(std::string_view prefix, std::string_view dbTypeLabel, familyStats& f, telemetry::Sample& sample) {
  const auto put = [&](std::string_view suffix, double value) { PutCount(sample, prefix, suffix, value); };
  const auto putNonZero = [&](std::string_view suffix, uint64_t value) {
    if (value != 0) put(suffix, static_cast<double>(value));
  };
  // Timing metrics need at least one timed execution. The total time is then written even when it
  // is 0, while a zero lock time or quantile is left out.
  if (f.Count > 0) {
    put(".tput", static_cast<double>(f.Count));
    // Integer division drops the fraction: 2500 ns gives 2 and 999 ns gives 0. The quantile below
    // is a double and keeps its fraction.
    if (f.LockTime != tq::Duration::zero()) put(".lock_time_us", static_cast<double>(f.LockTime.count() / 1000));
    put(".time_us", static_cast<double>(f.Duration.count() / 1000));
    if (const double p99 = f.Quantiles.Query(0.99); p99 != 0) put(".p99_latency_us", p99 / 1000);
  }
  putNonZero(".warnings.tput", f.Warnings);
  putNonZero(".affected_rows.tput", f.AffectedRows);
  putNonZero(".rows_examined.tput", f.ExaminedRows);
  putNonZero(".rows_sent.tput", f.SentRows);
  putNonZero(".sql_bytes", f.RequestLen);
  putNonZero(".no_index.tput", f.NoIndexFlag);
  putNonZero(".no_good_index.tput", f.NoGoodIndexFlag);
  putNonZero(".slow.tput", f.SlowFlag);
  putNonZero(".errors.tput", f.TotalErrors);
  // A label adds a second set of error metrics beside the plain ones; it does not replace them.
  const bool perType = !dbTypeLabel.empty();
  if (perType && f.TotalErrors != 0)
    put(".errors." + std::string(dbTypeLabel) + ".tput", static_cast<double>(f.TotalErrors));
  for (const errorStat& e : f.Errors) {
    put(".errors." + e.code + ".tput", e.count);
    if (perType) put(".errors." + std::string(dbTypeLabel) + "." + e.code + ".tput", e.count);
  }
  // Comes last because everything above reads the sums.
  f.reset();
}

}  // namespace tq::dbagent
