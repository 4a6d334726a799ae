#include "agents/queryagent/tagrate/tagrate.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include "base/hash.h"

namespace tq::tagrate {
namespace {

// An option value times a period can be absurd (a rate of 1e300): the size
// then saturates rather than overflowing.
int64_t SaturatingInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v < -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

Detector NewDetector(int64_t slots, uint32_t timeThreshold, double rate, Time now) {
  const int64_t n = std::min(std::max(slots, SaturatingInt64(2 * rate * timeThreshold)), kMaxSlots);
  Result<lastseen32p::Sketch> sketch = lastseen32p::NewSketch(n);
  assert(sketch.ok());  // every size up to kMaxSlots is taken
  return Detector(std::move(*sketch), ratedetector::New(rate, now), timeThreshold);
}

void Detector::AddTag(std::string_view name, std::string_view value, Time now) {
  const uint64_t h = Crc64Update(Crc64Update(Crc64(name), "="), value);
  const int64_t s = UnixSeconds(now);
  const lastseen32p::Answer a = sketch_.LookupAndUpdate(h, static_cast<uint32_t>(s));
  if (a.status != sketch::kSeen || static_cast<int64_t>(a.time) <= s - static_cast<int64_t>(timeThreshold_)) {
    rateDetector_.Inc(now, 1);
  }
}

}  // namespace tq::tagrate
