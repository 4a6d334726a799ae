/*
 * Parses address texts into IPs, canonical bind texts and host:port pairs, answering bad input
 * with nullopt or an empty result instead of an error. GetBindStr accepts literal addresses only;
 * GetOrResolveBindStr tries it first, and then splits off a host and asks LookupHost. Both routes
 * end in BindText, so an address is spelled the same however it was found.
 */
#include "xnet/addr.h"

namespace tq::xnet {

namespace {

// A decimal port 0..65535, digits only.
std::optional<int> ParsePort(std::string_view s) {
  // Five digits make at most 99999, so the sum below cannot overflow an int before the range
  // check. Leading zeros pass: "00080" is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;
  return port;
}

struct AddrPort {
  IP ip;
  int port;
};

std::optional<AddrPort> ParseAddrPort(std::string_view s) {
  if (s.size() < 3) return std::nullopt;
  if (s[0] == '[') {
    // For "[::1]:80" close is 4: the address is the three characters from index 1, and the port
    // starts at index 6.
    const size_t close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    std::optional<IP> ip = IP::Parse(s.substr(1, close - 1));
    std::optional<int> port = ParsePort(s.substr(close + 2));
    if (!ip || !port) return std::nullopt;
    return AddrPort{*ip, *port};
  }
  const size_t first = s.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t last = s.rfind(':');
  std::optional<IP> ip;
  // A single colon leaves only IPv4 or "0" before it. With more, the last colon ends the address:
  // "fe80::1:5432" is fe80::1 with port 5432.
  if (first == last) {
    const std::string_view addr = s.substr(0, first);
    if (addr.size() > 6) {
      ip = IP::Parse(addr);
    } else if (addr == "0") {
      ip = IP::V6({});
    }
  } else {
    ip = IP::Parse(s.substr(0, last));
  }
  std::optional<int> port = ParsePort(s.substr(last + 1));
  if (!ip || !port) return std::nullopt;
  return AddrPort{*ip, *port};
}

// IPv6 needs the brackets to keep the port's colon apart from those of the address.
std::string BindText(const IP& ip, int port) {
  if (ip.Is4()) return ip.String() + ":" + std::to_string(port);
  return "[" + ip.String() + "]:" + std::to_string(port);
}

}  // namespace

std::optional<IP> GetIP(std::string_view text) {
  // Even the shortest address, "::", has two characters.
  if (text.size() <= 1) return std::nullopt;
  if (text[0] == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return IP::Parse(text);
}

std::string GetIPStr(std::string_view text) {
  std::optional<IP> ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::string GetBindStr(std::string_view text) {
  std::optional<AddrPort> ap = ParseAddrPort(text);
  return ap ? BindText(ap->ip, ap->port) : std::string();
}

std::optional<HostPort> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" ,@!") != std::string_view::npos) return std::nullopt;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // One bracket is cut from each end; any left over, as in "[a]b]", refuses the text.
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  std::optional<int> port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  // Literal addresses never reach the resolver. A text GetBindStr refuses may still be looked up:
  // "1:80" goes on as host "1".
  if (std::string bind = GetBindStr(text); !bind.empty()) return {bind};
  std::optional<HostPort> hp = SplitHostAndPort(text);
  if (!hp) return {};
  Result<std::vector<IP>> ips = LookupHost(hp->host);
  // A failed lookup looks the same to the caller as a malformed text.
  if (!ips.ok()) return {};
  std::vector<std::string> out;
  for (const IP& ip : *ips) out.push_back(BindText(ip, hp->port));
  return out;
}

// The returned function is never empty, so callers can invoke it unconditionally.
std::function<void()> SetDefaultNetNamespace(std::string_view) {
  return [] {};
}

}  // namespace tq::xnet
