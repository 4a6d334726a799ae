// Stream connections and the dial function behind the HTTP transport.
//
// A `Conn` is one TCP connection (or a tunnel through a proxy that ends in
// one). It is used by one task at a time; closing it is the owner's job (the
// destructor closes). `Release` hands the operating-system socket to a
// library that drives it itself (the HTTP transport).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"

namespace tq::xnet {

// What may end a dial early: a cancel signal (closed: stop) and a deadline.
struct Context {
  std::shared_ptr<Signal> cancel;
  std::optional<SteadyTime> deadline;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Up to `n` bytes; kEOF once the peer closed its side, kTimeout past the deadline.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // All of `data`.
  virtual Error Write(std::string_view data) = 0;
  // Reads and writes fail with kTimeout after `deadline`; nullopt: no limit.
  virtual void SetDeadline(std::optional<SteadyTime> deadline) = 0;
  virtual Error Close() = 0;
  // The socket, now owned by the caller; -1 when there is none. The Conn is
  // closed afterwards.
  virtual intptr_t Release() = 0;
  // "10.0.0.1:443" of the peer.
  virtual std::string RemoteAddr() const = 0;
};

// Reads exactly `n` bytes; a connection that ends early gives kUnexpectedEOF
// ("unexpected EOF"), one that ends before the first byte kEOF.
Error ReadFull(Conn& c, char* buf, size_t n);

// Opens a TCP connection to `address` (host:port; the host is looked up, and
// its addresses are tried in order). `network` is "tcp", "tcp4" or "tcp6".
// The dial is bounded by `dial_timeout` (0: none) and by `ctx` when given; the
// socket keeps TCP keep-alive probes every three quarters of `dial_timeout`.
// A non-zero `rw_timeout` bounds every later read and write. Failures are
// logged at DEBUG as
//   Dial(false, tcp, 10.0.0.1:443, 30s, 0s) failed: dial tcp 10.0.0.1:443: i/o timeout
// and read "dial tcp 127.0.0.1:1: connect: connection refused".
Result<std::unique_ptr<Conn>> Dial(const Context* ctx, std::string_view network, std::string_view address,
                                   Duration dial_timeout, Duration rw_timeout);

}  // namespace tq::xnet
