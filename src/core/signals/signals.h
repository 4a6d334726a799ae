// The process's stop requests, as one queue.
//
// `HandleStandardSignals` routes interrupt and terminate into a signal queue
// of capacity 1 and calls the handler with each one taken from it, for as long
// as the process lives; the handler normally ends the process. A request that
// arrives while one is pending is dropped. `SelfInterrupt` lets the agent put
// an interrupt into the same queue to shut itself down the ordinary way.
//
// One lock (the signals lock) guards the queue's creation and SelfInterrupt;
// both may be called from any task.
#pragma once

#include <functional>

#include "port/signals.h"

namespace tq::signals {

using Sig = port::StopSignal;

// Sets up the queue and then runs for ever in the calling task, calling
// `handler` with each request. Calling it a second time (from any task) is an
// unexpected failure: throws tq::Panic "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(Sig)>& handler);

// True once HandleStandardSignals has set the queue up (and stop requests
// from outside no longer end the process at once).
bool Routed();

// Puts an interrupt into the queue without waiting. False when a request is
// already pending or when HandleStandardSignals has not set the queue up.
bool SelfInterrupt();

}  // namespace tq::signals
