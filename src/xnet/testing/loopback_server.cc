/*
 * Socket helpers that finish partial sends and reads, and a server built from one acceptor thread
 * and one worker thread per connection. A worker runs serve_ and then closes its descriptor;
 * open_fds_ and workers_ are shared under mu_. Shutdown depends on its order: first the acceptor
 * ends, then the open sockets are shut down, then the workers are joined.
 */
#include "xnet/testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tq::xnet::testing {

bool WriteAll(int fd, std::string_view s) {
  size_t put = 0;
  while (put < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the process.
    const ssize_t w = ::send(fd, s.data() + put, s.size() - put, MSG_NOSIGNAL);
    if (w <= 0) return false;
    put += static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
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

void Relay(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // Hang-ups and errors go to recv as well, which then returns 0 or -1 and ends the relay for
      // both directions.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!WriteAll(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  // sin_port stays 0, so the kernel picks the port and getsockname reads it back.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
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

LoopbackServer::~LoopbackServer() {
  // Set before the shutdown, so that the acceptor, woken with an error, sees the flag and leaves
  // its loop.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // After this join no new descriptor or worker can appear, so the lists below are complete.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only shut down, not closed: blocked calls return, and each descriptor is still closed by its
    // owner.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without mu_; a worker needs mu_ in Close,
    // and holding it here would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve_(fd);
      Close(fd);
    });
  }
}

void LoopbackServer::Track(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  open_fds_.push_back(fd);
}

void LoopbackServer::Close(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  // Forgetting and closing under one lock keeps the destructor from shutting down a number the
  // kernel has already given to another socket.
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace tq::xnet::testing
