#include "xnet/testing/socks5_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tq::xnet::testing {

namespace {

bool ReadAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const std::string& s) {
  size_t put = 0;
  while (put < s.size()) {
    const ssize_t w = ::send(fd, s.data() + put, s.size() - put, MSG_NOSIGNAL);
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

int ConnectTo(const std::string& ip, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.find(':') != std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr) != 1) return -1;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) != 1) return -1;
    len = sizeof *sa;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until one side closes.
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

Socks5Server::Socks5Server(Socks5ServerOptions options) : options_(std::move(options)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Socks5Server::~Socks5Server() {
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

void Socks5Server::AcceptLoop() {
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

void Socks5Server::Serve(int fd) {
  auto finish = [&](int other) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(open_fds_, fd);
    if (other >= 0) std::erase(open_fds_, other);
    ::close(fd);
    if (other >= 0) ::close(other);
  };
  char hdr[2];
  if (!ReadAll(fd, hdr, 2) || hdr[0] != 5) return finish(-1);
  std::string methods(static_cast<uint8_t>(hdr[1]), '\0');
  if (!ReadAll(fd, methods.data(), methods.size())) return finish(-1);
  {
    std::lock_guard<std::mutex> lock(mu_);
    greetings_.push_back(std::string(hdr, 2) + methods);
  }
  if (options_.greeting_reply) {
    WriteAll(fd, *options_.greeting_reply);
    return finish(-1);
  }
  const bool need_login = !options_.user.empty();
  const char wanted = need_login ? 2 : 0;
  if (methods.find(wanted) == std::string::npos) {
    WriteAll(fd, std::string("\x05\xff", 2));
    return finish(-1);
  }
  WriteAll(fd, std::string("\x05", 1) + wanted);
  if (need_login) {
    char v[2];
    if (!ReadAll(fd, v, 2)) return finish(-1);
    std::string user(static_cast<uint8_t>(v[1]), '\0');
    char plen;
    if (!ReadAll(fd, user.data(), user.size()) || !ReadAll(fd, &plen, 1)) return finish(-1);
    std::string password(static_cast<uint8_t>(plen), '\0');
    if (!ReadAll(fd, password.data(), password.size())) return finish(-1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      logins_.push_back(user + ":" + password);
    }
    const bool ok = user == options_.user && password == options_.password;
    WriteAll(fd, std::string("\x01", 1) + (ok ? '\0' : '\x01'));
    if (!ok) return finish(-1);
  }
  char req[4];
  if (!ReadAll(fd, req, 4) || req[1] != 1) return finish(-1);
  std::string host;
  if (req[3] == 1) {
    unsigned char b[4];
    if (!ReadAll(fd, reinterpret_cast<char*>(b), 4)) return finish(-1);
    host = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
  } else if (req[3] == 4) {
    unsigned char b[16];
    char text[INET6_ADDRSTRLEN];
    if (!ReadAll(fd, reinterpret_cast<char*>(b), 16)) return finish(-1);
    ::inet_ntop(AF_INET6, b, text, sizeof text);
    host = text;
  } else if (req[3] == 3) {
    char n;
    if (!ReadAll(fd, &n, 1)) return finish(-1);
    host.assign(static_cast<uint8_t>(n), '\0');
    if (!ReadAll(fd, host.data(), host.size())) return finish(-1);
  } else {
    return finish(-1);
  }
  unsigned char pb[2];
  if (!ReadAll(fd, reinterpret_cast<char*>(pb), 2)) return finish(-1);
  const int port = pb[0] << 8 | pb[1];
  {
    std::lock_guard<std::mutex> lock(mu_);
    targets_.push_back((host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port));
  }
  if (options_.connect_reply) {
    WriteAll(fd, *options_.connect_reply);
    return finish(-1);
  }
  const std::string kBound("\x01\x7f\x00\x00\x01\x00\x00", 7);
  if (options_.reply_code != 0) {
    WriteAll(fd, std::string("\x05", 1) + static_cast<char>(options_.reply_code) + '\0' + kBound);
    return finish(-1);
  }
  auto it = options_.hosts.find(host);
  const int out = ConnectTo(it != options_.hosts.end() ? it->second : host, port);
  if (out < 0) {
    WriteAll(fd, std::string("\x05\x05\x00", 3) + kBound);  // connection refused
    return finish(-1);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(out);
  }
  WriteAll(fd, std::string("\x05\x00\x00", 3) + kBound);
  Relay(fd, out);
  finish(out);
}

std::vector<std::string> Socks5Server::greetings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return greetings_;
}
std::vector<std::string> Socks5Server::logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logins_;
}
std::vector<std::string> Socks5Server::targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return targets_;
}

}  // namespace tq::xnet::testing
