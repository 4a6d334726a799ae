/*
 * Implements two kinds of telemetry destination behind NewClient, which picks one from the address
 * first and the network second. The UDP kind owns its socket and names the destination on every
 * write. The capture kind appends to one process-wide buffer that outlives the clients filling it,
 * so DummyCaptured can still read it after they are gone; a mutex guards each access.
 */
#include "core/aggregator/client.h"

#include <mutex>
#include <stdexcept>

#include "port/udp.h"

namespace tq::aggregator {
namespace {

class udpclient final : public Client {
 public:
  udpclient(std::unique_ptr<port::UdpSocket> conn, port::UdpAddr dst) : conn(std::move(conn)), dst(dst) {}
  std::string Addr() const override { return dst.String(); }
  Error Close() override { return conn->Close(); }
  bool IsPacketOriented() const override { return true; }
  // The socket is never connected, so there is no connection to forget.
  void Reset() override {}
  Result<size_t> Write(std::string_view data) override { return conn->WriteTo(data, dst); }

 private:
  std::unique_ptr<port::UdpSocket> conn;
  port::UdpAddr dst;
};

struct Capture {
  std::mutex mu;
  std::string data;
};
// Built on first use; the language makes that initialization thread-safe.
Capture& TheCapture() {
  static Capture c;
  return c;
}

class dummyClient final : public Client {
 public:
  // Creating another sink wipes what an earlier one captured, since both share the buffer.
  dummyClient() {
    std::lock_guard<std::mutex> lock(TheCapture().mu);
    TheCapture().data.clear();
  }
  std::string Addr() const override { return "dummy"; }
  Error Close() override { return Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard<std::mutex> lock(TheCapture().mu);
    TheCapture().data += data;
    if (data.empty() || data.back() != '\n') TheCapture().data += '\n';
    // Counts the caller's bytes only, not the added line feed.
    return data.size();
  }
};

Result<std::unique_ptr<Client>> newUDPClient(std::string_view network, std::string_view address) {
  TQ_ASSIGN_OR_RETURN(port::UdpAddr dst, port::ResolveUdpAddr(network, address));
  // The local socket takes the destination's family, so that "udp" reaches
  // IPv4 and IPv6 aggregators alike.
  TQ_ASSIGN_OR_RETURN(auto conn, port::UdpSocket::Listen(dst.IsIPv6() ? "udp6" : "udp4", ":0"));
  return std::unique_ptr<Client>(std::make_unique<udpclient>(std::move(conn), dst));
}

}  // namespace

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  // Tested before the network, so even an unsupported network name yields the sink.
  if (address == kTestDummyAddress) return std::unique_ptr<Client>(std::make_unique<dummyClient>());
  // front() is undefined on an empty view, hence the check; an empty address goes on as "udp".
  if (network == "auto") network = !address.empty() && address.front() == '/' ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return newUDPClient(network, address);
  if (network == "unix") return Error::New(std::string(kErrSocketTypeNotSupported));
  throw std::logic_error("unsupported network type: " + std::string(network));
}

std::string DummyCaptured() {
  std::lock_guard<std::mutex> lock(TheCapture().mu);
  // The copy is made before the lock is released.
  return TheCapture().data;
}

}  // namespace tq::aggregator
