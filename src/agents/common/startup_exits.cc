/*
 * Calls the installed hook for each action and falls back to the process itself when there is
 * none; DefaultStartupExits installs the real ones.
 */
#include "agents/common/startup_exits.h"

#include <cstdio>

#include "agents/common/fatal.h"
#include "log/log.h"
#include "port/process.h"

namespace tq::common {

void StartupExits::Fatal(int code, const std::string& message) const {
  // A hook that throws leaves here; if it returns or is unset, the exit below keeps the
  // [[noreturn]] promise.
  if (fatal) fatal(code, message);
  port::Exit(code);
}

void StartupExits::Exit(int code, const std::string& stderr_line) const {
  if (exit) exit(code, stderr_line);
  port::Exit(code);
}

void StartupExits::Out(std::string_view text) const {
  if (out) {
    out(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
}

StartupExits DefaultStartupExits() {
  StartupExits e;
  e.fatal = [](int code, const std::string& message) {
    // The message is passed as an argument, so a percent sign in it is not read as a format.
    if (code == 1) log::Fatalf("%s", message);
    Fatalf(code, "%s", message);
  };
  e.exit = [](int code, const std::string& line) {
    if (!line.empty()) port::WriteStderr(line + "\n");
    port::Exit(code);
  };
  e.out = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return e;
}

}  // namespace tq::common
