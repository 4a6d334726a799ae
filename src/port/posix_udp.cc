/*
 * Resolves and formats UDP addresses and sends and receives datagrams. A UdpAddr holds a raw
 * socket address and its length, where length zero means unset and yields an empty string and port
 * 0. Listen resolves its text, opens a socket of the resulting family and binds it; reads and
 * writes then use that descriptor until Close sets it to -1, after which they return ErrClosed.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gofmt.h"
#include "base/strings.h"
#include "port/process.h"
#include "port/udp.h"

namespace tq::port {
namespace {

int familyOf(std::string_view network) {
  if (network == "udp4") return AF_INET;
  if (network == "udp6") return AF_INET6;
  return AF_UNSPEC;
}

Error checkNetwork(std::string_view network) {
  if (network == "udp" || network == "udp4" || network == "udp6") return Error();
  return Error::New(Sprintf("unknown network %s", network));
}

}  // namespace

std::string UdpAddr::String() const {
  if (len_ == 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  if (IsIPv6()) {
    sockaddr_in6 sa;
    // Copied into a typed struct, because the raw bytes need not be aligned for one.
    std::memcpy(&sa, raw_.data(), sizeof sa);
    ::inet_ntop(AF_INET6, &sa.sin6_addr, ip, sizeof ip);
    // The brackets keep the colons of the address apart from the port, as in "[::1]:53". The port
    // is stored in network byte order, hence ntohs.
    return Sprintf("[%s]:%d", ip, ntohs(sa.sin6_port));
  }
  sockaddr_in sa;
  std::memcpy(&sa, raw_.data(), sizeof sa);
  ::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return Sprintf("%s:%d", ip, ntohs(sa.sin_port));
}

uint16_t UdpAddr::Port() const {
  if (len_ == 0) return 0;
  if (IsIPv6()) {
    sockaddr_in6 sa;
    std::memcpy(&sa, raw_.data(), sizeof sa);
    return ntohs(sa.sin6_port);
  }
  sockaddr_in sa;
  std::memcpy(&sa, raw_.data(), sizeof sa);
  return ntohs(sa.sin_port);
}

bool UdpAddr::IsIPv6() const {
  sockaddr sa;
  std::memcpy(&sa, raw_.data(), sizeof sa);
  return len_ != 0 && sa.sa_family == AF_INET6;
}

Result<UdpAddr> ResolveUdpAddr(std::string_view network, std::string_view address) {
  // Has to come before familyOf, which turns an unknown name into AF_UNSPEC just as it does "udp".
  TQ_RETURN_IF_ERROR(checkNetwork(network));
  TQ_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  const auto& [host, port] = host_port;
  addrinfo hints{};
  hints.ai_family = familyOf(network);
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // With no host, AI_PASSIVE makes the resolver return the wildcard address, so listening on ":53"
  // covers the local interfaces.
  if (host.empty()) hints.ai_flags |= AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // Only for EAI_SYSTEM does errno hold the reason; the other codes have their own text.
    const std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    if (rc == EAI_SERVICE) return Error::New(Sprintf("lookup udp/%s: unknown port", port));
    return Error::New(Sprintf("lookup %s: %s", host.empty() ? address : std::string_view(host), why));
  }
  // The resolver lists IPv6 first on some hosts; as "udp" prefers IPv4, take
  // the first IPv4 answer when there is one.
  const addrinfo* pick = nullptr;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (pick == nullptr || (pick->ai_family != AF_INET && ai->ai_family == AF_INET)) pick = ai;
  }
  UdpAddr out;
  // The answer is copied because freeaddrinfo releases the list. One that is missing or too long
  // leaves out unset, which becomes the error below.
  if (pick != nullptr && pick->ai_addrlen <= out.raw_.size()) {
    std::memcpy(out.raw_.data(), pick->ai_addr, pick->ai_addrlen);
    out.len_ = static_cast<uint32_t>(pick->ai_addrlen);
  }
  ::freeaddrinfo(res);
  if (!out.IsSet()) return Error::New(Sprintf("lookup %s: no suitable address found", address));
  return out;
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Listen(std::string_view network, std::string_view address) {
  TQ_ASSIGN_OR_RETURN(UdpAddr local, ResolveUdpAddr(network, address));
  // Taken from the resolved address, since "udp" alone does not settle the family.
  const int family = local.IsIPv6() ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return Error::New(Sprintf("listen %s %s: socket: %s", network, address, ErrnoText(errno)));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(local.raw_.data()), local.len_) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::New(Sprintf("listen %s %s: bind: %s", network, address, ErrnoText(err)));
  }
  return std::unique_ptr<UdpSocket>(new UdpSocket(fd));
}

UdpSocket::~UdpSocket() { (void)Close(); }

Error UdpSocket::SetReadBuffer(int bytes) {
  if (fd_ < 0) return ErrClosed();
  // Linux caps the size at a system limit without failing, so success does not mean that the full
  // amount was granted.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    return Error::New(Sprintf("setsockopt SO_RCVBUF: %s", ErrnoText(errno)));
  }
  return Error();
}

Result<size_t> UdpSocket::WriteTo(std::string_view data, const UdpAddr& to) {
  if (fd_ < 0) return ErrClosed();
  for (;;) {
    const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(to.raw_.data()), to.len_);
    // A datagram is sent whole or not at all, so no loop over a remainder is needed.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Error::New(Sprintf("write udp %s->%s: %s", LocalAddr().String(), to.String(), ErrnoText(errno)));
  }
}

Result<size_t> UdpSocket::ReadFrom(std::span<char> buf, Duration timeout, UdpAddr* from) {
  if (fd_ < 0) return ErrClosed();
  // Fixed once, so that retries after an interrupting signal do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give 0 and time out
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which still
    // picks up a datagram already queued.
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Error::New(Sprintf("read udp %s: %s", LocalAddr().String(), ErrnoText(errno)));
    if (rc == 0) return ErrTimeout(Sprintf("read udp %s: i/o timeout", LocalAddr().String()));
    UdpAddr peer;
    socklen_t len = static_cast<socklen_t>(peer.raw_.size());
    // A datagram longer than buf is cut and its remainder discarded. Zero is a valid result, as a
    // datagram may be empty.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(peer.raw_.data()), &len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New(Sprintf("read udp %s: %s", LocalAddr().String(), ErrnoText(errno)));
    peer.len_ = len;
    if (from != nullptr) *from = peer;
    return static_cast<size_t>(n);
  }
}

UdpAddr UdpSocket::LocalAddr() const {
  UdpAddr a;
  if (fd_ < 0) return a;
  socklen_t len = static_cast<socklen_t>(a.raw_.size());
  // After binding to port 0 this tells which port the kernel chose. On failure the address stays
  // unset.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(a.raw_.data()), &len) == 0) a.len_ = len;
  return a;
}

Error UdpSocket::Close() {
  if (fd_ < 0) return Error();
  const int fd = fd_;
  // Cleared before the close, so that even after a failure the destructor's call finds -1 and does
  // nothing.
  fd_ = -1;
  if (::close(fd) != 0) return Error::New(Sprintf("close udp: %s", ErrnoText(errno)));
  return Error();
}

}  // namespace tq::port
