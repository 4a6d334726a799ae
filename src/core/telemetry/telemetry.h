// Telemetry records: the one-second samples every metric producer builds and
// the aggregator sender flattens onto the wire.
//
// A `Sample` is built by one producer and then moved, with its map, through
// the telemetry queue to the sender, which owns it from then on. None of these
// types is shared between tasks; the helpers are pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/chan.h"
#include "core/ts/ts.h"

namespace tq::telemetry {

// Kind codes: the byte value of the letter.
inline constexpr uint8_t kCount = 'c';    // belongs to this sample alone
inline constexpr uint8_t kDerive = 'd';   // running total of a counter that only grows
inline constexpr uint8_t kGauge = 'g';    // level at the sample's time
inline constexpr uint8_t kTiming = 't';   // timing in nanoseconds

// One named value.
struct Specimen {
  std::string Name;  // full dot-separated metric name (also its key in the sample)
  double Value = 0;
  uint8_t Type = 0;  // one of the kind codes

  friend bool operator==(const Specimen&, const Specimen&) = default;
};

// One second of metrics for one host.
struct Sample {
  uint64_t Host = 0;  // the backend's host identifier; 0 = not known
  ts::Ts Timestamp;
  std::unordered_map<std::string, Specimen> Points;

  size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.find(std::string(name)) != Points.end(); }
  // Stores the specimen under its name, replacing one of the same name.
  void Put(Specimen s) {
    std::string key = s.Name;
    Points.insert_or_assign(std::move(key), std::move(s));
  }
};

// The telemetry queue: many producers, one sender.
using Queue = Chan<Sample>;
inline constexpr size_t kQueueCapacity = 400;

// One value flattened for the wire. `Type` and `Rate` are not written as JSON.
struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  ts::Ts Timestamp;
  double Rate = 0;  // always 0 in this agent; no format carries it
};

// Makes one component of a metric name safe: digits, a-z and '?' are kept,
// A-Z is lowered, and every run of other bytes becomes one '_' (none at the
// start). "Vt-Gate (main)" becomes "vt_gate_main_".
std::string ScrubMetricNameComponent(std::string_view text);
// The same into `out`, whose memory a caller on a hot path reuses; `text`
// must not view `out`.
void ScrubMetricNameComponentInto(std::string_view text, std::string& out);

// Replaces every maximal run of decimal digits with one '?':
// "tablet-0042.shard-80" becomes "tablet-?.shard-?".
std::string DigestNumbers(std::string_view text);
void DigestNumbersInto(std::string_view text, std::string& out);

}  // namespace tq::telemetry
