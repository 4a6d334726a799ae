#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "port/fs.h"
#include "port/lock.h"

namespace tq::port {

// flock rather than fcntl record locks: those belong to the process (a second
// lock from the same process would succeed, and closing any descriptor of the
// file would drop it) and need write access for an exclusive lock.
Result<std::unique_ptr<FileLock>> FileLock::Open(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return std::unique_ptr<FileLock>(new FileLock(fd, path));
}

FileLock::~FileLock() { ::close(fd_); }

Result<bool> FileLock::TryLock() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return PathError("flock", path_, errno);
  }
}

}  // namespace tq::port
