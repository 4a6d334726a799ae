// The common part of the test proxies: a TCP listener on a free loopback
// port that serves each connection on a thread of its own, and the socket
// chores of relaying bytes. For tests only.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tq::xnet::testing {

bool WriteAll(int fd, std::string_view s);
bool ReadAll(int fd, char* buf, size_t n);
// Connects to an IPv4 or IPv6 literal; -1 on failure.
int ConnectTo(const std::string& ip, int port);
// Copies bytes both ways until one side closes (or 10 s pass in silence).
void Relay(int a, int b);
// A loopback TCP port with nothing listening (bound, then released).
int FreePort();

class LoopbackServer {
 public:
  // `serve` runs once per accepted connection; the connection is closed when
  // it returns.
  explicit LoopbackServer(std::function<void(int fd)> serve);
  // Stops accepting, shuts every open connection down and waits for `serve`
  // to return everywhere.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Another descriptor of a connection (the far side of a relay), shut down
  // with the rest at stop and closed by `Close`.
  void Track(int fd);
  void Close(int fd);

 private:
  void AcceptLoop();

  std::function<void(int)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace tq::xnet::testing
