// A loopback TCP server that echoes what each connection sends (tests only).
#pragma once

#include <sys/socket.h>

#include <string>

#include "xnet/testing/loopback_server.h"

namespace tq::xnet::testing {

class EchoServer {
 public:
  // Echoes until the peer closes; with `once`, echoes the first read and
  // then closes the connection.
  explicit EchoServer(bool once = false)
      : server_([once](int fd) {
          char buf[4096];
          do {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || ::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
          } while (!once);
        }) {}

  int port() const { return server_.port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  LoopbackServer server_;
};

}  // namespace tq::xnet::testing
