#include "core/telemetry/telemetry.h"

namespace tq::telemetry {

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
      out += c;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_digits = false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit) {
      out += c;
    } else if (!in_digits) {
      out += '?';
    }
    in_digits = digit;
  }
  return out;
}

}  // namespace tq::telemetry
