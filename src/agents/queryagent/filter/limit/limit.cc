/*
 * Lets important samples through until the minute's allowance is spent. New chooses between a
 * pass-through and a LimitFilter. Check refills both allowances when the minute changes, then
 * tests the allowance, then the sketch, and charges only a sample that passes.
 */
#include "agents/queryagent/filter/limit/limit.h"

#include "log/log.h"

namespace tq::limit {

tq::Result<std::unique_ptr<filter::Filter>> New(int64_t n) {
  if (n <= 0) return std::unique_ptr<filter::Filter>(std::make_unique<filter::DummyFilter>());
  // The sketch refuses every n beyond about a million, so n fits the counters.
  TQ_ASSIGN_OR_RETURN(lastseen32::Sketch sketch, lastseen32::NewSketch(n));
  return std::unique_ptr<filter::Filter>(std::make_unique<LimitFilter>(static_cast<uint32_t>(n), std::move(sketch)));
}

filter::Result LimitFilter::Check(tq::Time now, const filter::Event& event, filter::Result result) {
  if (!result.Sample() || !result.Important()) return result;
  const filter::Result held = result.Without(filter::Result::kSample).With(filter::Result::kRateLimited);

  const bool audit = result.Audit();
  // A reference, so the decrement at the end works on the value that the refill below may just
  // have written.
  uint32_t& counter = audit ? audited_remaining_ : remaining_;
  const uint32_t minute = static_cast<uint32_t>(UnixSeconds(now) / 60);
  if (minute != last_) {
    last_ = minute;
    remaining_ = audited_remaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", event.QueryID(), event.Action());
    return held;
  }

  if (!audit) {
    // A repeat returns before the decrement and costs nothing. Audits skip the sketch, neither
    // reading nor marking it.
    if (sampled_.Lookup(event.QueryID()) == last_) return held;  // sampled in this minute already
    sampled_.Record(event.QueryID(), last_);
  }
  --counter;
  return result;
}

}  // namespace tq::limit
