/*
 * Ends the process with a fatal log line and a chosen status, and routes failures that escape a
 * top-level body or a task to that same exit with status 125.
 */
#include "agents/common/fatal.h"

#include <thread>

#include "base/task.h"
#include "log/log.h"
#include "port/panic.h"
#include "port/process.h"

namespace tq::common {

namespace internal {

void FatalExit(int code, const std::string& message) {
  // Started before the write below, which may block for good.
  Go("fatal.backstop", [code] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    port::Exit(code);
  });
  if (log::GetLevel() >= log::FATAL) log::Output(Sprintf("[%s] pid[%d] %s", "FATAL", port::Pid(), message));
  port::Exit(code);
}

}  // namespace internal

namespace {

[[noreturn]] void TaskFailed(std::string_view task, std::exception_ptr failure) {
  const Recovered r = DescribeFailure(failure);
  internal::FatalExit(125, Sprintln("PANIC:", r.value, "in task", task, r.stack));
}

}  // namespace

void CatchPanic(const std::function<void()>& body) {
  // Installed before the body runs, so tasks it starts are covered.
  SetTaskFailureHandler(&TaskFailed);
  try {
    body();
  } catch (...) {
    const Recovered r = DescribeFailure(std::current_exception());
    internal::FatalExit(125, Sprintln("PANIC:", r.value, r.stack));
  }
}

}  // namespace tq::common
