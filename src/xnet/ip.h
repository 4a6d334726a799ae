// IP addresses and networks as values.
//
// An `IP` is 4 bytes (IPv4) or 16 bytes (IPv6). Parsing accepts dotted IPv4
// ("10.0.0.1", no leading zeros) and the IPv6 text forms ("fe80::1",
// "::ffff:1.2.3.4"); an IPv6 text that maps an IPv4 address parses to the
// same value as the IPv4 text. Pure functions; safe from any task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tq::xnet {

class IP {
 public:
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes);

  // The address in `text`, or nullopt. An IPv4-mapped IPv6 text gives the IPv4 form.
  static std::optional<IP> Parse(std::string_view text);

  bool Is4() const { return len_ == 4; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> bytes() const { return {b_.data(), len_}; }
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> To16() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;

  // "10.0.0.1", "fe80::1" (shortest form, lower case).
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) { return a.len_ == b.len_ && a.b_ == b.b_; }

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 4;
};

// A network in CIDR notation: "10.0.0.0/8", "fd00::/8".
class IPNet {
 public:
  static std::optional<IPNet> ParseCIDR(std::string_view text);
  bool Contains(const IP& ip) const;

 private:
  IP base_;
  int bits_ = 0;
};

}  // namespace tq::xnet
