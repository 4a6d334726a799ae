// The SOCKS5 client (RFC 1928, CONNECT only) with user/password
// authentication (RFC 1929). A dial opens a connection to the proxy through
// the forward dialer, asks the proxy to connect to the target, and returns
// that connection as the tunnel; host names are resolved by the proxy.
#pragma once

#include <memory>
#include <string>

#include "xnet/proxy/proxy.h"

namespace tq::xnet::proxy {

class socks5 final : public Dialer {
 public:
  // `addr` is the proxy's host:port; an empty `user` offers no authentication.
  socks5(std::string addr, std::string user, std::string password, std::shared_ptr<Dialer> forward)
      : user_(std::move(user)), password_(std::move(password)), addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // Errors read "proxy: SOCKS5 proxy at host:1080 failed to connect: connection
  // refused" and the like; a deadline in `ctx` bounds the handshake as well.
  Result<std::unique_ptr<Conn>> DialContext(const Context* ctx, std::string_view network,
                                            std::string_view address) override;

  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }

 private:
  Error Connect(Conn& conn, std::string_view target) const;

  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

}  // namespace tq::xnet::proxy
