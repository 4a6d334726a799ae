// A small forward HTTP proxy on a loopback port, for tests: CONNECT tunnels
// and absolute-form requests ("GET http://host/x"), one request per
// connection for the latter. It records each request line and the
// Proxy-Authorization header that came with it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "xnet/testing/loopback_server.h"

namespace tq::xnet::testing {

class HttpProxy {
 public:
  HttpProxy();

  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // "CONNECT 127.0.0.1:443 HTTP/1.1", "GET http://127.0.0.1:80/x HTTP/1.1"
  std::vector<std::string> requests() const;
  // The Proxy-Authorization values, "" where none came.
  std::vector<std::string> authorizations() const;

 private:
  void Serve(int fd);

  mutable std::mutex mu_;
  std::vector<std::string> requests_, authorizations_;
  LoopbackServer server_;  // last: it stops before the rest goes
};

}  // namespace tq::xnet::testing
