// How start-up ends the process. Start-up code calls these instead of exiting
// itself, so that tests can run it in-process and observe each exit (their
// hooks throw, the defaults never return).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tq::common {

struct StartupExits {
  // Logs `message` at FATAL and ends the process with `code`: status 1 goes
  // through the logger's fatal level, other statuses through common::Fatalln.
  std::function<void(int code, const std::string& message)> fatal;
  // Writes `stderr_line` (when not empty, with a line feed) to standard error,
  // not to the log, and ends the process with `code`.
  std::function<void(int code, const std::string& stderr_line)> exit;
  // Standard output.
  std::function<void(std::string_view text)> out;

  [[noreturn]] void Fatal(int code, const std::string& message) const;
  [[noreturn]] void Exit(int code, const std::string& stderr_line) const;
  void Out(std::string_view text) const;
};

// The exits of the real process.
StartupExits DefaultStartupExits();

}  // namespace tq::common
