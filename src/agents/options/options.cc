/*
 * Settles the answer from the environment once; call_once makes concurrent first callers wait for
 * it, and later changes to the variable go unnoticed.
 */
#include "agents/options/options.h"

#include <mutex>

#include "log/log.h"
#include "port/process.h"

namespace tq::options {

bool IsSupervisorChild() {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [] {
    const std::optional<std::string> v = port::Getenv("__TQ_SUPERVISOR");
    answer = v.has_value() && !v->empty();
    log::Debugf("IsSupervisorChild %v", answer);
  });
  return answer;
}

}  // namespace tq::options
