/*
 * Logs a new error at WARN and thins out its repeats; each WARN line restarts the interval.
 */
#include "agents/common/current_error.h"

#include "log/log.h"

namespace tq::common {

bool currentError::Update(const Error& err) {
  if (!err) {
    // lastLog_ can stay, as the next error with a text differs from the empty code.
    if (!sticky_) lastErrCode_.clear();
    return false;
  }
  const std::string& code = err.message();
  const Time now = clock_.Now();
  if (code != lastErrCode_) {
    lastErrCode_ = code;
    lastLog_ = now;
    log::Warnf("%s%s", prefix_, code);
    return true;
  }
  if (interval_ <= Duration::zero()) {
    log::Debugf("%s%s", prefix_, code);
  } else if (now - lastLog_ >= interval_) {
    lastLog_ = now;
    log::Warnf("%s%s", prefix_, code);
  }
  return false;
}

}  // namespace tq::common
