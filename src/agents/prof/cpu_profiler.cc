// CPU profiles from gperftools' libprofiler, in its pprof format.
#include <gperftools/profiler.h>

#include "agents/prof/profiler.h"
#include "port/fs.h"

namespace tq::prof::internal {

Error StartCPU(const std::string& path) {
  if (ProfilerStart(path.c_str()) == 0) return Error::New("the CPU profiler did not start (is one running already?)");
  return Error();
}

Result<std::string> StopCPU(const std::string& path) {
  ProfilerStop();
  Result<std::string> data = port::ReadFile(path);
  (void)port::Remove(path);
  return data;
}

}  // namespace tq::prof::internal
