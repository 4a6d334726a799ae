// A small SOCKS5 server (RFC 1928 CONNECT, RFC 1929 user/password) on a
// loopback port, for tests. It relays to the requested target for real, or
// answers with scripted failures, and records what clients sent.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "xnet/testing/loopback_server.h"

namespace tq::xnet::testing {

struct Socks5ServerOptions {
  // Non-empty: only user/password authentication with these is accepted.
  std::string user;
  std::string password;
  // Non-zero: every CONNECT is answered with this reply code.
  int reply_code = 0;
  // Raw bytes sent instead of the method choice ("\x04\x00" for a bad version).
  std::optional<std::string> greeting_reply;
  // Raw bytes sent instead of the CONNECT reply (then the connection closes).
  std::optional<std::string> connect_reply;
  // Host names the server resolves; anything else is connected as given.
  std::map<std::string, std::string> hosts;
};

class Socks5Server {
 public:
  explicit Socks5Server(Socks5ServerOptions options = {});

  int port() const { return server_.port(); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port()); }

  // The greetings (method lists) received, raw.
  std::vector<std::string> greetings() const;
  // "user:password" of every authentication request.
  std::vector<std::string> logins() const;
  // The targets of CONNECT requests as sent: "name:port" or "1.2.3.4:port" or "[::1]:port".
  std::vector<std::string> targets() const;

 private:
  void Serve(int fd);

  Socks5ServerOptions options_;
  mutable std::mutex mu_;
  std::vector<std::string> greetings_, logins_, targets_;
  LoopbackServer server_;  // last: it stops before the rest goes
};

}  // namespace tq::xnet::testing
