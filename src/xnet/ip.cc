/*
 * Text becomes addresses and networks here, and addresses become text again. Parsing works on a
 * string view that is eaten from the front, and it must be used up for the parse to succeed.
 * IPv4-mapped addresses are folded into the 4-byte form on construction, so one address has one
 * value whichever way it was written. Network matching goes the other way and widens both sides to
 * 16 bytes, so a single prefix loop serves both families.
 */
#include "xnet/ip.h"

#include <cstdio>

namespace tq::xnet {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const std::array<uint8_t, 16>& b) {
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) {
    if (b[i] != kV4InV6Prefix[i]) return false;
  }
  return true;
}

std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    int n = 0;
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
      n = n * 10 + (s[digits] - '0');
      // Checked after each digit, so `n` stays far from overflow: "256" stops at its third digit,
      // and "0001" at its fourth.
      if (++digits > 3 || n > 255) return std::nullopt;
    }
    // "010" is ambiguous (octal in some parsers): refused.
    if (digits == 0 || (digits > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(n);
    s.remove_prefix(digits);
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups are written left to right from byte 0, and `ellipsis` keeps the byte offset at which "::"
// stood, or -1. Only after the text is used up is the part behind "::" moved to the end of the
// array.
std::optional<std::array<uint8_t, 16>> ParseV6(std::string_view s) {
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  int i = 0;
  while (i < 16) {
    int n = 0;
    size_t c = 0;
    while (c < s.size() && c < 5 && HexVal(s[c]) >= 0) n = n * 16 + HexVal(s[c++]);
    // The scan takes up to five digits, one more than a group may have, so that a too long group
    // is seen here and not split in two.
    if (c == 0 || c > 4) return std::nullopt;
    if (c < s.size() && s[c] == '.') {
      // `s` still starts at the digits just scanned as hex, so ParseV4 reads the dotted part from
      // its beginning. It needs four bytes of room, and without a "::" it must sit exactly at byte
      // 12. ParseV4 wants the entire rest, so nothing may follow it.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      std::optional<std::array<uint8_t, 4>> v4 = ParseV4(s);
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[i + k] = (*v4)[k];
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(n >> 8);
    ip[i + 1] = static_cast<uint8_t>(n);
    i += 2;
    s.remove_prefix(c);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    // For "fe80::1", `i` is 4 and `ellipsis` 2, so `n` is 12: bytes 3 and 2 move to 15 and 14,
    // then bytes 13 down to 2 become zero. The move runs from the back because source and target
    // overlap when `n` is small.
    const int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis + n - 1; j >= ellipsis; --j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" standing for no group at all
  }
  return ip;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  // The twelve bytes behind the address stay zero. Equality compares the whole array, so it relies
  // on that.
  ip.b_ = {a, b, c, d};
  ip.len_ = 4;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes) {
  if (IsMapped(bytes)) return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  IP ip;
  ip.b_ = bytes;
  ip.len_ = 16;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  for (char c : text) {
    if (c == '.') {
      if (std::optional<std::array<uint8_t, 4>> v4 = ParseV4(text)) return V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
      break;
    }
    if (c == ':') break;
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  std::optional<std::array<uint8_t, 16>> v6 = ParseV6(text);
  if (!v6) return std::nullopt;
  return V6(*v6);
}

std::array<uint8_t, 16> IP::To16() const {
  if (len_ == 16) return b_;
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < kV4InV6Prefix.size(); ++i) out[i] = kV4InV6Prefix[i];
  for (int i = 0; i < 4; ++i) out[12 + i] = b_[i];
  return out;
}

bool IP::IsLoopback() const {
  if (Is4()) return b_[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[15] == 1;
}

bool IP::IsUnspecified() const {
  for (int i = 0; i < len_; ++i) {
    if (b_[i] != 0) return false;
  }
  return true;
}

std::string IP::String() const {
  char buf[64];
  if (Is4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b_[0], b_[1], b_[2], b_[3]);
    return buf;
  }
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && b_[j] == 0 && b_[j + 1] == 0) j += 2;
    // Lengths are in bytes, so 4 means two groups. The strict comparison keeps the first of equal
    // runs.
    if (j - i > best_len && j - i >= 4) {
      best = i;
      best_len = j - i;
    }
    // Steps back to the last zero group, so the loop's own step lands just behind the run.
    if (j > i) i = j - 2;
  }
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i == best) {
      out += "::";
      i += best_len - 2;
      continue;
    }
    if (i > 0 && !out.ends_with(':')) out += ':';
    std::snprintf(buf, sizeof buf, "%x", (b_[i] << 8) | b_[i + 1]);
    out += buf;
  }
  return out;
}

std::optional<IPNet> IPNet::ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash);
  const std::string_view bits_text = text.substr(slash + 1);
  std::optional<IP> ip = IP::Parse(addr);
  // Three characters at most keep `bits` at 999 or below, so the sum cannot overflow.
  if (!ip || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  const bool v6_text = addr.find(':') != std::string_view::npos;
  if (bits > (v6_text ? 128 : 32)) return std::nullopt;
  IPNet net;
  net.base_ = *ip;
  // Compared in the 16-byte space, where an IPv4 network sits behind the mapping prefix.
  net.bits_ = v6_text ? bits : 96 + bits;
  return net;
}

bool IPNet::Contains(const IP& ip) const {
  const std::array<uint8_t, 16> a = base_.To16();
  const std::array<uint8_t, 16> b = ip.To16();
  int bits = bits_;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

}  // namespace tq::xnet
