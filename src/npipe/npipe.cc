/*
 * Offers named pipes on top of Unix stream sockets, with the pipe name used as the socket path.
 * `Listen` yields a listener whose `Accept` hands out connections, and `DialTimeout` yields the
 * client's end of the same type. Both ends translate some socket errors into pipe errors that
 * carry the name. Locks guard only the deadlines and the closed flag and are never held during a
 * wait for data or for a client.
 */
#include "npipe/npipe.h"

#include <thread>

#include "base/gofmt.h"
#include "port/unix_stream.h"

namespace tq::npipe {

Error ErrInvalidAddress(std::string_view name) {
  return Error::New(ErrorCode::kInvalid, Sprintf("Invalid pipe address '%s'.", name));
}
Error ErrPipeClosed() { return Error::New(ErrorCode::kClosed, "Pipe has been closed."); }
Error ErrDialTimeout(std::string_view name) {
  return ErrTimeout(Sprintf("Timed out waiting for pipe '%s' to come available", name));
}
Error ErrIOTimeout(std::string_view name) { return ErrTimeout(Sprintf("Pipe IO timed out waiting for '%s'", name)); }

PipeConn::PipeConn(std::unique_ptr<port::UnixStream> sock, std::string name)
    : sock_(std::move(sock)), name_(std::move(name)) {}

PipeConn::~PipeConn() = default;

// Works on a copy of the deadline, so the lock is free while the socket waits. A deadline set
// meanwhile applies from the next call on, not to the one already waiting.
Result<size_t> PipeConn::Read(std::span<char> buf) {
  std::optional<SteadyTime> deadline;
  {
    std::lock_guard lock(mu_);
    deadline = read_deadline_;
  }
  auto n = sock_->Read(buf, deadline);
  // Only a timeout is reworded, to name the pipe; other errors pass through unchanged.
  if (!n.ok() && n.error().Is(ErrorCode::kTimeout)) return ErrIOTimeout(name_);
  return n;
}

Result<size_t> PipeConn::Write(std::string_view data) {
  std::optional<SteadyTime> deadline;
  {
    std::lock_guard lock(mu_);
    deadline = write_deadline_;
  }
  auto n = sock_->Write(data, deadline);
  if (!n.ok() && n.error().Is(ErrorCode::kTimeout)) return ErrIOTimeout(name_);
  return n;
}

Error PipeConn::Close() { return sock_->Close(); }

int PipeConn::Waiting() const { return sock_->Pending(); }

// Sets both under one lock, so no reader or writer sees a half-made change; an empty value removes
// both deadlines.
void PipeConn::SetDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  write_deadline_ = t;
}

void PipeConn::SetReadDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
}

void PipeConn::SetWriteDeadline(std::optional<SteadyTime> t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
}

PipeListener::PipeListener(std::unique_ptr<port::UnixStream> sock, std::string name)
    : sock_(std::move(sock)), name_(std::move(name)) {}

// Harmless after an explicit `Close`, which does its work only once.
PipeListener::~PipeListener() { (void)Close(); }

Result<std::unique_ptr<PipeConn>> PipeListener::Accept() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Two different errors: a call made after `Close` gets kInvalid, while one already waiting
      // when the socket closes gets `ErrPipeClosed`.
      if (closed_) return Error::New(ErrorCode::kInvalid, "invalid argument");
    }
    // The wait runs unlocked so that Close can end it.
    auto sock = sock_->Accept();
    if (!sock.ok()) return sock.error().Is(ErrorCode::kClosed) ? ErrPipeClosed() : sock.error();
    // A client that came and went before it was taken (a probe of Listen in
    // another process, a dial given up) is not a connection to hand out.
    if ((*sock)->PeerGone()) continue;
    return std::make_unique<PipeConn>(std::move(*sock), name_);
  }
}

int PipeListener::Waiting() const { return sock_->Pending(); }

Error PipeListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Error();
  // Set before the socket is closed, so later calls return success without touching it again, even
  // if this close fails.
  closed_ = true;
  return sock_->Close();
}

Result<std::unique_ptr<PipeListener>> Listen(const std::string& name) {
  // Said with the limit: an operator must shorten run-dir to fix it.
  if (name.size() > port::MaxUnixPathLen()) {
    return Error::New(ErrorCode::kInvalid,
                      Sprintf("Invalid pipe address '%s'. (%d bytes, beyond the %d-byte limit of a socket path)", name,
                              name.size(), port::MaxUnixPathLen()));
  }
  auto sock = port::UnixStream::Listen(name);
  // The socket's kInvalid becomes the pipe's own address error; others keep their cause.
  if (!sock.ok()) return sock.error().Is(ErrorCode::kInvalid) ? ErrInvalidAddress(name) : sock.error();
  return std::make_unique<PipeListener>(std::move(*sock), name);
}

// Keeps trying while the pipe is absent or busy, since the server may still be starting. With a
// zero or negative timeout the loop never runs, and the result is a timeout without one attempt.
Result<std::unique_ptr<PipeConn>> DialTimeout(const std::string& name, Duration timeout) {
  constexpr Duration kRetryEvery = std::chrono::milliseconds(100);
  const SteadyTime deadline = SteadyClock::now() + timeout;
  for (SteadyTime now = SteadyClock::now(); now < deadline; now = SteadyClock::now()) {
    auto sock = port::UnixStream::Connect(name);
    if (sock.ok()) return std::make_unique<PipeConn>(std::move(*sock), name);
    const Error& err = sock.error();
    if (err.Is(ErrorCode::kInvalid)) return ErrInvalidAddress(name);
    // Waiting can cure only these two errors; others end the dial at once.
    if (!err.Is(ErrorCode::kNotFound) && !err.Is(ErrorCode::kBusy)) return err;
    const Duration left = deadline - SteadyClock::now();
    // The last sleep aims to end 1 ms before the deadline to leave room for a final attempt: a 250
    // ms timeout sleeps about 100, 100 and 49 ms. With less than 1 ms left the duration is
    // negative and `sleep_for` returns at once.
    std::this_thread::sleep_for(left > kRetryEvery ? kRetryEvery : left - std::chrono::milliseconds(1));
  }
  return ErrDialTimeout(name);
}

}  // namespace tq::npipe
