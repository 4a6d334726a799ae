#include "core/telemetry/telemetry.h"

namespace tq::telemetry {

// Both results are never longer than their input: the output is written in
// place over a buffer of the input's length, then cut to what was written.

void ScrubMetricNameComponentInto(std::string_view text, std::string& out) {
  out.resize_and_overwrite(text.size(), [text](char* p, size_t) {
    size_t n = 0;
    for (const char c : text) {
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
        p[n++] = c;
      } else if (c >= 'A' && c <= 'Z') {
        p[n++] = static_cast<char>(c - 'A' + 'a');
      } else if (n > 0 && p[n - 1] != '_') {
        p[n++] = '_';
      }
    }
    return n;
  });
}

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  ScrubMetricNameComponentInto(text, out);
  return out;
}

void DigestNumbersInto(std::string_view text, std::string& out) {
  out.resize_and_overwrite(text.size(), [text](char* p, size_t) {
    size_t n = 0;
    bool in_digits = false;
    for (const char c : text) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit) {
        p[n++] = c;
      } else if (!in_digits) {
        p[n++] = '?';
      }
      in_digits = digit;
    }
    return n;
  });
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  DigestNumbersInto(text, out);
  return out;
}

}  // namespace tq::telemetry
