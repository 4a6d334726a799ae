#include "xnet/testing/http_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tq::xnet::testing {

namespace {

bool WriteAll(int fd, const std::string& s) {
  size_t put = 0;
  while (put < s.size()) {
    const ssize_t w = ::send(fd, s.data() + put, s.size() - put, MSG_NOSIGNAL);
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

// Connects to a loopback "127.0.0.1:port" (the only targets tests use).
int ConnectTo(const std::string& hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = hostport.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!WriteAll(i == 0 ? b : a, std::string(buf, static_cast<size_t>(n)))) return;
    }
  }
}

}  // namespace

HttpProxy::HttpProxy() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpProxy::~HttpProxy() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void HttpProxy::AcceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpProxy::Serve(int fd) {
  int out = -1;
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
    if (out >= 0) {
      std::erase(open_fds_, out);
      ::close(out);
    }
  };
  // The request head, byte by byte so that nothing after it is consumed.
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &c, 1, 0) != 1) return finish();
    head += c;
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  std::string auth;
  for (size_t pos = head.find("\r\n"); pos != std::string::npos && pos + 2 < head.size();) {
    const size_t end = head.find("\r\n", pos + 2);
    std::string h = head.substr(pos + 2, end - pos - 2);
    std::string lower = h;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lower.starts_with("proxy-authorization:")) auth = h.substr(h.find(':') + 2);
    pos = end;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(line);
    authorizations_.push_back(auth);
  }
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  const std::string method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (method == "CONNECT") {
    out = ConnectTo(target);
    if (out < 0) {
      WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return finish();
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(out);
    }
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    Relay(fd, out);
    return finish();
  }
  // "GET http://host:port/path HTTP/1.1": forward in origin form, once.
  const size_t scheme_end = target.find("://");
  if (scheme_end == std::string::npos) {
    WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return finish();
  }
  const size_t path_start = target.find('/', scheme_end + 3);
  const std::string hostport = target.substr(scheme_end + 3, path_start - scheme_end - 3);
  const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
  out = ConnectTo(hostport);
  if (out < 0) {
    WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return finish();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(out);
  }
  std::string rest = head.substr(head.find("\r\n"));
  WriteAll(out, method + " " + path + " HTTP/1.1" + rest.substr(0, rest.size() - 2) + "Connection: close\r\n\r\n");
  Relay(fd, out);
  finish();
}

std::vector<std::string> HttpProxy::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}
std::vector<std::string> HttpProxy::authorizations() const {
  std::lock_guard<std::mutex> lock(mu_);
  return authorizations_;
}

}  // namespace tq::xnet::testing
