// The process uptime in whole seconds, as the database connection loop reads
// it (an assertion is posted only after the first five minutes).
//
// Counted from the moment the program was loaded: 1 during the first two
// seconds, then the number of whole seconds passed (2 after two seconds, 3
// after three, ...). It is worked out from the monotonic clock on each read
// rather than kept by a timer task, so it costs nothing until read and never
// drifts. Safe from any task.
#pragma once

#include <cstdint>

#include "base/chan.h"

namespace tq::uptime {

uint32_t Seconds();

// The count for a process started at `start` and read at `now`.
uint32_t SecondsBetween(SteadyTime start, SteadyTime now);

}  // namespace tq::uptime
