/*
 * Thins out repeating errors by time. The exponent grows before it is used, so the first line of a
 * run already holds back the next two seconds.
 */
#include "agents/sys/explogger/explogger.h"

namespace tq::explogger {

void ExpLogger::Error(Time now, const tq::Error& err) {
  ++count_;
  // Strictly later: an error exactly at `next_` is still held back.
  if (!(now > next_)) return;
  if (exp_ < maxExp_) ++exp_;
  next_ = now + std::chrono::seconds(int64_t{1} << exp_);
  if (printer_) printer_(prefix_ + " " + err.message());
}

bool ExpLogger::VerifyNoError(Time now, const tq::Error& err) {
  if (err) {
    Error(now, err);
    return false;
  }
  if (exp_ != 0) {
    exp_ = 0;
    next_ = Time{};
  }
  return true;
}

}  // namespace tq::explogger
