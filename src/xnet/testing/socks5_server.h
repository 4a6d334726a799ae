// A small SOCKS5 server (RFC 1928 CONNECT, RFC 1929 user/password) on a
// loopback port, for tests. It relays to the requested target for real, or
// answers with scripted failures, and records what clients sent.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
  ~Socks5Server();
  Socks5Server(const Socks5Server&) = delete;
  Socks5Server& operator=(const Socks5Server&) = delete;

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The greetings (method lists) received, raw.
  std::vector<std::string> greetings() const;
  // "user:password" of every authentication request.
  std::vector<std::string> logins() const;
  // The targets of CONNECT requests as sent: "name:port" or "1.2.3.4:port" or "[::1]:port".
  std::vector<std::string> targets() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Socks5ServerOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<std::string> greetings_, logins_, targets_;
};

}  // namespace tq::xnet::testing
