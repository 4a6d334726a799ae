// A small forward HTTP proxy on a loopback port, for tests: CONNECT tunnels
// and absolute-form requests ("GET http://host/x"), one request per
// connection for the latter. It records each request line and the
// Proxy-Authorization header that came with it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tq::xnet::testing {

class HttpProxy {
 public:
  HttpProxy();
  ~HttpProxy();
  HttpProxy(const HttpProxy&) = delete;
  HttpProxy& operator=(const HttpProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "CONNECT 127.0.0.1:443 HTTP/1.1", "GET http://127.0.0.1:80/x HTTP/1.1"
  std::vector<std::string> requests() const;
  // The Proxy-Authorization values, "" where none came.
  std::vector<std::string> authorizations() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<std::string> requests_, authorizations_;
};

}  // namespace tq::xnet::testing
