// libFuzzer target for the record-stream decoder. The input is fed as a
// stream, in pieces whose size the first byte picks, and read to its end;
// every outcome must be a record or an error (run under ASan+UBSan), with
// the limits keeping memory bounded whatever the lengths claim.
#include <cstdint>
#include <string>

#include "core/gob/query_sample.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 16;
  tq::gob::StringSource src(std::string(reinterpret_cast<const char*>(data + 1), size - 1), chunk);
  tq::gob::QuerySampleDecoder dec(src);
  // Each successful record consumed at least one byte, so this ends.
  while (dec.Next().ok()) {
  }
  return 0;
}
