// The link to the framework's fatal exit with a chosen status
// (common::Fatalln): logs the message as a FATAL line and ends the process
// with `code`, within 5 s even if writing the log blocks.
#pragma once

#include <string>

namespace tq::common {

[[noreturn]] void FatalExit(int code, const std::string& message);

}  // namespace tq::common
