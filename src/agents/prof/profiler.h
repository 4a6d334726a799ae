// The profilers behind prof::Profile (gperftools, or none in sanitizer builds).
#pragma once

#include <string>

#include "base/error.h"

namespace tq::prof::internal {

// CPU profiling into the file `path` until StopCPU, which returns the profile
// and removes the file.
Error StartCPU(const std::string& path);
Result<std::string> StopCPU(const std::string& path);

// Heap profiling: every allocation is recorded from StartHeap to StopHeap;
// HeapSnapshot returns the live heap. Files the profiler may write on its own
// go to `prefix`.* and are removed by StopHeap.
Error StartHeap(const std::string& prefix);
Result<std::string> HeapSnapshot();
void StopHeap(const std::string& prefix);

}  // namespace tq::prof::internal
