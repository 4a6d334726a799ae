// File-system services of the platform. Errors read as "<op> <path>: <reason>"
// ("open /var/log/x.log: permission denied") with kNotFound and kPermission
// codes where they apply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tq::port {

struct FileInfo {
  int64_t size = 0;
  bool is_dir = false;
};

Result<FileInfo> Stat(const std::string& path);
Error Rename(const std::string& from, const std::string& to);
Error Remove(const std::string& path);
// Creates `path` and its missing parents with permission `mode`.
Error MkdirAll(const std::string& path, unsigned mode);
// The names in a directory, without "." and "..".
Result<std::vector<std::string>> ListDir(const std::string& dir);
Result<std::string> ReadFile(const std::string& path);
Error WriteFile(const std::string& path, std::string_view data, unsigned mode);

// An open file descriptor, closed on destruction.
class File {
 public:
  // Opens for appending, creating the file with `mode` when missing.
  static Result<std::unique_ptr<File>> OpenAppend(const std::string& path, unsigned mode);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes all of `data` (one system call for a regular file in append mode).
  Error Write(std::string_view data);
  Error Close();
  const std::string& path() const { return path_; }

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// The directory for scratch files: $TMPDIR, or /tmp.
std::string TempDir();
// A new directory in TempDir() named `prefix` and six random characters,
// readable and writable by this user alone (0700): scratch space that other
// users can neither predict nor plant files in.
Result<std::string> MakePrivateDir(std::string_view prefix);

// The error of a failed system call on a path, from errno.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace tq::port
