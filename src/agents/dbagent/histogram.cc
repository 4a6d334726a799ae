/*
 * Builds the latency bands and their metric names once, then only counts. Bands and names are
 * filled in the same order, so one index serves both when counts are written. Writing leaves the
 * counts as they are; they grow until Reset, which keeps bounds and names.
 */
#include "agents/dbagent/histogram.h"

#include <algorithm>
#include <limits>

namespace tq::dbagent {
namespace {

std::string Padded(std::string_view unit, size_t width) {
  // The check keeps the unsigned subtraction from wrapping when the unit is longer than the width.
  std::string out(width > unit.size() ? width - unit.size() : 0, '0');
  out += unit;
  return out;
}

constexpr bandBound kLatencyBands[] = {
    {0.0001, "100us"},  {0.0005, "500us"},  {0.001, "1000us"},  {0.005, "5000us"},
    {0.01, "10000us"},  {0.02, "20000us"},  {0.04, "40000us"},  {0.08, "80000us"},
    {0.16, "160000us"}, {0.32, "320000us"}, {0.64, "640000us"}, {1.0, "1000000us"},
};

}  // namespace

histogram newHistogram(std::string_view lowerUnit, std::string_view upperUnit, size_t minWidth,
                       std::span<const bandBound> bounds) {
  size_t width = minWidth;
  for (const bandBound& b : bounds) width = std::max(width, b.unit.size());
  histogram h;
  for (const bandBound& b : bounds) h.bands_.push_back(band{0, b.max, Padded(b.unit, width)});
  h.bands_.push_back(band{0, std::numeric_limits<double>::infinity(), std::string(upperUnit)});
  std::string lower = Padded(lowerUnit, width);
  // Each band's lower text is the upper text of the band before it.
  for (const band& b : h.bands_) {
    h.names_.push_back("host.totals.queries.latency.band_" + lower + "_" + b.unitStr + ".count");
    lower = b.unitStr;
  }
  return h;
}

histogram newLatencyHistogram() { return newHistogram("0us", "inf", 9, kLatencyBands); }

void histogram::Inc(double seconds) {
  // Bounds are inclusive, so 0.0001 falls in the first band; NaN matches no band and is not
  // counted.
  for (band& b : bands_) {
    if (seconds <= b.max) {
      ++b.count;
      return;
    }
  }
}

void histogram::Reset() {
  for (band& b : bands_) b.count = 0;
}

void histogram::AddSpecimen(telemetry::Sample& sample) const {
  for (size_t i = 0; i < bands_.size(); ++i) {
    sample.Put(telemetry::Specimen{names_[i], static_cast<double>(bands_[i].count), telemetry::kCount});
  }
}

}  // namespace tq::dbagent
