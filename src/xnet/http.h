// The process-wide HTTP transport.
//
// Every HTTP client of the agent (backend API, parameter store, Vitess
// endpoint) sends its requests through `DefaultTransport()` unless it brings
// its own; `DirectTransport()` is the same without any proxy, for peers on
// this host's loopback. The transport never follows redirects: a 3xx answer comes back as a
// response, and the caller decides what that means. It is safe for concurrent
// use from any task.
//
// Errors carry the method and address in front of the transport's reason, as
//   Get "http://127.0.0.1:15000/debug/health": dial tcp 127.0.0.1:15000: connect: connection refused
// with code kTimeout when a time limit cut the call and kCanceled when the
// caller's cancel signal closed.
//
// Connections are opened by a dialer (direct, or through SOCKS5), never by
// the HTTP library itself, and host names are looked up by that dialer, so a
// SOCKS proxy resolves the names of its targets. `RoundTrip` asks for gzip
// answers unless the caller sets Accept-Encoding; they arrive uncompressed,
// with the Content-Encoding and Content-Length headers removed and
// `content_length` -1. `Stream` sends no Accept-Encoding of its own, so that
// a body is handed over as it arrives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"
#include "xnet/url.h"

namespace tq::xnet {

namespace proxy {
class Dialer;
}

// Bodies larger than this fail a RoundTrip unless the request says otherwise.
inline constexpr int64_t kDefaultMaxBody = 16 << 20;
// The most a stream takes from its socket in one look (100 reads of 16 KiB):
// a read of at least this many bytes returns all that the look found.
inline constexpr size_t kStreamStepBytes = 100 * (16 << 10);

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // never with credentials in it: error texts quote it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Limit for the whole call, reading the body included; 0: none.
  Duration timeout{0};
  // Closing this signal aborts the call, also while a body is being read.
  std::shared_ptr<Signal> cancel;
  // Basic authentication with the origin, sent in its header.
  struct BasicAuth {
    std::string user;
    std::string password;
  };
  std::optional<BasicAuth> auth;
  // RoundTrip: the largest answer body taken, counted after gzip decoding;
  // a larger one fails the call with "... response body larger than the
  // limit of N bytes". 0 or less: no limit. Streams are not limited here:
  // their readers bound what they hold.
  int64_t max_body = kDefaultMaxBody;
};

struct HttpResponse {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  int64_t content_length = -1;  // -1: not declared
  std::string body;

  // The first header of that name (case-insensitive).
  std::optional<std::string_view> Header(std::string_view name) const;
};

// A response whose body is read as it arrives.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Status and headers; `body` stays empty.
  virtual const HttpResponse& Head() const = 0;
  // Up to `n` bytes of the body; kEOF at its end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The same for a reader that gathers a peer's many small writes into few
  // reads: it does not look for more bytes before `gather` (sleeping until
  // then unless bytes it already holds are ready), and when `until` passes
  // with nothing to read it returns 0 instead of waiting on. A short read
  // (n of at least kStreamStepBytes) means the socket held no more.
  virtual Result<size_t> ReadGathered(char* buf, size_t n, SteadyTime gather, std::optional<SteadyTime> until) = 0;
  // Ends the transfer. May be called from another task while a Read waits:
  // that Read then fails promptly. Safe to call more than once.
  virtual void Close() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and reads the whole answer.
  virtual Result<HttpResponse> RoundTrip(const HttpRequest& req) = 0;
  // Sends the request and returns once the status and headers have arrived.
  virtual Result<std::unique_ptr<ResponseStream>> Stream(const HttpRequest& req) = 0;
};

Transport& DefaultTransport();
// Replaces the process-wide transport (start-up only, before any request).
void SetDefaultTransport(std::unique_ptr<Transport> t);
// The process-wide transport that never uses a proxy: a proxy cannot reach
// this host's loopback, and credentials for a local peer must not pass one.
Transport& DirectTransport();
void SetDirectTransport(std::unique_ptr<Transport> t);

// True for "localhost" (and names under ".localhost") and loopback
// addresses; `host` without port, brackets allowed.
bool IsLoopbackHost(std::string_view host);

// Picks the HTTP or HTTPS proxy for a request URL; nullopt: go direct. A
// proxy URL with the scheme socks5 or socks is dialed as a SOCKS5 proxy.
using ProxyFunc = std::function<Result<std::optional<Url>>(const Url& request_url)>;

struct TransportOptions {
  // The dial (TCP, and SOCKS5 when the dialer speaks it) is limited to
  // `dial_timeout`; the whole connection phase, TLS and proxy handshakes
  // included, to `dial_timeout` + `tls_handshake_timeout`.
  Duration dial_timeout = std::chrono::seconds(30);
  Duration tls_handshake_timeout = std::chrono::seconds(15);
  // From the end of sending the request to the end of the answer's header.
  Duration response_header_timeout = Duration::zero();  // 0: none
  // Idle connections older than this are not reused.
  Duration idle_timeout = std::chrono::seconds(90);
  // How connections are opened; null: xnet::Dial with `dial_timeout`.
  std::shared_ptr<proxy::Dialer> dialer;
  // HTTP proxies per request; null: none.
  ProxyFunc proxy;
  // Non-empty: PEM certificates that are the only trusted roots (the
  // operating system's store is not consulted).
  std::string root_certs_pem;
  // Accept any server certificate and any host name in it.
  bool skip_certs = false;
  // Log the cancellation of a request that outlived its time limit:
  //   WARN Cancelling request with uri "/v2/events"
  //   WARN Request with uri "/v2/events" successfully cancelled after 1.2ms
  bool log_cancels = false;
};

// The transport built on the platform's HTTP library. The default settings
// take HTTP proxies from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY
// and their lower-case forms), as `ProxyFromEnvironment` reads them.
std::unique_ptr<Transport> NewCurlTransport();
std::unique_ptr<Transport> NewCurlTransport(TransportOptions options);

// The standard environment rules for HTTP proxies: HTTPS_PROXY for https
// URLs, HTTP_PROXY for http ones (a value without a scheme is an http
// proxy), never for localhost and loopback addresses, and not for the hosts,
// domains (".z" or "z": z and every host under it), addresses and networks
// of NO_PROXY ("*" turns proxies off). Read once, when called.
ProxyFunc ProxyFromEnvironment();

// The total time limit of the process-wide default HTTP client: 0 (none)
// until NetSetup gives it 60 s.
Duration DefaultClientTimeout();
void SetDefaultClientTimeout(Duration d);

// "404 Not Found" texts: the standard reason phrase of a status code, or empty.
std::string_view StatusText(int code);

// "Get", "Post", ...: the method as it starts an error text.
std::string MethodWord(std::string_view method);

}  // namespace tq::xnet
