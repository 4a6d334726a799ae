// The sample intake of on-host mode: the reader of one connection of the
// sample link. It decodes the capture agent's sample records and puts them on
// the sample queue, without waiting (a full queue discards the sample) unless
// asked to wait. One reader per connection; it returns when the connection
// ends or fails, and the link then waits for the capture agent again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agents/metricagent/upload.h"
#include "core/gob/gob.h"
#include "npipe/npipe.h"

namespace tq::metricagent {

inline constexpr char kIntakeCheckin[] = "collectQuerySamples";

// Called with each sample before it is queued; it may replace it.
using SampleCallback = std::function<void(std::shared_ptr<api_client::QuerySample>&)>;

// Reads samples from `conn` until it ends or fails (WARN "error reading
// sample: ..."). Check-in "collectQuerySamples": "Started", "OK" or "Error"
// per record, an exited status at the end. With disable-sampling the records
// are read and dropped. A sample whose latency is not a finite number is
// dropped (it could not be written as JSON), counted, with one WARN per
// connection.
void CollectQuerySamples(gob::Source& conn, SampleQueue& samples, bool blocking, const SampleCallback& callback);

// A connection of the sample link as the reader's byte source.
class PipeSource final : public gob::Source {
 public:
  explicit PipeSource(npipe::PipeConn& conn) : conn_(conn) {}
  Result<size_t> Read(char* buf, size_t n) override { return conn_.Read(std::span<char>(buf, n)); }

 private:
  npipe::PipeConn& conn_;
};

}  // namespace tq::metricagent
