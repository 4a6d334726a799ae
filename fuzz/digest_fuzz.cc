// libFuzzer target for the SQL digest. The first input byte picks the
// settings (length limit, stop words, column stripping, protected names), the
// second the options and tag delimiters; the rest is the SQL text. The digest
// must give exactly what a scan over an untouched copy gives and what the
// rules taken byte by byte give, and nothing may read or write out of bounds
// (run under ASan+UBSan).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/digest/digest_testing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static int last_pick = -1;
  if (data[0] != last_pick) {
    tq::digest::testing::ApplySettings(data[0]);
    last_pick = data[0];
  }
  const std::string_view sql(reinterpret_cast<const char*>(data + 2), size - 2);
  const uint32_t options = tq::digest::testing::OptionsFrom(data[1]);
  const std::string diff =
      tq::digest::testing::CompareWithReferences(sql, options, tq::digest::testing::DelimitersFrom(data[1]));
  if (!diff.empty()) {
    std::fprintf(stderr, "digest differs from a reference: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
