#include "core/uptime/uptime.h"

#include <algorithm>

namespace tq::uptime {

namespace {
// Taken while the program is loaded, before main.
const SteadyTime g_start = SteadyClock::now();
}  // namespace

uint32_t SecondsBetween(SteadyTime start, SteadyTime now) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  return static_cast<uint32_t>(std::clamp<int64_t>(whole, 1, UINT32_MAX));
}

uint32_t Seconds() { return SecondsBetween(g_start, SteadyClock::now()); }

}  // namespace tq::uptime
