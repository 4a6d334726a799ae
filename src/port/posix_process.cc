/*
 * Offers process-level services: identity, exit, error text, environment, direct stderr output and
 * a list of the process's own threads, read from /proc through the file helpers.
 */
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "port/fs.h"
#include "port/process.h"

namespace tq::port {

int Pid() { return static_cast<int>(::getpid()); }

// _exit skips atexit handlers, static destructors and stdio flushing, so the two output streams
// are flushed by hand first.
void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(2, text.data(), text.size());
    // With no way to report a failure, the rest of the text is dropped.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<ThreadInfo> Threads() {
  std::vector<ThreadInfo> out;
  Result<std::vector<std::string>> tids = ListDir("/proc/self/task");
  // An unreadable task directory gives an empty list, not an error.
  if (!tids.ok()) return out;
  for (const std::string& tid : *tids) {
    Result<std::string> stat = ReadFile("/proc/self/task/" + tid + "/stat");
    if (!stat.ok()) continue;  // ended meanwhile
    // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
    const size_t open = stat->find('(');
    // Searching from the end keeps a name's own parentheses: "12 (a) b) S" gives the name "a) b",
    // and the state S sits two characters after the last one.
    const size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ThreadInfo t;
    t.tid = std::atoi(tid.c_str());
    t.name = stat->substr(open + 1, close - open - 1);
    if (close + 2 < stat->size()) t.state = (*stat)[close + 2];
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace tq::port
