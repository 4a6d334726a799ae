/*
 * Opens Unix-domain stream sockets by path and runs accept, read and write on them so that a close
 * from another task ends their waits. Dialling and listening check the path, obtain a descriptor
 * and hand it to adopt, which adds a wake pipe. Each operation registers with enter, polls the
 * socket and the pipe in awaitReady, then tries a non-blocking call and goes back to polling if
 * that would block. The mutex guards the busy count and the closed flag, which together decide
 * whether Close or the last departing operation releases the descriptors.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/gofmt.h"
#include "port/process.h"
#include "port/unix_stream.h"

namespace tq::port {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kSunPathSize = sizeof(sockaddr_un{}.sun_path);

// Why `path` cannot name a socket; nil when it can.
Error checkPath(std::string_view op, const std::string& path) {
  // With an empty path sun_path would begin with a NUL, which Linux takes as an abstract name and
  // not as a file.
  if (path.empty()) return Error::New(ErrorCode::kInvalid, Sprintf("%s unix : empty socket path", op));
  // One byte stays reserved for the terminator: with the 108-byte field of Linux, 107 bytes pass
  // and 108 do not. An embedded NUL would make the kernel see a shorter path than the caller gave.
  if (path.size() >= kSunPathSize || path.find('\0') != std::string::npos) {
    return Error::New(ErrorCode::kInvalid,
                      Sprintf("%s unix %s: path is %d bytes, beyond the %d-byte limit of a socket address", op, path,
                              path.size(), kSunPathSize - 1));
  }
  return Error();
}

// The path must have passed checkPath, since the copy has no bound of its own. The zeroed
// structure supplies the terminator, and the length counts it: on Linux a 10-byte path gives 2 +
// 10 + 1 = 13.
sockaddr_un addressOf(const std::string& path, socklen_t* len) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return sa;
}

// What a failed connect or bind means to the callers.
ErrorCode codeOf(int err) {
  switch (err) {
    case ENOENT:
      return ErrorCode::kNotFound;
    // A non-blocking connect to a Unix socket reports a full queue of pending connections as
    // EAGAIN, so here it means a live listener and not "try again at once".
    case ECONNREFUSED:
    case EAGAIN:
    case EADDRINUSE:
      return ErrorCode::kBusy;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return ErrorCode::kInvalid;
    case EACCES:
    case EPERM:
      return ErrorCode::kPermission;
    default:
      return ErrorCode::kOther;
  }
}

// Setting the flags in the call itself leaves no gap in which another thread could fork and exec
// with the descriptor still inheritable.
int newSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A connected, non-blocking socket, or -errno.
int connectFd(const std::string& path) {
  const int fd = newSocket();
  if (fd < 0) return -errno;
  socklen_t len;
  const sockaddr_un sa = addressOf(path, &len);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

// Rounds up, so 0.3 ms left becomes a wait of 1 ms and not a spin of zero-length polls. A passed
// deadline gives 0, and no deadline gives -1, poll's unlimited wait. The cap of 2^30 ms (about 12
// days) keeps the value inside an int; awaitReady simply polls again if it runs out.
int pollTimeoutMs(const UnixStream::Deadline& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

size_t MaxUnixPathLen() { return kSunPathSize - 1; }

UnixStream::UnixStream(int fd, int wake_read, int wake_write, std::string path)
    : fd_(fd), wake_read_(wake_read), wake_write_(wake_write), path_(std::move(path)) {}

// Takes over `fd` whether or not it succeeds, so callers must not close it afterwards. `bound_`
// stays unset here; Listen fills it in, and other streams therefore never remove a socket file.
Result<std::unique_ptr<UnixStream>> UnixStream::adopt(int fd, const std::string& path, std::string_view op) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::New(Sprintf("%s unix %s: pipe: %s", op, path, ErrnoText(err)));
  }
  return std::unique_ptr<UnixStream>(new UnixStream(fd, wake[0], wake[1], path));
}

Result<std::unique_ptr<UnixStream>> UnixStream::Connect(const std::string& path) {
  TQ_RETURN_IF_ERROR(checkPath("dial", path));
  const int fd = connectFd(path);
  if (fd < 0) return Error::New(codeOf(-fd), Sprintf("dial unix %s: connect: %s", path, ErrnoText(-fd)));
  return adopt(fd, path, "dial");
}

Result<std::unique_ptr<UnixStream>> UnixStream::Listen(const std::string& path) {
  TQ_RETURN_IF_ERROR(checkPath("listen", path));
  // Binding fails while the socket file exists, so look at what is there: a
  // live listener keeps its path; a file nobody answers at is what a process
  // that died leaves behind, and is replaced.
  const int probe = connectFd(path);
  // The probe is a real connection, so a live listener may accept it and then read the end of the
  // stream. EAGAIN proves a listener too, one whose queue is full.
  if (probe >= 0 || probe == -EAGAIN) {
    if (probe >= 0) ::close(probe);
    return Error::New(ErrorCode::kBusy, Sprintf("listen unix %s: bind: %s", path, ErrnoText(EADDRINUSE)));
  }
  struct stat st {};
  // Linux also refuses a connect to a file that is not a socket, hence the type check before
  // removal. lstat keeps a symbolic link from passing as the socket it points to. If the file
  // stays, bind fails with EADDRINUSE.
  if (probe == -ECONNREFUSED && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());

  const int fd = newSocket();
  if (fd < 0) return Error::New(Sprintf("listen unix %s: socket: %s", path, ErrnoText(errno)));
  // `remove` may be true only once bind has succeeded; before that, a file at the path belongs to
  // someone else. `err` is read from errno by the caller before the close here can change it.
  auto fail = [&](std::string_view step, int err, bool remove) -> Error {
    ::close(fd);
    if (remove) ::unlink(path.c_str());
    // For bind, ENOENT means a directory on the way is missing, not that nobody is at the path as
    // it does for a dial.
    const ErrorCode code = codeOf(err) == ErrorCode::kNotFound ? ErrorCode::kInvalid : codeOf(err);
    return Error::New(code, Sprintf("listen unix %s: %s: %s", path, step, ErrnoText(err)));
  };
  socklen_t len;
  const sockaddr_un sa = addressOf(path, &len);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) return fail("bind", errno, false);
  // The file takes its mode from the umask; narrow it before anyone can
  // connect (a connect before listen is refused anyway).
  if (::chmod(path.c_str(), 0600) != 0) return fail("chmod", errno, true);
  // Records which file bind created, so that Close can recognise it later.
  if (::lstat(path.c_str(), &st) != 0) return fail("stat", errno, true);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", errno, true);
  auto made = adopt(fd, path, "listen");
  // adopt has already closed the descriptor, which leaves just the file to remove.
  if (!made.ok()) {
    ::unlink(path.c_str());
    return made.error();
  }
  (*made)->bound_ = FileId{static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino)};
  return made;
}

// No operation may still be in progress: Close would leave the release to its leave(), which would
// then run on a destroyed object.
UnixStream::~UnixStream() { (void)Close(); }

// The count keeps the descriptors open while an operation uses them; otherwise their numbers could
// be reused for other files in mid-wait. After true the caller owes one leave(), after false none.
bool UnixStream::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++busy_;
  return true;
}

int UnixStream::Pending() const {
  std::lock_guard lock(mu_);
  return busy_;
}

void UnixStream::leave() {
  std::lock_guard lock(mu_);
  // With two readers waiting, Close leaves the descriptors open; the first leave lowers the count
  // to 1 and the second, reaching 0, releases them.
  if (--busy_ == 0 && closed_) releaseLocked();
}

// The caller holds `mu_`. The flag prevents a second close, which could hit a number already given
// to another file.
void UnixStream::releaseLocked() {
  if (released_) return;
  released_ = true;
  ::close(fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

Error UnixStream::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  closed_ = true;
  // Wake first: a waiter woken by the shutdown then sees the wake pipe too,
  // and fails as closed rather than as the end of the stream. The pipe stays
  // readable, so every waiter wakes.
  const char byte = 1;
  (void)!::write(wake_write_, &byte, 1);
  // The peer sees the end of the stream now, even while a waiter here is
  // still on its way out and keeps the descriptor.
  ::shutdown(fd_, SHUT_RDWR);
  // Another process may have replaced the file since; device and inode tell the two apart, so its
  // listener stays reachable.
  if (bound_) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<unsigned long>(st.st_dev) == bound_->dev && static_cast<unsigned long>(st.st_ino) == bound_->ino) {
      ::unlink(path_.c_str());
    }
  }
  if (busy_ == 0) releaseLocked();
  return Error();
}

Error UnixStream::awaitReady(short events, Deadline deadline, std::string_view op) {
  for (;;) {
    // Checked before polling, so a passed deadline fails even when the socket is ready. A poll
    // that times out reports no events and comes back here for the error.
    if (deadline && SteadyClock::now() >= *deadline) {
      return ErrTimeout(Sprintf("%s unix %s: i/o timeout", op, path_));
    }
    pollfd p[2] = {{fd_, events, 0}, {wake_read_, POLLIN, 0}};
    const int rc = ::poll(p, 2, pollTimeoutMs(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Error::New(Sprintf("%s unix %s: poll: %s", op, path_, ErrnoText(errno)));
    // Must come before the socket's own events, because Close makes both ready and the waiter has
    // to report the closing.
    if (p[1].revents != 0) return ErrClosed(Sprintf("%s unix %s: use of closed network connection", op, path_));
    // Errors and hang-ups count as ready too; the call that follows reports what happened.
    if (p[0].revents != 0) return Error();
  }
}

Result<std::unique_ptr<UnixStream>> UnixStream::Accept() {
  if (!enter()) return ErrClosed(Sprintf("accept unix %s: use of closed network connection", path_));
  // Leaves on each return path, after the result has been built.
  struct Leave {
    UnixStream* s;
    ~Leave() { s->leave(); }
  } leave_on_exit{this};
  for (;;) {
    TQ_RETURN_IF_ERROR(awaitReady(POLLIN, std::nullopt, "accept"));
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      return adopt(fd, path_, "accept");
    }
    // Another task may have taken the client, or the client may have gone before it was accepted;
    // neither ends the listener.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
    return Error::New(Sprintf("accept unix %s: %s", path_, ErrnoText(errno)));
  }
}

Result<size_t> UnixStream::Read(std::span<char> buf, Deadline deadline) {
  if (!enter()) return ErrClosed(Sprintf("read unix %s: use of closed network connection", path_));
  struct Leave {
    UnixStream* s;
    ~Leave() { s->leave(); }
  } leave_on_exit{this};
  // A zero-byte recv returns 0, which would look like the end of the stream below.
  if (buf.empty()) return size_t{0};
  for (;;) {
    TQ_RETURN_IF_ERROR(awaitReady(POLLIN, deadline, "read"));
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return ErrEOF();
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    // A peer that closes with unread data of ours resets the connection; readers see that as an
    // ordinary end.
    if (errno == ECONNRESET) return ErrEOF();
    return Error::New(Sprintf("read unix %s: %s", path_, ErrnoText(errno)));
  }
}

// The deadline covers the whole write, not each piece. On failure the caller gets the error alone,
// not how many bytes went out, so it cannot resume the data. Empty data succeeds without polling.
Result<size_t> UnixStream::Write(std::string_view data, Deadline deadline) {
  if (!enter()) return ErrClosed(Sprintf("write unix %s: use of closed network connection", path_));
  struct Leave {
    UnixStream* s;
    ~Leave() { s->leave(); }
  } leave_on_exit{this};
  size_t done = 0;
  while (done < data.size()) {
    TQ_RETURN_IF_ERROR(awaitReady(POLLOUT, deadline, "write"));
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Error::New(Sprintf("write unix %s: %s", path_, ErrnoText(errno)));
  }
  return done;
}

bool UnixStream::PeerGone() {
  if (!enter()) return true;
  char byte;
  // Peeking leaves the byte for the next Read. A waiting byte gives false even if the peer has
  // closed, and so does EAGAIN, which means an idle connection.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // leave() may close descriptors and change errno.
  const int err = errno;
  leave();
  return n == 0 || (n < 0 && err == ECONNRESET);
}

}  // namespace tq::port
