// Local agent links: a long-lived, self-restarting stream connection between
// this agent and another agent on the same host.
//
// `ConnectAgents` runs one link. Passive, it listens at the endpoint path and
// serves one connection at a time: a newly accepted connection replaces the
// previous one, whose handlers are told to stop and awaited before the new
// handlers start. Active, it dials the endpoint and, once the connection's
// handlers have all ended, dials again. On every connection each handler runs
// as a task of its own with (connection, stop signal); the stop signal is
// closed when the link restarts or stops. The handler's exit code steers the
// link:
//   0   the connection is finished: it is closed and the connection's other
//       handlers are told to stop; the link waits for the next connection;
//   1   this handler is done for good: it is not started again, and when no
//       handler is left the link stops;
//   2+  the connection is closed, the other handlers are told to stop and the
//       link stops.
// Accept and dial failures never stop the link: the check-in records "Error",
// every 240th failure is logged at WARN, and the link tries again after
// 250 ms. A passive link whose endpoint a live process holds (the instance
// before this one, still stopping, when a supervisor started this one
// without waiting) tries again for up to `LinkOptions::heldWait`, then ends
// the process with status 5. A link that cannot set up its endpoint for another
// reason (bad path, run directory not creatable, listen refused) ends the
// process through the fatal log.
//
// On Linux the endpoint is the Unix-domain socket at the path itself; the
// name rule of `ResolveSocketName` is kept as a check of the path.
//
// Threads: `ConnectAgents` may be called from any task; the returned signals
// are shared with the link's tasks. Handlers must not block on anything but
// their connection and their stop signal, or the link cannot restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "npipe/npipe.h"

namespace tq::common {

using CommFuncExitcode = uint8_t;

inline constexpr Duration kHeldEndpointWait = std::chrono::seconds(10);

inline constexpr CommFuncExitcode kCommKeepServing = 0;
inline constexpr CommFuncExitcode kCommHandlerDone = 1;
inline constexpr CommFuncExitcode kCommStopLink = 2;

// A connection handler: serves `conn` until it ends, the peer goes away or
// `stop` closes, and says what the link should do next.
using CommFunc =
    std::function<CommFuncExitcode(const std::shared_ptr<npipe::PipeConn>& conn, const std::shared_ptr<Signal>& stop)>;

// A stop signal that any number of tasks may close, any number of times: the
// first close closes `Ch`, later ones do nothing.
class multicloseChanType {
 public:
  explicit multicloseChanType(std::string name) : Ch(MakeSignal()), Name(std::move(name)) {}
  multicloseChanType(const multicloseChanType&) = delete;
  multicloseChanType& operator=(const multicloseChanType&) = delete;

  void close() {
    if (exiting_.fetch_add(1, std::memory_order_acq_rel) == 0) Ch->Close();
  }
  bool isClosed() const { return exiting_.load(std::memory_order_acquire) != 0; }

  const std::shared_ptr<Signal> Ch;  // only ever closed
  const std::string Name;

 private:
  std::atomic<uint32_t> exiting_{0};
};

// Runs `body` as a task named `name` (Go, metricagent::GoRobust, ...).
using TaskStarter = std::function<void(std::string_view name, std::function<void()> body)>;

// Seams of the link, defaults for the agent.
struct LinkOptions {
  // The pauses after failures; null: the real clock. Must outlive the link.
  const Clock* clock = nullptr;
  // Reports a set-up failure; empty: the fatal log, which ends the process.
  // A reporter that returns makes the link stop as if asked to.
  std::function<void(const std::string& message)> fatal;
  // Reports a passive link's endpoint still held by a live owner after
  // `heldWait`; empty: a fatal exit with status 5, the status of another
  // instance running (which a supervisor restarts, unlike status 1).
  std::function<void(const std::string& message)> held;
  Duration heldWait = kHeldEndpointWait;
  // Dials the endpoint (active links); empty: npipe::DialTimeout.
  std::function<Result<std::unique_ptr<npipe::PipeConn>>(const std::string& path, Duration timeout)> dial;
};

struct LinkChannels {
  std::shared_ptr<Signal> exitRequest;    // the owner closes it to stop the link
  std::shared_ptr<Signal> exitCompleted;  // closed once the link has fully stopped
};

// Starts the link at `path` through `starter` (empty: Go) and returns its
// signals. `exitCompleted` closes after the listener and every connection are
// closed, every handler task has returned and the link task has recorded its
// exit. `checkinName`, when not empty, is the check-in the link reports to:
// "Started", then "OK" after each connection and "Error" after each failed
// accept or dial, and its exit. An empty handler list starts nothing and
// returns an `exitCompleted` that is closed already.
LinkChannels ConnectAgents(const std::string& path, const std::string& checkinName, bool active, TaskStarter starter,
                           std::vector<CommFunc> handlers, LinkOptions options = {});

// The endpoint name of `path`: blanks trimmed, then scrubbed as a metric name
// component ("/var/run/x/ipc" gives "var_run_x_ipc"). Empty, or holding a
// "?": the error "invalid socket name".
Result<std::string> ResolveSocketName(std::string_view path);

}  // namespace tq::common
