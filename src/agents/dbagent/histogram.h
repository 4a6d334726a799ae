// The latency histogram of the query metrics: counts of timed executions per
// latency band, written with every per-second sample.
//
// Each band has an upper bound in seconds and a unit text naming it; a
// duration falls in the first band whose bound is at least the duration, the
// last band's bound being +infinity. Metric names carry the unit texts of a
// band's lower and upper bound, left-padded with '0' to one width so that the
// names sort in band order: host.totals.queries.latency.band_0000000us_0000100us.count
// up to host.totals.queries.latency.band_1000000us_inf.count.
//
// Not locked: the histogram belongs to the query metrics task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/telemetry/telemetry.h"

namespace tq::dbagent {

struct band {
  uint64_t count = 0;
  double max = 0;       // upper bound, seconds
  std::string unitStr;  // padded, except the last band's
};

// One band as newHistogram takes it.
struct bandBound {
  double max;  // seconds
  std::string_view unit;
};

class histogram {
 public:
  // Counts one duration in its band.
  void Inc(double seconds);
  // Sets every band count to 0.
  void Reset();
  // Writes every band's count (kind 'c') into the sample.
  void AddSpecimen(telemetry::Sample& sample) const;

  const std::vector<band>& Bands() const { return bands_; }

 private:
  friend histogram newHistogram(std::string_view lowerUnit, std::string_view upperUnit, size_t minWidth,
                                std::span<const bandBound> bounds);
  std::vector<band> bands_;
  std::vector<std::string> names_;  // metric name of each band
};

// The bands of `bounds`, in order, and a last band up to +infinity named
// `upperUnit`. Unit texts are padded to the longest of them, at least
// `minWidth`; `lowerUnit` names the lower bound of the first band.
histogram newHistogram(std::string_view lowerUnit, std::string_view upperUnit, size_t minWidth,
                       std::span<const bandBound> bounds);

// The query metrics' 13 bands, from 100us to 1000000us and beyond.
histogram newLatencyHistogram();

}  // namespace tq::dbagent
