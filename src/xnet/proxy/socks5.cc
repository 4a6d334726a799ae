#include "xnet/proxy/socks5.h"

#include <array>

#include "base/strings.h"
#include "xnet/addr.h"

namespace tq::xnet::proxy {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthPassword = 2;
constexpr uint8_t kNoAcceptableMethod = 0xff;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

constexpr std::array<const char*, 9> kReplyReasons = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

// A decimal port as strconv.Atoi reads it: optional sign, then digits.
std::optional<long> ParseNumber(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return neg ? -n : n;
}

}  // namespace

Result<std::unique_ptr<Conn>> socks5::DialContext(const Context* ctx, std::string_view network,
                                                  std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  Result<std::unique_ptr<Conn>> conn = forward_->DialContext(ctx, network_, addr_);
  if (!conn.ok()) return conn.error();
  // A proxy that stops answering must not hold the dial past its deadline.
  if (ctx != nullptr && ctx->deadline) (*conn)->SetDeadline(ctx->deadline);
  if (Error err = Connect(**conn, address)) {
    (void)(*conn)->Close();
    return err;
  }
  (*conn)->SetDeadline(std::nullopt);
  return conn;
}

Error socks5::Connect(Conn& conn, std::string_view target) const {
  TQ_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(target));
  const std::string& host = host_port.first;
  const std::string& port_text = host_port.second;
  const std::optional<long> port = ParseNumber(port_text);
  if (!port) return Error::New("proxy: failed to parse port number: " + port_text);
  if (*port < 1 || *port > 0xffff) return Error::New("proxy: port number out of range: " + port_text);
  const std::string at = "SOCKS5 proxy at " + addr_;

  // Credentials go only where their lengths fit into one byte each.
  const bool offer_password = !user_.empty() && user_.size() < 256 && password_.size() < 256;
  std::string buf;
  buf += static_cast<char>(kVersion);
  if (offer_password) {
    buf += static_cast<char>(2);
    buf += static_cast<char>(kAuthNone);
    buf += static_cast<char>(kAuthPassword);
  } else {
    buf += static_cast<char>(1);
    buf += static_cast<char>(kAuthNone);
  }
  if (Error err = conn.Write(buf)) return Error::New("proxy: failed to write greeting to " + at + ": " + err.message());
  char reply[4];
  if (Error err = ReadFull(conn, reply, 2)) {
    return Error::New("proxy: failed to read greeting from " + at + ": " + err.message());
  }
  const auto version = static_cast<uint8_t>(reply[0]);
  const auto method = static_cast<uint8_t>(reply[1]);
  if (version != kVersion) return Error::New("proxy: " + at + " has unexpected version " + std::to_string(version));
  if (method == kNoAcceptableMethod) return Error::New("proxy: " + at + " requires authentication");

  if (method == kAuthPassword) {
    // Chosen although not offered, with credentials that cannot be framed:
    // sending them would corrupt the exchange.
    if (user_.size() > 255 || password_.size() > 255) return Error::New("proxy: " + at + " requires authentication");
    buf.clear();
    buf += static_cast<char>(1);  // sub-negotiation version
    buf += static_cast<char>(user_.size());
    buf += user_;
    buf += static_cast<char>(password_.size());
    buf += password_;
    if (Error err = conn.Write(buf)) {
      return Error::New("proxy: failed to write authentication request to " + at + ": " + err.message());
    }
    if (Error err = ReadFull(conn, reply, 2)) {
      return Error::New("proxy: failed to read authentication reply from " + at + ": " + err.message());
    }
    if (reply[1] != 0) return Error::New("proxy: " + at + " rejected username/password");
  }

  buf.clear();
  buf += static_cast<char>(kVersion);
  buf += static_cast<char>(kConnect);
  buf += static_cast<char>(0);
  if (std::optional<IP> ip = IP::Parse(host)) {
    buf += static_cast<char>(ip->Is4() ? kAddrIPv4 : kAddrIPv6);
    for (uint8_t b : ip->bytes()) buf += static_cast<char>(b);
  } else {
    if (host.size() > 255) return Error::New("proxy: destination hostname too long: " + host);
    buf += static_cast<char>(kAddrDomain);
    buf += static_cast<char>(host.size());
    buf += host;
  }
  buf += static_cast<char>(*port >> 8);
  buf += static_cast<char>(*port & 0xff);
  if (Error err = conn.Write(buf)) {
    return Error::New("proxy: failed to write connect request to " + at + ": " + err.message());
  }
  if (Error err = ReadFull(conn, reply, 4)) {
    return Error::New("proxy: failed to read connect reply from " + at + ": " + err.message());
  }
  const auto code = static_cast<uint8_t>(reply[1]);
  if (code != 0) {
    const std::string reason = code < kReplyReasons.size() ? kReplyReasons[code] : "unknown error";
    return Error::New("proxy: " + at + " failed to connect: " + reason);
  }

  size_t discard = 0;
  switch (static_cast<uint8_t>(reply[3])) {
    case kAddrIPv4:
      discard = 4;
      break;
    case kAddrIPv6:
      discard = 16;
      break;
    case kAddrDomain: {
      char n;
      if (Error err = ReadFull(conn, &n, 1)) {
        return Error::New("proxy: failed to read domain length from " + at + ": " + err.message());
      }
      discard = static_cast<uint8_t>(n);
      break;
    }
    default:
      return Error::New("proxy: got unknown address type " + std::to_string(static_cast<uint8_t>(reply[3])) + " from " +
                        at);
  }
  char bound[256];
  if (Error err = ReadFull(conn, bound, discard)) {
    return Error::New("proxy: failed to read address from " + at + ": " + err.message());
  }
  if (Error err = ReadFull(conn, bound, 2)) {
    return Error::New("proxy: failed to read port from " + at + ": " + err.message());
  }
  return Error();
}

}  // namespace tq::xnet::proxy
