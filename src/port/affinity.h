// Processor affinity of the process.
#pragma once

#include "base/error.h"

namespace tq::port {

// Limits every thread of the process, and the threads it starts later, to
// one processor: the one the caller runs on, if the process may use it,
// otherwise the first one allowed.
Error LimitToOneProcessor();

// The number of processors the calling thread may run on; 0 when unknown.
int AllowedProcessors();

}  // namespace tq::port
