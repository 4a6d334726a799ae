// Destinations of telemetry datagrams.
//
// `NewClient(network, address)` opens one:
//   any network, "STA_test_dummy"  the capture sink (tests)
//   "auto" + "/..."                as "unix"
//   "auto" + anything else         as "udp"
//   "udp", "udp4", "udp6"          a UDP socket on any local port, sending to
//                                  the resolved host:port
//   "unix"                         error "socket type not supported by OS"
// Any other network is a programming error ("unsupported network type: ...",
// raised as an unexpected failure).
//
// A client belongs to the one task that writes to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq::aggregator {

class Client {
 public:
  virtual ~Client() = default;
  // The destination, for log lines.
  virtual std::string Addr() const = 0;
  virtual Error Close() = 0;
  // True when every `Write` is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets a broken connection after a failed write.
  virtual void Reset() = 0;
  // Sends `data`; the number of bytes sent.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// The address that selects the capture sink.
inline constexpr std::string_view kTestDummyAddress = "STA_test_dummy";
// The text of the error for local stream sockets on this platform.
inline constexpr std::string_view kErrSocketTypeNotSupported = "socket type not supported by OS";

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// What the capture sink received since the last one was created: each write,
// ended by a line feed when it did not end with one.
std::string DummyCaptured();

}  // namespace tq::aggregator
