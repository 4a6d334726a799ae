/*
 * Opens TCP connections from a network name and a "host:port" address, and has helpers to fill a
 * buffer and to resolve a host. Dial passes its arguments to DialOnce and logs a failure at debug
 * level before returning the result unchanged. DialOnce validates the network and port, merges
 * timeout and context into one deadline, turns the host into a list of addresses and tries them in
 * turn until one connects.
 */
#include <algorithm>

#include "base/gofmt.h"
#include "base/strings.h"
#include "log/log.h"
#include "xnet/addr.h"
#include "xnet/conn.h"
#include "xnet/socket.h"

namespace tq::xnet {

namespace {

using namespace std::chrono_literals;

// Each further address keeps at least this much of a shared dial budget.
constexpr Duration kMinAttempt = 2s;

Result<std::unique_ptr<Conn>> DialOnce(const Context* ctx, std::string_view network, std::string_view address,
                                       Duration dial_timeout, Duration rw_timeout) {
  const std::string op = "dial " + std::string(network);
  int family = 0;
  if (network == "tcp4") {
    family = 4;
  } else if (network == "tcp6") {
    family = 6;
  } else if (network != "tcp") {
    return Error::New(op + ": unknown network " + std::string(network));
  }
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp.ok()) return Error::New(op + ": " + hp.error().message());
  auto& [host, port_text] = *hp;
  int port = -1;
  // At most five digits reach stoi, so it cannot overflow: 99999 parses and then fails the range
  // check, while an empty or non-numeric port stays at -1.
  if (!port_text.empty() && port_text.size() <= 5 &&
      std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    port = std::stoi(port_text);
  }
  if (port < 0 || port > 65535) return Error::New(op + ": address " + std::string(address) + ": invalid port");

  std::optional<SteadyTime> deadline;
  if (dial_timeout > Duration::zero()) {
    deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(dial_timeout);
  }
  std::shared_ptr<Signal> cancel;
  if (ctx != nullptr) {
    cancel = ctx->cancel;
    // The earlier limit wins: a context ending in 5s cuts a 30s timeout to 5s.
    if (ctx->deadline && (!deadline || *ctx->deadline < *deadline)) deadline = ctx->deadline;
  }

  std::vector<IP> ips;
  if (host.empty()) {
    // An address such as ":80" dials loopback, over IPv6 only for tcp6.
    ips.push_back(family == 6 ? IP::Parse("::1").value() : IP::V4(127, 0, 0, 1));
  } else if (std::optional<IP> ip = IP::Parse(host)) {
    if ((family == 4 && !ip->Is4()) || (family == 6 && ip->Is4())) {
      return Error::New(op + ": address " + std::string(address) + ": no suitable address found");
    }
    ips.push_back(*ip);
  } else {
    Result<std::vector<IP>> found = sys::Resolve(host, family);
    if (!found.ok()) return Error::New(op + ": " + found.error().message());
    ips = std::move(*found);
  }

  const Duration keepalive = dial_timeout > Duration::zero() ? dial_timeout * 3 / 4 : Duration(15s);
  Error first;
  for (size_t i = 0; i < ips.size(); ++i) {
    // Addresses share the budget: each gets an equal part of what is left.
    std::optional<SteadyTime> attempt = deadline;
    if (deadline && ips.size() - i > 1) {
      const auto left = *deadline - SteadyClock::now();
      auto part = left / static_cast<int64_t>(ips.size() - i);
      // With 30s left and three addresses, the first gets 10s. With 3s left and two, the equal
      // 1.5s is raised to 2s, leaving 1s; the last address gets all that remains.
      if (part < kMinAttempt) part = std::min<SteadyClock::duration>(left, kMinAttempt);
      attempt = SteadyClock::now() + part;
    }
    Result<std::unique_ptr<Conn>> c = sys::ConnectTcp(ips[i], port, cancel, attempt, keepalive, rw_timeout);
    if (c.ok()) return c;
    // The first failure is the one reported, with its code kept so that callers can still test for
    // a timeout or cancellation.
    if (!first) {
      first = Error::New(c.error().code(),
                         op + " " + JoinHostPort(ips[i].String(), port_text) + ": " + c.error().message());
    }
    if (c.error().Is(ErrorCode::kCanceled)) break;
  }
  return first;
}

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Context* ctx, std::string_view network, std::string_view address,
                                   Duration dial_timeout, Duration rw_timeout) {
  Result<std::unique_ptr<Conn>> c = DialOnce(ctx, network, address, dial_timeout, rw_timeout);
  if (!c.ok()) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address, dial_timeout, rw_timeout,
                c.error());
  }
  return c;
}

// EOF before the first byte is passed on as kEOF, a clean end; after a partial read it becomes
// kUnexpectedEOF. With n of 0 nothing is read.
Error ReadFull(Conn& c, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> r = c.Read(buf + got, n - got);
    if (!r.ok()) {
      if (r.error().Is(ErrorCode::kEOF) && got > 0) return Error::New(ErrorCode::kUnexpectedEOF, "unexpected EOF");
      return r.error();
    }
    got += *r;
  }
  return Error();
}

Result<std::vector<IP>> LookupHost(std::string_view host) { return sys::Resolve(host, 0); }

}  // namespace tq::xnet
