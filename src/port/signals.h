// Requests from outside to stop the process: interrupt (SIGINT, Ctrl-C) and
// terminate (SIGTERM). A port to another platform maps its console or service
// notifications onto these two.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace tq::port {

enum class StopSignal {
  kInterrupt,  // signal number 2 here
  kTerminate,  // signal number 15 here
};

// "interrupt" or "terminated".
std::string_view StopSignalName(StopSignal s);
// The platform's number of the signal (2, 15).
int StopSignalNumber(StopSignal s);

// From now on an interrupt or terminate request no longer ends the process:
// each arrival calls `deliver` on a task of the platform layer, one call at a
// time. One delivery function per process: a second call fails. The calling
// thread, and every thread it starts afterwards, block the two signals (the
// platform task takes them); a child process started from such a thread must
// unblock them for itself.
Error NotifyStopSignals(std::function<void(StopSignal)> deliver);

// Sends `s` to the process `pid` (tests and tools).
Error SendStopSignal(int pid, StopSignal s);

}  // namespace tq::port
