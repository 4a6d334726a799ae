// Exclusive advisory file locks: the single-instance lock of the agent.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tq::port {

// An open file that can hold an exclusive lock. The lock belongs to this open
// file: a second `FileLock` on the same path, in this process or another, is
// refused while the first holds it. Closing (destruction) releases it.
class FileLock {
 public:
  // Opens `path` read-only, creating it with permission `mode` when missing.
  static Result<std::unique_ptr<FileLock>> Open(const std::string& path, unsigned mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock without waiting: true when taken (or already held through
  // this object), false when another holder has it.
  Result<bool> TryLock();
  const std::string& path() const { return path_; }

 private:
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

}  // namespace tq::port
