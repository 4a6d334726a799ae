// libFuzzer target for the query-log decoding: the first input byte picks the
// server kind, the rest is a stream of query-log lines, each dispatched and
// decoded as the decoder task does, with its sample rebuilt. A line's
// arguments, split at a NUL byte, also go to the sample builder as SQL and
// bind variables directly. Any bytes must give an event or a dropped line,
// never a fault or an escaping exception (run under ASan+UBSan).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/tq-vitess-metrics/querylog.h"
#include "log/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool quiet = [] {
    tq::log::SetLevel(tq::log::ERROR);
    return true;
  }();
  (void)quiet;
  const bool vttablet = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  // One dispatcher per kind for the whole run, as the decoder task keeps one:
  // its pooled events and digest cache carry over from input to input.
  static tq::vitess::Dispatcher gate(false), tablet(true);
  tq::vitess::Dispatcher& dispatcher = vttablet ? tablet : gate;
  static tq::vitess::SampleBuilder builder;
  tq::vitess::SampleAndDigest sample;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    const auto event = dispatcher.Decode(line);
    // A sample is its SQL or a rebuilt text within the limit.
    const size_t most = std::max(tq::vitess::kMaxSampleBytes, line.size());
    if (event && event->Text().size() > most) std::abort();

    const size_t nul = line.find('\0');
    if (nul != std::string_view::npos) {
      builder.Build(line.substr(0, nul), line.substr(nul + 1), sample);
      if (sample.sample.size() > most) std::abort();
    }
  }
  return 0;
}
