#include "agents/common/fatal.h"

#include <thread>

#include "base/task.h"
#include "log/log.h"
#include "port/process.h"
#include "robustly/panic.h"

namespace tq::common {

namespace internal {

void FatalExit(int code, const std::string& message) {
  Go("fatal.backstop", [code] {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    port::Exit(code);
  });
  if (log::GetLevel() >= log::FATAL) log::Output(Sprintf("[%s] pid[%d] %s", "FATAL", port::Pid(), message));
  port::Exit(code);
}

}  // namespace internal

void CatchPanic(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    const robustly::Recovered r = robustly::Describe(std::current_exception());
    internal::FatalExit(125, Sprintln("PANIC:", r.value, r.stack));
  }
}

}  // namespace tq::common
