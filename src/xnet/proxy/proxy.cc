#include "xnet/proxy/proxy.h"

#include <map>
#include <mutex>

#include "base/strings.h"
#include "port/process.h"
#include "xnet/addr.h"
#include "xnet/proxy/per_host.h"
#include "xnet/proxy/socks5.h"

namespace tq::xnet::proxy {

namespace {

// Dials without a time limit of its own (a context still bounds it).
class PlainDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> DialContext(const Context* ctx, std::string_view network,
                                            std::string_view address) override {
    return xnet::Dial(ctx, network, address, Duration::zero(), Duration::zero());
  }
};

std::mutex g_mu;

std::shared_ptr<Dialer>& DirectSlot() {
  static auto* slot = new std::shared_ptr<Dialer>(std::make_shared<PlainDialer>());
  return *slot;
}

std::map<std::string, DialerFactory>& Registry() {
  static auto* r = new std::map<std::string, DialerFactory>();
  return *r;
}

std::string EnvValue(const char* name) { return port::Getenv(name).value_or(""); }

}  // namespace

std::shared_ptr<Dialer> Direct() {
  std::lock_guard<std::mutex> lock(g_mu);
  return DirectSlot();
}

void SetDirect(std::shared_ptr<Dialer> d) {
  std::lock_guard<std::mutex> lock(g_mu);
  DirectSlot() = std::move(d);
}

void RegisterDialerType(std::string scheme, DialerFactory f) {
  std::lock_guard<std::mutex> lock(g_mu);
  Registry()[std::move(scheme)] = std::move(f);
}

Result<std::shared_ptr<Dialer>> FromURL(const Url& u, std::shared_ptr<Dialer> forward) {
  if (u.host.empty() || u.scheme.empty()) return Error::New("proxy: invalid URL");
  const std::string user = u.user.value_or("");
  const std::string password = u.password.value_or("");

  std::string addr = u.host;
  const std::string port = u.Port();
  if (port.empty()) {
    addr += ":1080";
    if (!SplitHostPort(addr).ok()) return Error::New("proxy: invalid Host " + u.host);
  } else {
    // Port() holds digits only; more than five cannot be a port.
    const int n = port.size() <= 5 ? std::stoi(port) : 0;
    if (n < 1 || n > 65535) return Error::New("proxy: invalid port in " + u.host);
  }

  if (u.scheme == "socks5" || u.scheme == "socks") {
    return std::shared_ptr<Dialer>(std::make_shared<socks5>(addr, user, password, std::move(forward)));
  }
  DialerFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = Registry().find(u.scheme);
    if (it != Registry().end()) factory = it->second;
  }
  if (factory) return factory(u, std::move(forward));
  return Error::New("proxy: unknown scheme: " + u.scheme);
}

std::shared_ptr<Dialer> FromEnvironment() {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = EnvValue(name);
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    Result<Url> u = ParseURL(value);
    if (!u.ok()) continue;
    Result<std::shared_ptr<Dialer>> d = FromURL(*u, Direct());
    if (!d.ok()) continue;
    std::string no_proxy = EnvValue("NO_PROXY");
    if (no_proxy.empty()) no_proxy = EnvValue("no_proxy");
    if (no_proxy.empty()) return *d;
    auto per_host = std::make_shared<PerHost>(*d, Direct());
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return Direct();
}

}  // namespace tq::xnet::proxy
