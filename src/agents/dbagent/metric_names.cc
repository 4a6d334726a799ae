#include "agents/dbagent/metric_names.h"

#include "base/strings.h"

namespace tq::dbagent {

// Both results are never longer than their input: the output is written in
// place over a buffer of the input's length, then cut to what was written.

void scrubMetricNameInto(std::string_view text, std::string& out) {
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

void digestNumbersInto(std::string_view text, std::string& out) {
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

void scrubOriginInto(std::string_view text, std::string& out) {
  std::string_view s = TrimSpace(text);
  while (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'' || s.front() == '`')) {
    s = TrimSpace(s.substr(1, s.size() - 2));
  }
  if (s.starts_with('[')) {
    s.remove_prefix(1);
    s = s.substr(0, s.find(']'));
  } else {
    s = s.substr(0, s.find(':'));
  }
  scrubMetricNameInto(s, out);
}

}  // namespace tq::dbagent
