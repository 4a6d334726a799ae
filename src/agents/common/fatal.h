// Ending the process on purpose: fatal exits with a chosen status, and the
// catcher of unexpected failures that reach a top-level function.
//
// Each writes one fatal line to the log, "[FATAL] pid[<pid>] <message>" after
// the date and time (always with the process id, unlike ordinary lines; only
// while the log level is FATAL or more verbose), and then ends the process.
// A backstop task ends it anyway 5 s after the call, in case writing the log
// blocks. Safe from any task.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/gofmt.h"

namespace tq::common {

namespace internal {
[[noreturn]] void FatalExit(int code, const std::string& message);
}  // namespace internal

// The values separated by blanks, as one line; exit status `code`.
template <class... A>
[[noreturn]] void Fatalln(int code, const A&... values) {
  internal::FatalExit(code, Sprintln(values...));
}

// The formatted text (base/gofmt.h); exit status `code`.
template <class... A>
[[noreturn]] void Fatalf(int code, std::string_view format, const A&... values) {
  internal::FatalExit(code, Sprintf(format, values...));
}

// Runs `body` (a program's entry, or any top-level function). A failure that
// escapes it ends the process with status 125 after the fatal line
// "PANIC: <value> <stack>" (port/panic.h tells what the stack shows). From
// the first call on, a failure that escapes any task started with `Go` ends
// the process the same way, with "PANIC: <value> in task <name> <stack>".
void CatchPanic(const std::function<void()>& body);

}  // namespace tq::common
