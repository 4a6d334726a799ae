// Sanitizer builds: the profilers (and tcmalloc) would fight the sanitizer's
// own allocator and signal handling, so they are left out.
#include "agents/prof/profiler.h"

namespace tq::prof::internal {

namespace {
Error Unavailable() { return Error::New("profilers are not built into sanitizer builds"); }
}  // namespace

Error StartCPU(const std::string&) { return Unavailable(); }
Result<std::string> StopCPU(const std::string&) { return Unavailable(); }
Error StartHeap(const std::string&) { return Unavailable(); }
Result<std::string> HeapSnapshot() { return Unavailable(); }
void StopHeap(const std::string&) {}

}  // namespace tq::prof::internal
