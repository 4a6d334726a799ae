// Running a program as a child process and collecting its output.
//
// The child gets exactly the argument vector given (no shell ever reads it),
// standard input from /dev/null, no descriptor but 0-2, default handling and
// no blocking for every signal, every processor (not the mask the agent was
// started with), and the caller's environment minus every TQ_* variable (the
// agent's secrets). Its standard output and error are read
// at the same time, each up to a limit, so a child writing a lot to either
// cannot stall. A time limit or a cancel signal kills the child's whole
// process group; the child is always reaped before the call returns.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/duration.h"
#include "base/error.h"

namespace tq::port {

struct ChildOptions {
  // argv[0] is the program: used as given when it holds a slash, otherwise
  // looked up in the directories of this process's PATH.
  std::vector<std::string> argv;
  // NAME=value entries; those whose name starts with "TQ_" are dropped.
  std::vector<std::string> env;
  Duration time_limit{0};  // zero: none
  // Bytes kept of each stream; the rest is read and thrown away.
  size_t stdout_limit = 1 << 20;
  size_t stderr_limit = 1 << 20;
  // Closing it kills the child at once.
  std::shared_ptr<Signal> cancel;
};

struct ChildResult {
  int exit_status = -1;  // the exit code; -1 when ended by a signal or never started
  int term_signal = 0;   // the signal that ended it, 0 if none
  std::string out;
  std::string err;
  bool out_cut = false;  // output beyond stdout_limit was thrown away
  bool err_cut = false;
  // nil for exit status 0. Otherwise "exit status N", "signal: killed" (and
  // the like), "context deadline exceeded (signal: killed)" with code
  // kTimeout, "context canceled (signal: killed)" with code kCanceled, or the
  // reason the program could not be started.
  Error error;
};

// Runs the child to its end (or its killing) and returns what it did.
ChildResult RunChild(const ChildOptions& opts);

// This process's environment without its TQ_* variables.
std::vector<std::string> ChildEnviron();

}  // namespace tq::port
