// The environment's HTTP proxy rules (HTTP_PROXY, HTTPS_PROXY, NO_PROXY).
#include "base/strings.h"
#include "port/process.h"
#include "xnet/addr.h"
#include "xnet/http.h"

namespace tq::xnet {

namespace {

std::string EnvAny(const char* upper, const char* lower) {
  if (std::optional<std::string> v = port::Getenv(upper); v && !v->empty()) return *v;
  return port::Getenv(lower).value_or("");
}

// A proxy setting as a URL; "host:port" and other scheme-less values are http.
std::optional<Url> ParseProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  Result<Url> u = ParseURL(value);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5")) {
    if (Result<Url> plain = ParseURL("http://" + value); plain.ok()) return *plain;
  }
  if (!u.ok()) return std::nullopt;
  return *u;
}

struct NoProxy {
  bool all = false;
  struct IPRule {
    std::optional<IPNet> net;
    std::optional<IP> ip;
    std::string port;
  };
  struct DomainRule {
    std::string suffix;       // starts with '.'
    bool match_host = false;  // the suffix without its dot matches too
    std::string port;
  };
  std::vector<IPRule> ips;
  std::vector<DomainRule> domains;

  explicit NoProxy(std::string_view list) {
    for (size_t start = 0;;) {
      const size_t comma = list.find(',', start);
      const std::string entry = ToLower(
          TrimSpace(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
      if (!entry.empty()) Add(entry);
      if (all || comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }

  void Add(const std::string& entry) {
    if (entry == "*") {
      all = true;
      return;
    }
    if (std::optional<IPNet> net = IPNet::ParseCIDR(entry)) {
      ips.push_back({net, std::nullopt, ""});
      return;
    }
    std::string host = entry;
    std::string port;
    if (Result<std::pair<std::string, std::string>> hp = SplitHostPort(entry); hp.ok()) {
      host = hp->first;
      port = hp->second;
      if (host.empty()) return;
    }
    if (std::optional<IP> ip = IP::Parse(host)) {
      ips.push_back({std::nullopt, ip, port});
      return;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    DomainRule rule{host, false, port};
    if (!host.starts_with('.')) {
      rule.match_host = true;
      rule.suffix = "." + host;
    }
    domains.push_back(std::move(rule));
  }

  bool Bypass(const std::string& host, const std::string& port) const {
    if (host == "localhost") return true;
    const std::optional<IP> ip = IP::Parse(host);
    if (ip && ip->IsLoopback()) return true;
    if (all) return true;
    const std::string name = ToLower(host);
    if (ip) {
      for (const IPRule& r : ips) {
        if (r.net && r.net->Contains(*ip)) return true;
        if (r.ip && *r.ip == *ip && (r.port.empty() || r.port == port)) return true;
      }
    }
    for (const DomainRule& r : domains) {
      if (name.ends_with(r.suffix) || (r.match_host && name == std::string_view(r.suffix).substr(1))) {
        if (r.port.empty() || r.port == port) return true;
      }
    }
    return false;
  }
};

}  // namespace

ProxyFunc ProxyFromEnvironment() {
  const std::optional<Url> http_proxy = ParseProxy(EnvAny("HTTP_PROXY", "http_proxy"));
  const std::optional<Url> https_proxy = ParseProxy(EnvAny("HTTPS_PROXY", "https_proxy"));
  // Under CGI, HTTP_PROXY can be set by a request header.
  const bool cgi = port::Getenv("REQUEST_METHOD").has_value();
  auto no_proxy = std::make_shared<const NoProxy>(EnvAny("NO_PROXY", "no_proxy"));
  return [=](const Url& u) -> Result<std::optional<Url>> {
    std::optional<Url> proxy;
    if (u.scheme == "https") {
      proxy = https_proxy;
    } else if (u.scheme == "http") {
      proxy = http_proxy;
      if (proxy && cgi) {
        return Error::New("refusing to use HTTP_PROXY value in CGI environment");
      }
    }
    if (!proxy) return std::optional<Url>();
    const std::string port = u.Port().empty() ? (u.scheme == "https" ? "443" : "80") : u.Port();
    if (no_proxy->Bypass(u.Hostname(), port)) return std::optional<Url>();
    return proxy;
  };
}

}  // namespace tq::xnet
