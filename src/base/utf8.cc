/*
 * Converts between UTF-8 bytes and code points. Decode holds the validity rules, and the functions
 * that check, count or cut a string walk it by the width Decode returns, taking ASCII bytes on a
 * shortcut that gives the same result. That width is at least 1 for non-empty input, so each of
 * those loops moves forward even through invalid bytes. Append is the opposite direction, and
 * IsPrint looks at a code point alone.
 */
#include "base/utf8.h"

namespace tq::utf8 {

Decoded Decode(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto bits = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // C0 and C1 are left to the final error return, since they could only begin overlong forms of
  // values below 0x80. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {(static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    const char32_t r = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    // The bit pattern alone admits bad values: E0 80 80 yields 0, which is overlong, and ED A0 80
    // yields the surrogate 0xD800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    const char32_t r =
        (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    // F4 90 80 80 passes the lead byte test but yields 0x110000, so the upper bound is still
    // needed.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

void Append(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the substitute goes through the three-byte branch as
  // EF BF BD.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool Valid(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = Decode(s.substr(i));
    // ASCII was handled above, so width 1 means an error here. A genuine U+FFFD in the text has
    // width 3 and passes.
    if (d.width == 1) return false;
    i += d.width;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  // An invalid byte counts as one character: 'a' followed by FF gives 2.
  for (size_t i = 0; i < s.size(); ++n) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Decode(s.substr(i)).width;
  }
  return n;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : Decode(s.substr(i)).width;
  }
  // The result is a view into the caller's bytes, and i stands on a character boundary, so no
  // valid sequence is split.
  return s.substr(0, i);
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space (a separator), soft hyphen
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r > 0x10FFFF) return false;
  struct Range {
    char32_t lo, hi;
  };
  // Format characters, separators and private-use areas.
  static constexpr Range kNotPrint[] = {
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680},
      {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},
      {0x3000, 0x3000}, {0xE000, 0xF8FF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
      {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const Range& g : kNotPrint) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  return true;
}

}  // namespace tq::utf8
