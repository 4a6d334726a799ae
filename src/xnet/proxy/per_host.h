// A dialer that sends some targets around the proxy: hosts, domains, IP
// addresses and networks listed in NO_PROXY form. Filled at start-up, then
// only read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "xnet/ip.h"
#include "xnet/proxy/proxy.h"

namespace tq::xnet::proxy {

class PerHost final : public Dialer {
 public:
  // `def` serves every target that is not bypassed; `bypass` the others.
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // A comma-separated list: "10.0.0.0/8" networks, IP addresses, "*.z" zones
  // (z and every host under it) and host names; blanks around entries are
  // trimmed, empty entries and networks that do not parse are skipped. ".z" is
  // a host name, not a zone.
  void AddFromString(std::string_view list);
  // A zone: the name and every host under it ("z" and ".z" mean the same).
  void AddZone(std::string_view zone);
  void AddHost(std::string_view host);
  void AddNetwork(const IPNet& net) { bypass_networks_.push_back(net); }
  void AddIP(const IP& ip) { bypass_ips_.push_back(ip); }

  Result<std::unique_ptr<Conn>> DialContext(const Context* ctx, std::string_view network,
                                            std::string_view address) override;

  // The dialer for `host` (exact, case-sensitive matching).
  Dialer& DialerForHost(std::string_view host) const;

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;  // each starts with '.'
  std::vector<std::string> bypass_hosts_;
};

}  // namespace tq::xnet::proxy
