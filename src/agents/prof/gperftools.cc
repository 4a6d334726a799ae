/*
 * Wraps the gperftools CPU and heap profilers, which keep process-wide state, so one profile of a
 * kind runs at a time. Each Stop call needs the path or prefix given to its Start, to find the
 * files to remove.
 */
#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>

#include <cstdlib>

#include "agents/prof/profiler.h"
#include "port/fs.h"

namespace tq::prof::internal {

Error StartCPU(const std::string& path) {
  if (ProfilerStart(path.c_str()) == 0) return Error::New("the CPU profiler did not start (is one running already?)");
  return Error();
}

Result<std::string> StopCPU(const std::string& path) {
  // Stopping writes out the remaining data, so it must precede the read.
  ProfilerStop();
  Result<std::string> data = port::ReadFile(path);
  (void)port::Remove(path);
  return data;
}

Error StartHeap(const std::string& prefix) {
  // HeapProfilerStart returns no status, so a running profiler is detected beforehand.
  if (IsHeapProfilerRunning()) return Error::New("the heap profiler is running already");
  HeapProfilerStart(prefix.c_str());
  return Error();
}

Result<std::string> HeapSnapshot() {
  char* p = GetHeapProfile();
  if (p == nullptr) return Error::New("no heap profile");
  std::string out(p);
  // GetHeapProfile hands over a malloc'ed buffer that the caller must free.
  std::free(p);
  return out;
}

void StopHeap(const std::string& prefix) {
  HeapProfilerStop();
  // Dumps written by the profiler itself (after each gigabyte allocated).
  const size_t slash = prefix.rfind('/');
  // "/d/profile" gives directory "/d" and stem "profile.", which matches "profile.0001.heap".
  const std::string dir = prefix.substr(0, slash);
  const std::string stem = prefix.substr(slash + 1) + ".";
  if (Result<std::vector<std::string>> names = port::ListDir(dir); names.ok()) {
    for (const std::string& n : *names) {
      if (n.starts_with(stem) && n.ends_with(".heap")) (void)port::Remove(dir + "/" + n);
    }
  }
}

}  // namespace tq::prof::internal
