// The local stream transport of the agent links: a listener at an endpoint
// path, a dial that waits for an absent or busy endpoint, and connections whose
// reads and writes are bounded by deadlines. On Linux an endpoint is a
// Unix-domain stream socket; the operations and their error texts are those
// of the agent's pipe transport on every platform, so the link code does not
// depend on which one it runs on.
//
// Errors are values. This layer's own texts (the time-out flag is the code
// kTimeout, so `err.Is(ErrorCode::kTimeout)` is the time-out query):
//   "Invalid pipe address '<name>'."                             kInvalid
//   "Pipe has been closed."                                      kClosed
//   "Timed out waiting for pipe '<name>' to come available"      kTimeout
//   "Pipe IO timed out waiting for '<name>'"                     kTimeout
// A read after the peer closed its end gives kEOF ("EOF"). Other failures are
// the platform's, returned as they are.
//
// Threads: `Close` of a listener or a connection may be called from any task
// and wakes an `Accept` or `Read`/`Write` waiting in another; everything else
// on one object belongs to one task at a time (one reader and one writer may
// share a connection).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"

namespace tq::port {
class UnixStream;
}

namespace tq::npipe {

// The address of an endpoint: network "pipe", text form the endpoint path.
class PipeAddr {
 public:
  explicit PipeAddr(std::string name) : name_(std::move(name)) {}
  std::string Network() const { return "pipe"; }
  const std::string& String() const { return name_; }

 private:
  std::string name_;
};

Error ErrInvalidAddress(std::string_view name);
Error ErrPipeClosed();
Error ErrDialTimeout(std::string_view name);
Error ErrIOTimeout(std::string_view name);

// One connected endpoint, server or client side.
class PipeConn {
 public:
  PipeConn(std::unique_ptr<port::UnixStream> sock, std::string name);
  ~PipeConn();
  PipeConn(const PipeConn&) = delete;
  PipeConn& operator=(const PipeConn&) = delete;

  // At least one byte, or kEOF once the peer has closed its end.
  Result<size_t> Read(std::span<char> buf);
  // All of `data`, or an error (its byte count is then lost, as when the
  // write is cancelled).
  Result<size_t> Write(std::string_view data);
  // Ends the connection; a read or write waiting in another task fails.
  Error Close();

  // Reads (writes) still waiting at the deadline fail with the IO time-out
  // error; one started after it fails at once. None: no limit. A new deadline
  // applies to the operations started after it is set.
  void SetDeadline(std::optional<SteadyTime> t);
  void SetReadDeadline(std::optional<SteadyTime> t);
  void SetWriteDeadline(std::optional<SteadyTime> t);

  PipeAddr LocalAddr() const { return PipeAddr(name_); }
  PipeAddr RemoteAddr() const { return PipeAddr(name_); }
  // Reads and writes in progress (for tests that close under a waiting task).
  int Waiting() const;

 private:
  std::unique_ptr<port::UnixStream> sock_;
  std::string name_;
  std::mutex mu_;  // guards the deadlines
  std::optional<SteadyTime> read_deadline_;
  std::optional<SteadyTime> write_deadline_;
};

class PipeListener {
 public:
  PipeListener(std::unique_ptr<port::UnixStream> sock, std::string name);
  ~PipeListener();
  PipeListener(const PipeListener&) = delete;
  PipeListener& operator=(const PipeListener&) = delete;

  // Waits for the next client. A client that connected and went away before
  // it was taken is skipped. Fails with "Pipe has been closed." when `Close`
  // ends the wait, and with "invalid argument" (kInvalid) once closed.
  Result<std::unique_ptr<PipeConn>> Accept();
  // Stops listening and removes the endpoint; the first call only.
  Error Close();

  PipeAddr Addr() const { return PipeAddr(name_); }
  // Accepts in progress (for tests that close under a waiting task).
  int Waiting() const;

 private:
  std::unique_ptr<port::UnixStream> sock_;  // kept until destruction: a pending Accept uses it
  std::string name_;
  std::mutex mu_;
  bool closed_ = false;
};

// Listens at the endpoint path `name` (created owner-only). Fails at once
// when a live process already serves it; a socket left by a dead process is
// replaced. An empty name, one too long for a socket address, or one in a
// directory that does not exist gives the invalid-address error.
Result<std::unique_ptr<PipeListener>> Listen(const std::string& name);

// Connects to `name`, trying again every 100 ms (the last time just before
// the limit) while the endpoint is absent or refuses, until `timeout` has
// passed: then the dial time-out error. The directory of the endpoint may
// appear during the wait too.
Result<std::unique_ptr<PipeConn>> DialTimeout(const std::string& name, Duration timeout);

}  // namespace tq::npipe
