/*
 * Converts durations to and from text such as 1m30s. Formatting fills a buffer from its end, unit
 * letter first and then digits, so no length has to be known beforehand. Parsing adds up number
 * and unit pairs in unsigned nanoseconds and applies the sign last, because the lowest int64 value
 * has the magnitude 2^63, which has no positive int64 form.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/gofmt.h"

namespace tq {

namespace {

// Writes the fraction of v / 10^prec (".12") before w, without trailing zeros
// (and without the point when the fraction is zero); returns v / 10^prec.
uint64_t FormatFraction(char* buf, int& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    // Digits come lowest first, so zeros are dropped until the first nonzero one: 1500000000 with
    // prec 9 skips eight zeros, writes 5 and the point, and returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void FormatInt(char* buf, int& w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Unsigned negation is defined for the lowest int64 too, where -n would overflow.
  if (neg) u = uint64_t(0) - u;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    int prec;
    buf[--w] = 's';
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in backwards because the buffer fills from the end.
      buf[--w] = static_cast<char>(0xB5);  // micro sign, U+00B5
      buf[--w] = static_cast<char>(0xC2);
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FormatFraction(buf, w, u, prec);
    FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FormatFraction(buf, w, u, 9);
    FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Error::New(ErrorCode::kInvalid, "time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // 2^63 is let through in the loop because it is valid with a minus sign; the check after the
  // loop refuses it for positive input.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, as the product could wrap past 64 bits and look small again.
      if (v > (kMax - 1) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) overflow = true;
      ++i;
    }
    if (overflow) return invalid();
    const bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      bool fraction_overflow = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (!fraction_overflow) {
          // Fraction digits beyond what f can hold are skipped, not refused; f and scale stop
          // growing together, so their ratio stays right.
          if (f > (kMax - 1) / 10) {
            fraction_overflow = true;
          } else {
            f = f * 10 + static_cast<uint64_t>(s[i] - '0');
            scale *= 10;
          }
        }
        ++i;
      }
      post = i != 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return Error::New(ErrorCode::kInvalid, "time: missing unit in duration " + Quote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60ULL * 1000000000ULL;
    else if (u == "h") unit = 3600ULL * 1000000000ULL;
    else return Error::New(ErrorCode::kInvalid, "time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For 1.5h, f is 5 and scale is 10, so 5 * (3600e9 / 10) adds 1800000000000 to v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  // Subtracting one first keeps 2^63 within int64 before the sign change; a total of 0 wraps
  // around and still ends at 0.
  if (neg) return Duration(-static_cast<int64_t>(total - 1) - 1);
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace tq
