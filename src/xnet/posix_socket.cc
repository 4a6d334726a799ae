// TCP sockets and name resolution on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "port/process.h"
#include "xnet/socket.h"

namespace tq::xnet::sys {

namespace {

using namespace std::chrono_literals;
using port::ErrnoText;

// How often a wait looks at its cancel signal.
constexpr Duration kCancelPoll = 50ms;

// Milliseconds until `deadline` for poll(); -1 without one.
int PollMillis(std::optional<SteadyTime> deadline, Duration cap) {
  // Without a deadline the cap alone sets the wait. Rounding goes up, so 0.4 ms left becomes 1 and
  // not 0, which would make the caller spin until the deadline.
  Duration wait = cap;
  if (deadline) wait = std::min(wait, std::chrono::duration_cast<Duration>(*deadline - SteadyClock::now()));
  if (wait <= Duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
}

enum class WaitResult { kReady, kTimeout, kCanceled, kFailed };

// Waits until `fd` is ready for `events`, the deadline passes or `cancel` closes.
WaitResult WaitFd(int fd, short events, std::optional<SteadyTime> deadline, const std::shared_ptr<Signal>& cancel,
                  int* err) {
  // Each round looks at the cancel signal first, so a closed signal wins over a deadline that has
  // passed too. A poll that ends with nothing ready just starts the next round, where both are
  // checked again.
  for (;;) {
    if (cancel && cancel->Closed()) return WaitResult::kCanceled;
    if (deadline && SteadyClock::now() >= *deadline) return WaitResult::kTimeout;
    // poll() cannot watch the signal, so with one the wait is cut into 50 ms slices, which is also
    // about how late a cancel may be noticed. Without one there is nothing to look at between and
    // the slices are an hour long.
    const Duration cap = cancel ? kCancelPoll : Duration(std::chrono::hours(1));
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollMillis(deadline, cap));
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return WaitResult::kFailed;
    }
    // An error or hang-up on the socket also counts as ready. The caller learns of it from its
    // next socket call.
    if (n > 0) return WaitResult::kReady;
  }
}

// Owns a non-blocking socket, with -1 in `fd_` once it is closed or released. Reads and writes try
// the call first and wait only when the kernel says it would block.
class PosixConn final : public Conn {
 public:
  PosixConn(int fd, std::string remote, Duration rw_timeout)
      : fd_(fd), remote_(std::move(remote)), rw_timeout_(rw_timeout) {}
  ~PosixConn() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (fd_ < 0) return ErrClosed();
    // Fixed once per call, so retries after a signal or a wait do not extend the time limit.
    const std::optional<SteadyTime> deadline = OpDeadline();
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      // Zero bytes mean that the peer has finished sending, unless zero bytes were asked for.
      if (got == 0) return n == 0 ? Result<size_t>(size_t{0}) : Result<size_t>(ErrEOF());
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("read", errno);
      TQ_RETURN_IF_ERROR(Wait(POLLIN, deadline, "read"));
    }
  }

  // Returns only when all data is handed to the kernel or an error occurs. After an error part of
  // the data may already have been sent, and the caller is not told how much.
  Error Write(std::string_view data) override {
    if (fd_ < 0) return ErrClosed();
    const std::optional<SteadyTime> deadline = OpDeadline();
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
      // by default end the process. With it, the call fails with EPIPE.
      const ssize_t put = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (put >= 0) {
        data.remove_prefix(static_cast<size_t>(put));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return OpError("write", errno);
      TQ_RETURN_IF_ERROR(Wait(POLLOUT, deadline, "write"));
    }
    return Error();
  }

  void SetDeadline(std::optional<SteadyTime> deadline) override { deadline_ = deadline; }

  Error Close() override {
    if (fd_ < 0) return Error();
    const int fd = fd_;
    // Cleared before close(), so a failed close is not tried again on a number the system may have
    // given to another file. A second Close is a no-op that reports success.
    fd_ = -1;
    if (::close(fd) != 0) return OpError("close", errno);
    return Error();
  }

  // Hands the descriptor to the caller, who must close it from then on. The destructor then finds
  // -1 and leaves it alone.
  intptr_t Release() override {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  std::string RemoteAddr() const override { return remote_; }

 private:
  // The earlier of the two limits counts: with a 5 s read/write limit and a deadline 2 s away, the
  // call has 2 s. The deadline is absolute and shared by later calls, while the read/write limit
  // starts afresh with each one.
  std::optional<SteadyTime> OpDeadline() const {
    std::optional<SteadyTime> d = deadline_;
    if (rw_timeout_ > Duration::zero()) {
      const SteadyTime rw = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(rw_timeout_);
      if (!d || rw < *d) d = rw;
    }
    return d;
  }

  Error Wait(short events, std::optional<SteadyTime> deadline, std::string_view op) {
    int err = 0;
    switch (WaitFd(fd_, events, deadline, nullptr, &err)) {
      case WaitResult::kReady:
        return Error();
      case WaitResult::kTimeout:
        return ErrTimeout(std::string(op) + " tcp " + remote_ + ": i/o timeout");
      // No cancel signal is passed above, so only kFailed gets here, and `err` is set.
      default:
        return OpError(op, err);
    }
  }

  Error OpError(std::string_view op, int err) const {
    return Error::New(std::string(op) + " tcp " + remote_ + ": " + ErrnoText(err));
  }

  int fd_;
  std::string remote_;
  Duration rw_timeout_;
  std::optional<SteadyTime> deadline_;
};

