/*
 * Wraps the POSIX file calls so that a failure comes back as an Error instead of errno, mostly
 * worded by PathError as operation, path and reason. The whole-file helpers open, loop and close
 * within one call, while File keeps an append descriptor from OpenAppend until Close or its
 * destructor.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "port/fs.h"

namespace tq::port {

// ENOENT while opening /a reads "open /a: no such file or directory" and carries kNotFound; errors
// other than the three tested here stay kOther.
Error PathError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  ErrorCode code = ErrorCode::kOther;
  if (err == ENOENT) code = ErrorCode::kNotFound;
  if (err == EACCES || err == EPERM) code = ErrorCode::kPermission;
  return Error::New(code, std::string(op) + " " + std::string(path) + ": " + reason);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return FileInfo{static_cast<int64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::New("rename " + from + " " + to + ": " + std::strerror(errno));
  }
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    const int err = errno;
    // For a directory, unlink fails with EISDIR on Linux and EPERM under POSIX. If rmdir fails
    // too, the error reported is the one from unlink, saved before rmdir could overwrite errno.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Error();
    }
    return PathError("remove", path, err);
  }
  return Error();
}

Error MkdirAll(const std::string& path, unsigned mode) {
  if (path.empty()) return Error();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::New("mkdir " + path + ": not a directory");
  }
  // The search starts before a trailing slash: in "/a/b/" it begins at index 3 and finds the slash
  // at 2, so the parent is "/a". A slash at 0 is the root, which needs no creating.
  const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) {
    TQ_RETURN_IF_ERROR(MkdirAll(path.substr(0, slash), mode));
  }
  // EEXIST counts as success because another process may have made the directory since the stat
  // above.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PathError("mkdir", path, errno);
  return Error();
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

Result<std::string> MakePrivateDir(std::string_view prefix) {
  std::string path = TempDir() + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so path then holds the real name; the
  // directory gets mode 0700.
  if (::mkdtemp(path.data()) == nullptr) return PathError("mkdtemp", path, errno);
  return path;
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    // Only a zero read ends the loop. No size is asked for beforehand, since files under /proc,
    // which Threads() reads through here, report a size of zero.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return PathError("write", path, err);
    }
    // A write may take only part of the data; the loop goes on with what is left.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts here.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Error();
}

Result<std::unique_ptr<File>> File::OpenAppend(const std::string& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  return std::unique_ptr<File>(new File(fd, path));
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error File::Write(std::string_view data) {
  if (fd_ < 0) return Error::New(ErrorCode::kClosed, "write " + path_ + ": file already closed");
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error File::Close() {
  if (fd_ < 0) return Error::New(ErrorCode::kInvalid, "close " + path_ + ": file already closed");
  const int rc = ::close(fd_);
  // Cleared even when close fails: Linux has released the number by then, and closing it again
  // could hit a descriptor another thread has just opened.
  fd_ = -1;
  if (rc != 0) return PathError("close", path_, errno);
  return Error();
}

}  // namespace tq::port
