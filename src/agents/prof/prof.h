// On-demand profiling (option `profiling`, "type/interval" such as cpu/30s).
//
// Types and what is sent, every interval, with AgentsService::SendProfile:
//   cpu      a CPU profile of the interval, in the pprof format of the CPU
//            profiler linked into the agent (gperftools' libprofiler).
//   heap     a snapshot of the heap: in a build with tcmalloc (TQ_TCMALLOC),
//            the pprof heap format of its heap profiler (every allocation
//            recorded while it runs); otherwise the C library allocator's
//            statistics (malloc_info's XML).
//   threads  the task list: one line per thread, "<tid> <state> <name>".
//   block, mutex, threadcreate
//            accepted as types, but this platform has no profiler for them:
//            Profile returns an error and sends nothing.
//
// With TQ_TCMALLOC, linking this module links tcmalloc, which then replaces
// the allocator of the whole program (see CMakeLists.txt); sanitizer builds
// leave the profilers out and report them unavailable.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "api-client/client.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"

namespace tq::prof {

// Intervals below this are refused: the option may come from the backend,
// and a tiny interval would make a tight profile-and-upload loop.
inline constexpr Duration kMinInterval = std::chrono::seconds(10);

// Parses `option` and then profiles and sends for ever (until `stop`, when
// given, is closed), timing the intervals on `clock`. The profilers' files
// live in a private scratch directory (port::MakePrivateDir), removed at the
// end. Errors: "prof: option '%s' isn't type/duration", "prof: bad duration
// in option '%s': %v", "prof: interval in option '%s' is below the minimum of
// 10s", "prof: bad profile type in option '%s'", "prof: %s profiles are not
// available on this platform", "prof: no scratch directory: %v", "prof: error
// starting CPU profile: %v". Sending failures are logged ("error sending
// <type> profile: <err>") and profiling goes on.
Error Profile(api_client::Client* client, uint64_t hostId, std::string_view agentName, std::string_view option,
              std::shared_ptr<Signal> stop = nullptr, const Clock& clock = RealClock());

}  // namespace tq::prof
