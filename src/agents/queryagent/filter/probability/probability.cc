/*
 * Samples by chance, weighted by the time since the query's last recorded check, then caps the
 * samples of each second.
 */
#include "agents/queryagent/filter/probability/probability.h"

namespace tq::probability {

tq::Result<std::unique_ptr<ProbabilityFilter>> New(double sample_interval_seconds, int64_t slots,
                                                   tq::Random& random) {
  TQ_ASSIGN_OR_RETURN(lastseen32::Sketch sketch, lastseen32::NewSketch(slots));
  return std::make_unique<ProbabilityFilter>(sample_interval_seconds, std::move(sketch), random);
}

filter::Result ProbabilityFilter::Check(tq::Time now, const filter::Event& event, filter::Result result) {
  const uint64_t id = event.QueryID();
  const uint32_t last = sketch_.Lookup(id);
  const uint32_t second = static_cast<uint32_t>(UnixSeconds(now));
  if (last == second) return result;

  const uint32_t elapsed = second - last;
  // Returns without recording, so the waiting time keeps growing until a whole interval has
  // passed.
  if (result.Unimportant() && elapsed < sample_interval_) return result;

  const double r = random_->Float64();
  // With 50 s of 100, a draw of 0.25 fails (0.5 < 0.75) and 0.5 passes.
  if (elapsed / sample_interval_ >= 1 - r) {
    if (rate_limit_time_ != second) {
      rate_limit_time_ = second;
      rate_limit_remaining_ = kMaxSamplesPerSecond;
    }
    if (rate_limit_remaining_ > 0) {
      --rate_limit_remaining_;
      result = result.With(filter::Result::kSample);
    }
  }
  // Recorded even when the draw or the cap refused the sample.
  sketch_.Record(id, second);
  return result;
}

}  // namespace tq::probability
