/*
 * Captures the stack when a `Panic` is constructed but formats it only on request, and turns a
 * caught exception into report text by rethrowing it.
 */
#include "port/panic.h"

#include "port/stack.h"

namespace tq {

Panic::Panic(std::string message) : message_(std::move(message)), frames_(port::CaptureStack(1)) {}

std::string Panic::Stack() const { return port::FormatStack(frames_); }

Recovered DescribeFailure(const std::exception_ptr& failure) {
  try {
    // `failure` must not be null. `Panic` is caught before its base `std::exception`, or its own
    // stack would be lost.
    std::rethrow_exception(failure);
  } catch (const Panic& p) {
    return {p.message(), p.Stack()};
  } catch (const std::exception& e) {
    return {e.what(), "(caught at)\n" + port::FormatStack(port::CaptureStack(1))};
  } catch (...) {
    return {"unknown exception", "(caught at)\n" + port::FormatStack(port::CaptureStack(1))};
  }
}

}  // namespace tq
