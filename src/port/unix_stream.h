// Unix-domain stream sockets: the platform side of the local agent link.
//
// One `UnixStream` is either a listening socket bound at a path or one end of
// a connection. Every wait (accept, read, write) polls the socket together
// with a wake descriptor of the object's own, so `Close` from another task
// ends a wait at once: the waiter fails with kClosed. The descriptors are
// released by `Close` or, when an operation is still on its way out, by the
// last such operation. Descriptors are close-on-exec and non-blocking; writes
// never raise SIGPIPE.
//
// Errors read as Go-style network errors ("dial unix /run/x/ipc: connect: no
// such file or directory") with codes the callers act on:
//   kInvalid   the path cannot name a socket (empty, too long, a directory
//              on the way is missing or not a directory)
//   kNotFound  nothing is at the path (dial)
//   kBusy      a socket is there but refuses (nobody listens, or its queue of
//              pending connections is full); for Listen: a live process
//              already answers at the path
//   kTimeout   a deadline passed ("i/o timeout")
//   kClosed    the object was closed, also while waiting
//   kEOF       the peer closed its end (read)
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tq::port {

// The most bytes a socket path may have (the address field less its NUL).
size_t MaxUnixPathLen();

class UnixStream {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // A listening socket at `path`, its file readable and writable by the owner
  // only. A socket file nobody answers at (left by a dead process) is
  // replaced; one a live process answers at is left alone (kBusy), and so is
  // anything at the path that is not a socket.
  static Result<std::unique_ptr<UnixStream>> Listen(const std::string& path);
  // One connection attempt to the socket at `path`, without waiting.
  static Result<std::unique_ptr<UnixStream>> Connect(const std::string& path);

  ~UnixStream();
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  // Waits (without a limit) for the next client of a listening socket.
  Result<std::unique_ptr<UnixStream>> Accept();
  // Waits for at least one byte, or the end of the stream (kEOF), until
  // `deadline` (none: no limit; one already past fails at once).
  Result<size_t> Read(std::span<char> buf, Deadline deadline);
  // Writes all of `data` unless the deadline or a failure comes first.
  Result<size_t> Write(std::string_view data, Deadline deadline);
  // True when the peer has closed its end and left no byte to read.
  bool PeerGone();
  // Ends the socket: the peer sees the end of the stream, waits in other tasks
  // fail with kClosed, and a listening socket's file is removed (unless
  // another socket has taken its place since). Later calls do nothing.
  Error Close();

  const std::string& Path() const { return path_; }
  // Operations in progress (accepts, reads, writes), so a test can tell that a
  // task is waiting before it closes the socket under it.
  int Pending() const;

 private:
  struct FileId {
    unsigned long dev = 0;
    unsigned long ino = 0;
  };
  UnixStream(int fd, int wake_read, int wake_write, std::string path);
  // Wraps a fresh socket with its wake pipe; closes `fd` on failure.
  static Result<std::unique_ptr<UnixStream>> adopt(int fd, const std::string& path, std::string_view op);
  // Waits until `fd_` reports `events`, the deadline passes or Close wakes it.
  Error awaitReady(short events, Deadline deadline, std::string_view op);
  bool enter();  // false when closed
  void leave();
  void releaseLocked();

  mutable std::mutex mu_;
  int fd_;
  int wake_read_;
  int wake_write_;
  int busy_ = 0;  // operations in progress
  bool closed_ = false;
  bool released_ = false;
  std::string path_;
  std::optional<FileId> bound_;  // the socket file this listener created
};

}  // namespace tq::port
