// The agent's stop-request handler: a bounded, ordered shutdown.
//
// On the first interrupt or terminate request (or `signals::SelfInterrupt`)
// the handler closes `Stopping()` (which cancels every backend call still
// under way), and then, at once and side by side, sends the "Agent Shutdown"
// event (on a detached copy of the client, limited to 4.5 s) and runs the
// agent's shutdown function, waits for both for at most 5.5 s, logs one exit
// line and ends the process with status 0:
//
//   tq-vitess-metrics version 1.9.155 exiting on terminated [event:sent] [extra:clean]
//
// The event tag is "[event:sent]" when the backend took the event, else
// "[event:timeout]" (its own log line tells why it was not sent). The extra
// tag tells how the shutdown function ended: "[extra:clean]" (returned true),
// "[extra:dirty]" (returned false), "[extra:panic]" (failed unexpectedly; the
// failure is logged as "EXIT CLEANUP PANIC: <value>\n<stack>"), or
// "[extra:timeout:<progress>]" with what the function last wrote into its
// progress slot ("panic" when printing that fails). Without a shutdown
// function the line has no extra tag.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "api-client/client.h"
#include "base/clock.h"
#include "base/duration.h"
#include "core/signals/signals.h"

namespace tq::signals {

// Where a shutdown function writes how far it got, before each wait. Any task
// may write and read it.
class Progress {
 public:
  void Set(std::string stage);
  // A value printed only when the slot is read (the ticker object, say).
  void SetPrinter(std::function<std::string()> printer);
  // What was last written; "<nil>" when nothing was. May throw if a printer does.
  std::string Print() const;

 private:
  mutable std::mutex mu_;
  std::function<std::string()> printer_;
};

// The agent's shutdown function: true for a clean shutdown.
using ShutdownFunc = std::function<bool(Sig, Progress&)>;

inline constexpr Duration kShutdownBound = std::chrono::milliseconds(5500);
// The shutdown event's own limit: its outcome is known well before the
// bound, leaving the process time to end within it.
inline constexpr Duration kShutdownEventTimeout = std::chrono::milliseconds(4500);

// Closed when the shutdown begins; start-up makes it the cancel signal of the
// backend clients.
std::shared_ptr<Signal> Stopping();

// Seams for tests.
struct ShutdownOptions {
  Duration bound = kShutdownBound;
  std::function<void(int code)> exit;  // empty: end the process
  const Clock* clock = nullptr;        // the event's time; null: the real clock
};

// One shutdown for `sig`, as described above. Returns the exit line (after
// `options.exit` returned, which only a test's does).
std::string Shutdown(Sig sig, api_client::Client* client, uint64_t hostId, const std::string& agentName,
                     const std::string& version, const ShutdownFunc& shutdown, const ShutdownOptions& options = {});

// The handler for the process: routes the stop requests (core/signals) and
// shuts down on the first. Start-up runs it in a task of its own; it never
// returns. `client` (borrowed for the process's life) sends the event;
// `shutdown` may be empty.
[[noreturn]] void HandleStandardSignals(api_client::Client* client, uint64_t hostId, std::string agentName,
                                        std::string version, ShutdownFunc shutdown);

}  // namespace tq::signals
