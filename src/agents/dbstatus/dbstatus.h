// The query statistics' check point: when the last statistics sample was
// taken. Nothing in this agent reads it yet; it is kept for status reports.
#pragma once

#include <optional>

#include "base/clock.h"

namespace tq::dbstatus {

// Records the current time as the check point. Any task.
void SetCheckPoint(const Clock& clock = RealClock());
// The last check point; nullopt before the first.
std::optional<Time> CheckPoint();

}  // namespace tq::dbstatus
