/*
 * Holds one process-wide check point behind a mutex, empty until first set.
 */
#include "agents/dbstatus/dbstatus.h"

#include <mutex>

namespace tq::dbstatus {

namespace {
std::mutex g_mu;
std::optional<Time> g_checkPoint;
}  // namespace

void SetCheckPoint(const Clock& clock) {
  // Read before locking, so the lock covers just the assignment.
  const Time now = clock.Now();
  std::lock_guard<std::mutex> lock(g_mu);
  g_checkPoint = now;
}

std::optional<Time> CheckPoint() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_checkPoint;
}

}  // namespace tq::dbstatus
