// The two datagram formats read by the local telemetry aggregator.
//
// Text form: one line per observation, "[host ]name value kind", without a
// line end (the sender joins lines with '\n'). Timings (kind 't') are written
// in microseconds with the unit "us"; numbers in plain decimal with the fewest
// digits that read back exactly.
//
// Binary form, big-endian throughout: a 16-byte header (total length u16,
// record count u16, host u64, timestamp u32) and then one record per
// observation (value as IEEE-754 binary64 bits, kind u8, name length u8, the
// name bytes). Host and timestamp come from the first observation: callers put
// only observations of one sample into one datagram.
//
// Both encoders append into a caller-owned buffer and allocate only while that
// buffer still has to grow. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/telemetry/telemetry.h"

namespace tq::aggregator {

// The largest datagram the senders produce: it passes any link unfragmented.
inline constexpr size_t kMaxDatagram = 508;
inline constexpr size_t kBinHeaderSize = 16;
inline constexpr size_t kBinRecordOverhead = 10;  // value, kind, name length
// A binary record describes its name's length in one byte.
inline constexpr size_t kMaxBinNameLength = 255;

// Appends the text form of `o` to `buf`. A kind other than c, d, g or t is a
// programming error: it raises the unexpected failure "unimplemented type"
// followed by the kind character.
void encodeObservation(const telemetry::Observation& o, std::string& buf);

struct Binbuf {
  // Observations taken from the front of the input: the records written plus
  // those skipped because their name is longer than a record can describe.
  size_t consumed = 0;
  size_t records = 0;      // records in the datagram
  std::string_view datagram;  // into the buffer; empty when no record was written
};

// Replaces the contents of `buf` with one datagram holding as many leading
// observations as fit into `capacity` bytes (at most 65535). `consumed` 0
// means not even the first observation fits. An observation whose name is
// longer than 255 bytes is consumed without a record, so no record ever
// carries a length byte that differs from the name bytes after it.
Binbuf encodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::string& buf,
                                size_t capacity = kMaxDatagram);

}  // namespace tq::aggregator
