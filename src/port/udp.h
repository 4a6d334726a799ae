// UDP sockets and the resolver behind them: the platform side of the telemetry
// datagrams.
//
// Errors read as Go-style network errors ("lookup nohost: Name or service not
// known", "address 127.0.0.1: missing port in address", "write udp
// 127.0.0.1:5->127.0.0.1:8034: connection refused"); a read that waits past its
// time limit fails with code kTimeout. A socket belongs to one task at a time,
// its `Close` included.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace tq::port {

// A resolved IPv4 or IPv6 address with a port, kept as the platform's
// socket-address bytes.
class UdpAddr {
 public:
  // "127.0.0.1:8034", "[::1]:8034"; empty for an unset address.
  std::string String() const;
  uint16_t Port() const;
  bool IsIPv6() const;
  bool IsSet() const { return len_ != 0; }

 private:
  friend class UdpSocket;
  friend Result<UdpAddr> ResolveUdpAddr(std::string_view network, std::string_view address);
  std::array<uint8_t, 128> raw_{};
  uint32_t len_ = 0;
};

// Resolves "host:port" ("[v6]:port" for an IPv6 literal) for the network
// "udp" (IPv4 preferred), "udp4" or "udp6". An empty host is the unspecified
// address, which the kernel delivers to the local host.
Result<UdpAddr> ResolveUdpAddr(std::string_view network, std::string_view address);

class UdpSocket {
 public:
  // A socket of `network` bound to the local `address` (":0" for any port).
  static Result<std::unique_ptr<UdpSocket>> Listen(std::string_view network, std::string_view address);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Sends `data` as one datagram (an empty one too); the number of bytes sent.
  Result<size_t> WriteTo(std::string_view data, const UdpAddr& to);
  // Waits at most `timeout` for one datagram and copies it into `buf` (a longer
  // one is cut); its sender goes to `from` when given.
  Result<size_t> ReadFrom(std::span<char> buf, Duration timeout, UdpAddr* from = nullptr);
  UdpAddr LocalAddr() const;
  // Asks the kernel for a receive buffer of `bytes` (it may give less): a
  // reader that lags behind a burst of datagrams loses none that fit.
  Error SetReadBuffer(int bytes);
  Error Close();

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tq::port
