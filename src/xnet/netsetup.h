// Network set-up of the process: the transport every HTTP client uses.
//
// Start-up calls `NetSetup` once, before the first outgoing request. It
// installs the process-wide transport with the fixed time limits below, the
// proxy choice of option `proxy-uri`, and the certificate options, and beside
// it the direct transport with the same settings but no proxy; makes the
// 30-second dialer the process-wide direct dialer, and gives the default HTTP
// client its 60-second total limit.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "xnet/http.h"
#include "xnet/proxy/proxy.h"

namespace tq::xnet {

inline constexpr Duration kDialTimeout = std::chrono::seconds(30);
inline constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr Duration kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr Duration kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr Duration kDefaultClientTimeout = std::chrono::seconds(60);

// `proxy_uri`:
//   "auto"  the SOCKS proxy of the environment (proxy::FromEnvironment); when
//           it names none, the environment's HTTP proxy rules per request;
//   ""      no proxy;
//   http://, https://  every request through that proxy, except those to
//           hosts starting with "169.254." (link-local), which go direct;
//   socks5://, socks://  every connection through that SOCKS5 proxy.
// Errors: the URL's parse error, proxy::FromURL's error, or
// "unknown scheme ftp". `override_os_certs` trusts only the root certificates
// built into the program; `skip_certs` accepts any certificate and host name.
Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// The transport options NetSetup installs, for tests and tools that build a
// transport of their own the same way.
Result<TransportOptions> NetSetupOptions(std::string_view proxy_uri, bool override_os_certs, bool skip_certs);

// The direct dialer: `xnet::Dial` with a fixed dial time limit and read/write
// time limit (0: none).
class timeoutCapableDialer final : public proxy::Dialer {
 public:
  timeoutCapableDialer(Duration dial_timeout, Duration rw_timeout)
      : dial_timeout_(dial_timeout), rw_timeout_(rw_timeout) {}
  Result<std::unique_ptr<Conn>> DialContext(const Context* ctx, std::string_view network,
                                            std::string_view address) override {
    return xnet::Dial(ctx, network, address, dial_timeout_, rw_timeout_);
  }

 private:
  Duration dial_timeout_;
  Duration rw_timeout_;
};

// The public root certificates built into the program, in PEM form.
std::string_view EmbeddedRootCertsPEM();
// Parses PEM certificates; the number found, or "invalid PEM" when none parses.
Result<int> CountPEMCertificates(std::string_view pem);

}  // namespace tq::xnet
