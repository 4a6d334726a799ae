// Dialers: how a TCP connection to a target is opened, directly or through a
// SOCKS5 proxy. HTTP and HTTPS proxies are not dialers; the transport
// (xnet/http.h) speaks to them itself.
//
// Dialers are built once at start-up and then only read; any number of tasks
// may dial through one at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "xnet/conn.h"
#include "xnet/url.h"

namespace tq::xnet::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection to `address` (host:port) on `network` ("tcp").
  // `ctx`, when given, can end the dial early.
  virtual Result<std::unique_ptr<Conn>> DialContext(const Context* ctx, std::string_view network,
                                                    std::string_view address) = 0;
  Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address) {
    return DialContext(nullptr, network, address);
  }
};

// The process-wide direct dialer. Until start-up replaces it (xnet::NetSetup)
// it dials without a time limit.
std::shared_ptr<Dialer> Direct();
void SetDirect(std::shared_ptr<Dialer> d);

// The SOCKS dialer named by SOCKS_SERVER, ALL_PROXY or all_proxy (the first
// usable one; "host:port" without a scheme is a SOCKS5 proxy), behind a
// PerHost bypass when NO_PROXY or no_proxy is set; otherwise `Direct()`.
// Unusable settings are skipped silently.
std::shared_ptr<Dialer> FromEnvironment();

// The dialer for a proxy URL ("socks5://user:pw@host:1080"; the port
// defaults to 1080) reaching the proxy through `forward`. Errors:
// "proxy: invalid URL", "proxy: invalid Host h", "proxy: invalid port in h",
// "proxy: unknown scheme: ftp".
Result<std::shared_ptr<Dialer>> FromURL(const Url& u, std::shared_ptr<Dialer> forward);

// Makes FromURL accept another scheme (start-up only).
using DialerFactory = std::function<Result<std::shared_ptr<Dialer>>(const Url&, std::shared_ptr<Dialer>)>;
void RegisterDialerType(std::string scheme, DialerFactory f);

}  // namespace tq::xnet::proxy
