/*
 * Turns the proxy and certificate settings into transport options and installs two transports
 * built from them, one with the chosen proxy and one without. A proxy takes effect in one of two
 * places: an HTTP proxy is picked per request through `opts.proxy`, while a SOCKS proxy replaces
 * the dialer under every connection.
 */
#include "xnet/netsetup.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "log/log.h"
#include "xnet/proxy/proxy.h"

namespace tq::xnet {

namespace {

// The embedded roots, checked at most once per process.
const std::string& EmbeddedRoots() {
  static std::once_flag once;
  static std::string* pem = nullptr;
  std::call_once(once, [] {
    Result<int> n = CountPEMCertificates(EmbeddedRootCertsPEM());
    // A bundle that does not parse is a build fault, not a run-time condition.
    if (!n.ok()) log::Fatal(n.error().message());
    pem = new std::string(EmbeddedRootCertsPEM());
  });
  return *pem;
}

}  // namespace

// Reads certificates one after another until the reader returns null, which happens at the end of
// the data and also at a block it cannot parse. The count therefore covers the certificates before
// that point.
Result<int> CountPEMCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return Error::New("invalid PEM");
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  if (count == 0) return Error::New("invalid PEM");
  return count;
}

Result<TransportOptions> NetSetupOptions(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  TransportOptions opts;
  opts.dial_timeout = kDialTimeout;
  opts.tls_handshake_timeout = kTLSHandshakeTimeout;
  opts.response_header_timeout = kResponseHeaderTimeout;
  opts.idle_timeout = kIdleConnTimeout;
  opts.skip_certs = skip_certs;
  opts.log_cancels = true;

  auto direct = std::make_shared<timeoutCapableDialer>(kDialTimeout, Duration::zero());
  // Comes before FromEnvironment, whose result is compared with this very object below. It also
  // means that building options alone already replaces the process-wide direct dialer.
  proxy::SetDirect(direct);
  opts.dialer = direct;

  if (proxy_uri == "auto") {
    std::shared_ptr<proxy::Dialer> d = proxy::FromEnvironment();
    // Getting the direct dialer back means that the environment names no SOCKS proxy, so its HTTP
    // proxy rules apply instead.
    if (d == direct) {
      opts.proxy = ProxyFromEnvironment();
    } else {
      opts.dialer = std::move(d);
    }
  } else if (!proxy_uri.empty()) {
    TQ_ASSIGN_OR_RETURN(Url u, ParseURL(proxy_uri));
    if (u.scheme == "http" || u.scheme == "https") {
      // `u` is captured by copy because the function outlives this call.
      opts.proxy = [u](const Url& req) -> Result<std::optional<Url>> {
        // Link-local addresses (cloud metadata services) are never proxied.
        if (req.host.starts_with("169.254.")) return std::optional<Url>();
        return std::optional<Url>(u);
      };
    } else if (u.scheme == "socks5" || u.scheme == "socks") {
      TQ_ASSIGN_OR_RETURN(opts.dialer, proxy::FromURL(u, direct));
    } else {
      return Error::New("unknown scheme " + u.scheme);
    }
  }

  if (override_os_certs) opts.root_certs_pem = EmbeddedRoots();
  return opts;
}

Error NetSetup(std::string_view proxy_uri, bool override_os_certs, bool skip_certs) {
  // Both option sets are built before either transport is installed, so a bad `proxy_uri` leaves
  // the installed transports as they were.
  TQ_ASSIGN_OR_RETURN(TransportOptions opts, NetSetupOptions(proxy_uri, override_os_certs, skip_certs));
  TQ_ASSIGN_OR_RETURN(TransportOptions direct, NetSetupOptions("", override_os_certs, skip_certs));
  SetDefaultTransport(NewCurlTransport(std::move(opts)));
  SetDirectTransport(NewCurlTransport(std::move(direct)));
  SetDefaultClientTimeout(kDefaultClientTimeout);
  return Error();
}

}  // namespace tq::xnet
