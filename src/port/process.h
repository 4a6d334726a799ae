// Process services of the platform.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::port {

int Pid();
// Ends the process at once with `code`, after flushing standard output and
// error; no destructors or exit handlers run (other tasks may still be busy).
[[noreturn]] void Exit(int code);
// The value of an environment variable; nullopt when unset.
std::optional<std::string> Getenv(const std::string& name);
// The whole environment as NAME=value entries, in the order the process holds them.
std::vector<std::string> Environ();
// Writes all of `text` to standard error in one call where possible.
void WriteStderr(std::string_view text);
// The system's text of an errno value as error texts print it: strerror with
// a lower-case start ("no such file or directory").
std::string ErrnoText(int err);

// One thread of this process.
struct ThreadInfo {
  int tid = 0;
  std::string name;  // as set by the task's start (cut to 15 bytes)
  char state = '?';  // R running, S sleeping, D waiting for the disk, ...
};
// The threads of this process, in no particular order.
std::vector<ThreadInfo> Threads();

}  // namespace tq::port
