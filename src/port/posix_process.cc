#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "port/process.h"

namespace tq::port {

int Pid() { return static_cast<int>(::getpid()); }

void Exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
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
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tq::port
