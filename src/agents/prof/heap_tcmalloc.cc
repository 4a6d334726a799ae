// Heap profiles from tcmalloc's heap profiler, in the pprof heap format:
// every allocation is recorded while it runs.
#include <gperftools/heap-profiler.h>

#include <cstdlib>

#include "agents/prof/profiler.h"
#include "port/fs.h"

namespace tq::prof::internal {

Error StartHeap(const std::string& prefix) {
  if (IsHeapProfilerRunning()) return Error::New("the heap profiler is running already");
  HeapProfilerStart(prefix.c_str());
  return Error();
}

Result<std::string> HeapSnapshot() {
  char* p = GetHeapProfile();
  if (p == nullptr) return Error::New("no heap profile");
  std::string out(p);
  std::free(p);
  return out;
}

void StopHeap(const std::string& prefix) {
  HeapProfilerStop();
  // Dumps written by the profiler itself (after each gigabyte allocated).
  const size_t slash = prefix.rfind('/');
  const std::string dir = prefix.substr(0, slash);
  const std::string stem = prefix.substr(slash + 1) + ".";
  if (Result<std::vector<std::string>> names = port::ListDir(dir); names.ok()) {
    for (const std::string& n : *names) {
      if (n.starts_with(stem) && n.ends_with(".heap")) (void)port::Remove(dir + "/" + n);
    }
  }
}

}  // namespace tq::prof::internal
