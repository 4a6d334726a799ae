/*
 * Encodes telemetry observations as text or as binary datagrams. The text encoder appends to the
 * buffer, so lines can be gathered in it; the binary encoder replaces the contents. The binary
 * encoder makes two passes over the input, first to settle how many observations fit, then to
 * write them into a buffer of exactly that size.
 */
#include "core/aggregator/format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "base/gofmt.h"

namespace tq::aggregator {
namespace {

// Integral values below 2^53 are printed as integers without going through the
// float formatter: the same text, and no temporary strings for the counters
// that make up most samples.
void appendNumber(std::string& buf, double v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  // NaN and infinities fail the first comparison, so the cast below sees only values it can hold.
  // Negative zero is excluded because an integer would lose its sign.
  if (std::fabs(v) < kExact && v == std::trunc(v) && !(v == 0 && std::signbit(v))) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, static_cast<int64_t>(v));
    buf.append(tmp, r.ptr);
    return;
  }
  buf += FormatFloatPlain(v);
}

// Shifting gives big-endian bytes whatever the machine's own order.
void putU16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}
void putU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (24 - 8 * i));
}
void putU64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (56 - 8 * i));
}

}  // namespace

void encodeObservation(const telemetry::Observation& o, std::string& buf) {
  // Host 0 means no host field at all.
  if (o.Host != 0) {
    char tmp[24];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    buf.append(tmp, r.ptr);
    buf += ' ';
  }
  buf += o.Name;
  buf += ' ';
  switch (o.Type) {
    case telemetry::kCount:
    case telemetry::kDerive:
    case telemetry::kGauge:
      appendNumber(buf, o.Value);
      break;
    case telemetry::kTiming:
      appendNumber(buf, o.Value / 1000);
      buf += "us";
      break;
    default:
      throw std::logic_error(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  buf += ' ';
  buf += static_cast<char>(o.Type);
}

Binbuf encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::string& buf,
                                size_t capacity) {
  Binbuf out;
  size_t size = kBinHeaderSize;
  for (const telemetry::Observation& o : obs) {
    if (o.Name.size() > kMaxBinNameLength) {
      ++out.consumed;
      continue;
    }
    const size_t next = size + o.Name.size() + kBinRecordOverhead;
    // Stops instead of trying later, shorter names, so what was consumed stays an unbroken prefix.
    if (next > capacity) break;
    size = next;
    ++out.consumed;
    ++out.records;
  }
  buf.clear();
  // consumed can be above zero here, when only overlong names were passed over.
  if (out.records == 0) return out;

  buf.resize(size);
  char* p = buf.data();
  putU16(p, static_cast<uint16_t>(size));
  putU16(p + 2, static_cast<uint16_t>(out.records));
  // Taken from the first input even if that observation itself gets no record.
  putU64(p + 4, obs[0].Host);
  putU32(p + 12, obs[0].Timestamp.Unix());
  p += kBinHeaderSize;
  for (size_t i = 0; i < out.consumed; ++i) {
    const telemetry::Observation& o = obs[i];
    // Must match the test in the sizing pass, or the writes would run past the buffer.
    if (o.Name.size() > kMaxBinNameLength) continue;
    putU64(p, std::bit_cast<uint64_t>(o.Value));
    p[8] = static_cast<char>(o.Type);
    p[9] = static_cast<char>(o.Name.size());
    o.Name.copy(p + kBinRecordOverhead, o.Name.size());
    p += kBinRecordOverhead + o.Name.size();
  }
  // Valid only until buf is next changed.
  out.datagram = std::string_view(buf.data(), size);
  return out;
}

}  // namespace tq::aggregator
