#include "agents/common/fatal_exit.h"

#include <source_location>

#include "log/log.h"
#include "port/process.h"

namespace tq::common {

// Stand-in until the framework's exit helpers are linked in: the same line
// and status, without the 5-second backstop.
void FatalExit(int code, const std::string& message) {
  if (log::internal::Enabled(log::FATAL)) log::internal::Emit("FATAL", std::source_location::current(), message);
  port::Exit(code);
}

}  // namespace tq::common
