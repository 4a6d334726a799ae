/*
 * Reads option values from text and prints them back. Signed integers go through the unsigned
 * reader, which handles prefixes and overflow, and both number readers skip underscores while
 * scanning, then have their placement checked on the full text. The bool and duration setters
 * store only after a successful read, so a bad text leaves the variable alone; the list setter
 * clears its items first.
 */
#include "config/value.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/gofmt.h"
#include "base/strings.h"

namespace tq::config {

namespace {

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61) but also alters other characters, so compare
// the result only with letters.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Whether the underscores of a number sit only between digits (or between a
// base prefix and a digit), as number literals allow.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // A base prefix counts as a digit, so 0x_1 passes, while _1, 1__2 and 1_ fail.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Rejects an underscore before a point or exponent letter, as in 1_.5; the '!' state set next
    // rejects one right after it, as in 1._5.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Error ErrParse() { return Error::New(ErrorCode::kInvalid, "parse error"); }
Error ErrRange() { return Error::New(ErrorCode::kInvalid, "value out of range"); }

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return ErrParse();
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return ErrParse();
  const std::string_view s0 = s;
  int base = 10;
  // A prefix needs at least one character after it: a bare "0x" falls to the octal case, where 'x'
  // is no digit. "0" also lands there, leaves nothing to scan and yields 0; "010" yields 8.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. For 8 bits the
  // maximum is 255.
  const uint64_t max_val = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  // The smallest n whose product with the base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const uint64_t cutoff = ~uint64_t(0) / static_cast<uint64_t>(base) + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return ErrParse();
    }
    if (d >= base) return ErrParse();
    if (n >= cutoff) return ErrRange();
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches a sum that wraps past 64 bits, the second a narrower destination:
    // with 8 bits, "256" gives 25 * 10 + 6 = 256 > 255. Scanning stops here, so "300x" reports the
    // range, not the bad letter.
    if (n1 < n || n1 > max_val) return ErrRange();
    n = n1;
  }
  // Needs the text with its prefix, since 0x_1f is allowed but the remaining _1f alone would not
  // be.
  if (underscores && !UnderscoreOK(s0)) return ErrParse();
  return n;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return ErrParse();
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  Result<uint64_t> un = ParseUint(s, bits);
  if (!un.ok()) return un.error();
  // With 8 bits the reader above admits magnitudes up to 255; the cutoff of 128 then allows 127
  // and -128 but neither 128 nor -129.
  const uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (!neg && *un >= cutoff) return ErrRange();
  if (neg && *un > cutoff) return ErrRange();
  // Negating in unsigned arithmetic keeps the lowest value valid: 2^63 has no positive int64_t to
  // negate.
  return neg ? static_cast<int64_t>(uint64_t(0) - *un) : static_cast<int64_t>(*un);
}

Result<double> ParseFloat(std::string_view s) {
  if (s.empty()) return ErrParse();
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  // Equal sizes mean no sign was stripped; a signed nan goes on and fails for lack of digits.
  if (EqualFold(body, "nan") && body.size() == s.size()) return std::nan("");

  // Check the shape: digits with at most one point, at least one digit, and
  // an exponent (e for decimal, p for hexadecimal, where it is required).
  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  // The hexadecimal reader of from_chars takes no 0x, so the copy starts after it: 0x1p-2 becomes
  // 1p-2 and reads as 0.25.
  size_t i = hex ? 2 : 0;
  bool digits = false, point = false, underscores = false;
  std::string clean;
  clean.reserve(body.size());
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (point) return ErrParse();
      point = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      digits = true;
    } else {
      break;
    }
    clean += c;
  }
  if (!digits) return ErrParse();
  bool negative_exponent = false;
  if (i < body.size()) {
    const char e = Lower(body[i]);
    if (e != (hex ? 'p' : 'e')) return ErrParse();
    clean += e;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      negative_exponent = body[i] == '-';
      clean += body[i++];
    }
    bool exp_digits = false;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') return ErrParse();
      exp_digits = true;
      clean += c;
    }
    if (!exp_digits) return ErrParse();
  } else if (hex) {
    return ErrParse();  // a hexadecimal mantissa needs its 'p' exponent
  }
  if (underscores && !UnderscoreOK(s)) return ErrParse();

  double v = 0;
  const char* first = clean.data();
  const char* last = clean.data() + clean.size();
  const auto [ptr, ec] = std::from_chars(first, last, v, hex ? std::chars_format::hex : std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small reads as zero; too large is out of range (the reader's
    // verdict is the same for both, so tell them apart by the exponent).
    if (negative_exponent) return neg ? -0.0 : 0.0;
    return ErrRange();
  }
  if (ec != std::errc() || ptr != last) return ErrParse();
  return neg ? -v : v;
}

Error StringSlice::Set(std::string_view text) {
  items_.clear();
  size_t start = 0;
  // For "a,,b," the pieces are a, an empty one, b and a last empty one at the end of the text;
  // only a and b are kept.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    if (comma > start) items_.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  if (items_.empty()) return Error::New(ErrorCode::kInvalid, "empty list");
  return Error();
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0) out += ',';
    out += items_[i];
  }
  return out;
}

Error StringChoose::Set(std::string_view word) {
  auto it = options_.find(std::string(word));
  if (it == options_.end()) return Error::New(ErrorCode::kInvalid, "value not allowed");
  choice_ = it->first;
  return Error();
}

int StringChoose::Number() const {
  auto it = options_.find(choice_);
  // An allowed word may itself be numbered 0, so 0 alone does not prove the word unknown.
  return it == options_.end() ? 0 : it->second;
}

Error Version::Set(std::string_view) { return Error::New(ErrorCode::kInvalid, "version is not settable"); }

namespace internal {

std::string FormatSigned(int64_t v) { return std::to_string(v); }
std::string FormatUnsigned(uint64_t v) { return std::to_string(v); }
// Floats arrive widened to double, so bits carries the variable's own width.
std::string FormatFloatValue(double v, int bits) { return FormatFloat(v, 'g', -1, bits); }

Error BoolValue::Set(std::string_view text) {
  Result<bool> r = ParseBool(text);
  if (!r.ok()) return r.error();
  *v_ = *r;
  return Error();
}

Error DurationValue::Set(std::string_view text) {
  Result<Duration> r = ParseDuration(text);
  // Replaces the duration reader's own error, so that bad durations fail like the other plain
  // kinds.
  if (!r.ok()) return ErrParse();
  *v_ = *r;
  return Error();
}

}  // namespace internal

}  // namespace tq::config
