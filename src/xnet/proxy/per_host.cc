#include "xnet/proxy/per_host.h"

#include "base/strings.h"
#include "xnet/addr.h"

namespace tq::xnet::proxy {

namespace {

std::string_view DropTrailingDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

void PerHost::AddFromString(std::string_view list) {
  for (size_t start = 0;;) {
    const size_t comma = list.find(',', start);
    const std::string_view entry =
        TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!entry.empty()) {
      if (entry.find('/') != std::string_view::npos) {
        if (std::optional<IPNet> net = IPNet::ParseCIDR(entry)) AddNetwork(*net);
      } else if (std::optional<IP> ip = IP::Parse(entry)) {
        AddIP(*ip);
      } else if (entry.starts_with("*.")) {
        bypass_zones_.emplace_back(DropTrailingDot(entry.substr(1)));
      } else {
        AddHost(entry);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

void PerHost::AddZone(std::string_view zone) {
  zone = DropTrailingDot(zone);
  bypass_zones_.push_back(zone.starts_with('.') ? std::string(zone) : "." + std::string(zone));
}

void PerHost::AddHost(std::string_view host) { bypass_hosts_.emplace_back(DropTrailingDot(host)); }

Dialer& PerHost::DialerForHost(std::string_view host) const {
  if (std::optional<IP> ip = IP::Parse(host)) {
    for (const IPNet& net : bypass_networks_) {
      if (net.Contains(*ip)) return *bypass_;
    }
    for (const IP& b : bypass_ips_) {
      if (b == *ip) return *bypass_;
    }
    return *def_;
  }
  for (const std::string& zone : bypass_zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return *bypass_;
  }
  for (const std::string& h : bypass_hosts_) {
    if (host == h) return *bypass_;
  }
  return *def_;
}

Result<std::unique_ptr<Conn>> PerHost::DialContext(const Context* ctx, std::string_view network,
                                                   std::string_view address) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  return DialerForHost(hp->first).DialContext(ctx, network, address);
}

}  // namespace tq::xnet::proxy