std::string AddrText(const IP& ip, int port) {
  // IPv6 text needs brackets, as in "[fe80::1]:443", or the port could not be told from the last
  // group.
  return ip.Is4() ? ip.String() + ":" + std::to_string(port) : "[" + ip.String() + "]:" + std::to_string(port);
}

void SetKeepAlive(int fd, Duration period) {
  // Rounded up because the socket options take whole seconds: 500 ms becomes 1, where cutting off
  // would give 0.
  const int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(period).count());
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

// Starts a non-blocking connect and waits for it under the deadline and the cancel signal. A
// connect still pending when either strikes is given up by closing the socket.
Result<std::unique_ptr<Conn>> ConnectTcp(const IP& ip, int port, const std::shared_ptr<Signal>& cancel,
                                         std::optional<SteadyTime> deadline, Duration keepalive, Duration rw_timeout) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.Is4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin_addr, ip.bytes().data(), 4);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sa->sin6_addr, ip.bytes().data(), 16);
    len = sizeof *sa;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New("socket: " + ErrnoText(errno));
  // Wrapped at once so that every error return below closes the socket.
  auto conn = std::make_unique<PosixConn>(fd, AddrText(ip, port), rw_timeout);
  if (keepalive > Duration::zero()) SetKeepAlive(fd, keepalive);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking socket: the handshake goes on in the
    // background.
    if (errno != EINPROGRESS) return Error::New("connect: " + ErrnoText(errno));
    int err = 0;
    switch (WaitFd(fd, POLLOUT, deadline, cancel, &err)) {
      case WaitResult::kReady:
        break;
      case WaitResult::kTimeout:
        return ErrTimeout("i/o timeout");
      case WaitResult::kCanceled:
        return ErrCanceled("operation was canceled");
      case WaitResult::kFailed:
        return Error::New("connect: " + ErrnoText(err));
    }
    socklen_t elen = sizeof err;
    // Writable means only that the attempt has ended. SO_ERROR tells how: 0 for a connection, or
    // an error such as ECONNREFUSED.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
    if (err != 0) return Error::New("connect: " + ErrnoText(err));
  }
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::vector<IP>> Resolve(std::string_view host, int family) {
  addrinfo hints{};
  hints.ai_family = family == 4 ? AF_INET : family == 6 ? AF_INET6 : AF_UNSPEC;
  // With no socket type given, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo needs a terminated string, which a view does not promise.
  const std::string name(host);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME || rc == EAI_NODATA ? "no such host"
                      : rc == EAI_SYSTEM                   ? ErrnoText(errno)
                                                           : ::gai_strerror(rc);
    return Error::New("lookup " + name + ": " + why);
  }
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<IP> ip;
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
      ip = IP::V4(b[0], b[1], b[2], b[3]);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // A mapped address comes out in IPv4 form here, so it can equal an entry from an IPv4
      // record.
      ip = IP::V6(b);
    }
    // Drops duplicates but keeps the resolver's order, in which the preferred addresses come
    // first.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error::New("lookup " + name + ": no such host");
  return out;
}

}  // namespace tq::xnet::sys
