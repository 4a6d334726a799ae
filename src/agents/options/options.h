// Facts about how the agent was started.
#pragma once

namespace tq::options {

// True when the environment variable __TQ_SUPERVISOR is set to a non-empty
// value: the agent runs under the supervisor, which ensures a single instance
// itself. The first call logs "IsSupervisorChild <answer>" at DEBUG.
bool IsSupervisorChild();

}  // namespace tq::options
